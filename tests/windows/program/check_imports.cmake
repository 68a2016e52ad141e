cmake_minimum_required(VERSION 3.25)
# Checks a Windows program as objdump sees it: PE32+ (64-bit), GUI subsystem, and every DLL it
# imports is one every Windows 10 has.
#   cmake -DOBJDUMP=... -DPROGRAM=prog.exe -P check_imports.cmake
# With -DEXPECT_REFUSED=a.dll;b.dll the check must refuse the program for (at least) those DLLs
# instead: the proof that it catches a program linked against the compiler's runtime DLLs.
set(SYSTEM_DLLS
  advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll d3d11.dll dwmapi.dll dxgi.dll
  gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll ncrypt.dll ntdll.dll ole32.dll oleaut32.dll
  secur32.dll shcore.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll
  version.dll winmm.dll ws2_32.dll)

execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE status
  ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump cannot read ${PROGRAM}: ${error}")
endif()

set(problems "")
if(NOT dump MATCHES "\nMagic[ \t]+020b")
  list(APPEND problems "not a PE32+ (64-bit) image")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
set(refused "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST SYSTEM_DLLS)
    list(APPEND refused "${dll}")
  endif()
endforeach()
if(NOT lines)
  list(APPEND problems "no imports found: is this a Windows program?")
endif()

if(DEFINED EXPECT_REFUSED)
  foreach(dll IN LISTS EXPECT_REFUSED)
    if(NOT dll IN_LIST refused)
      message(FATAL_ERROR "The check let ${PROGRAM} through with ${dll}; refused: ${refused}")
    endif()
  endforeach()
  message(STATUS "Refused as it should be, for: ${refused}")
  return()
endif()

if(NOT dump MATCHES "\nSubsystem[ \t]+00000002")
  list(APPEND problems "not a GUI-subsystem program")
endif()
if(refused)
  list(APPEND problems "imports DLLs that Windows does not have: ${refused}")
endif()
if(problems)
  list(JOIN problems "; " text)
  message(FATAL_ERROR "${PROGRAM}: ${text}")
endif()
list(LENGTH lines count)
message(STATUS "${PROGRAM}: PE32+, GUI subsystem, ${count} system DLLs imported")
