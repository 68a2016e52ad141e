; Per-user installer of Quorvane Desktop, built by packaging/windows/build-installer.cmake, which
; passes the defines below. No administrator rights: everything goes into the user's own folders
; and HKCU.
;
;   (no switch)  the usual pages: folder, progress, finish
;   /S           silent (NSIS's own switch): no window at all
;   /P           passive, what the updater runs: the progress page only, nothing asked, closes
;                itself when done
;   /D=<folder>  another install folder (NSIS's own switch; last on the command line)
;
; Before it writes a file it waits for a Quorvane running from the install folder to end, in
; every mode: the program marks itself there (src/shell/windows/running_mark.hpp), and a program
; without the mark still holds its quorvane.exe. It gives the program 5 s to end by itself (the
; updater's program ends once it has started the installer), then asks it to end, as the tray's
; Quit does, and gives it 15 s more. If it still runs, a normal install says so and offers
; Retry or Cancel; a silent or passive one ends with exit status 3 and changes nothing.
;
; The WebView2 Runtime the program needs is looked for the way its vendor documents: the "pv"
; value of the runtime's client key {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} under
; HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients or HKCU\Software\Microsoft\EdgeUpdate\Clients,
; present and neither "" nor "0.0.0.0". Where it is missing, a normal install says so and offers
; to open the runtime's download page; every mode installs all the same and leaves the note
; WebView2RuntimeMissing=1 (DWORD) in the uninstall key (removed by an install that finds the
; runtime). The exit status stays 0, so the updater's run is not taken for a failed one.
;
; The Start-menu shortcut carries the program's AppUserModelID (APP_ID, the identifier the
; program sets for its own process), so the task bar groups the program's windows with it.
;
; Exit status: 0 installed; 1 cancelled by the user; 2 aborted (NSIS's own); 3 a Quorvane running
; from the install folder did not end (silent and passive installs).
;
; Defines: PRODUCT, PUBLISHER, DESCRIPTION, VERSION (x.y.z), VERSION_QUAD (x.y.z.w), PROGRAM
; (quorvane.exe), ICON (icon.ico), OUTFILE, APP_ID (the AppUserModelID); LOADER
; (WebView2Loader.dll) and LOADER_LICENSE (the WebView2 SDK's LICENSE.txt) when the build has the
; SDK.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

; The running program's mark and its quit request: the program's names (running_mark.hpp) but
; for the folder key, which FolderKey adds.
!define RUNNING_MARK "Local\${APP_ID}.running:"
!define QUIT_REQUEST "Local\${APP_ID}.quit:"
; 250 ms steps: 5 s for the program to end by itself, 15 s more once it was asked to.
!define WAIT_STEPS_ALONE 20
!define WAIT_STEPS_ASKED 60
!define EXIT_PROGRAM_RUNNING 3

!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; A later install (an update) goes where the first one went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "Comments" "${DESCRIPTION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var Passive
Var WebView2Found

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\quorvane.exe"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Function .onInit
  StrCpy $Passive 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/P" $R1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    ; No page waits for a click once the files are in.
    SetAutoClose true
  ${EndIf}

  Call FindWebView2Runtime
  ${If} $WebView2Found == 0
  ${AndIf} $Passive == 0
  ${AndIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, \
        which is not installed on this computer. ${PRODUCT} is installed all the same, but it \
        starts only once the runtime is there.$\r$\n$\r$\nOpen the runtime's download page now?" \
        IDNO +2
    ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
  ${EndIf}
FunctionEnd

; $WebView2Found = 1 when the runtime's "pv" is set to a version, per machine or per user.
Function FindWebView2Runtime
  StrCpy $WebView2Found 0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $WebView2Found 1
  ${EndIf}
  ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $WebView2Found 1
  ${EndIf}
FunctionEnd

; $R9 = the folder key of $INSTDIR, made as running_mark.cpp makes it: the long form, lower-cased
; by CharLowerW, '/' for '\', no trailing '/', at most the last 200 characters.
Function FolderKey
  System::Call 'kernel32::GetLongPathNameW(w "$INSTDIR", w .r1, i ${NSIS_MAX_STRLEN}) i .r0'
  ${If} $0 = 0
  ${OrIf} $0 >= ${NSIS_MAX_STRLEN}
    StrCpy $1 "$INSTDIR"
  ${EndIf}
  System::Call 'user32::CharLowerW(w r1r1)'
  StrCpy $R9 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $1 1 $2
    ${IfThen} $3 == "" ${|} ${ExitDo} ${|}
    ${IfThen} $3 == "\" ${|} StrCpy $3 "/" ${|}
    StrCpy $R9 "$R9$3"
    IntOp $2 $2 + 1
  ${Loop}
  ${Do}
    StrLen $2 $R9
    StrCpy $3 $R9 1 -1
    ${IfThen} $2 <= 1 ${|} ${ExitDo} ${|}
    ${IfThen} $3 != "/" ${|} ${ExitDo} ${|}
    StrCpy $R9 $R9 -1
  ${Loop}
  StrLen $2 $R9
  ${IfThen} $2 > 200 ${|} StrCpy $R9 $R9 "" -200 ${|}
FunctionEnd

; $0 = 1 while a program runs from $INSTDIR (key in $R9): its mark is there, or quorvane.exe
; cannot be opened for writing because a process has it mapped (an older program without the
; mark, or one in its last moments, after its mark is gone).
Function IsProgramRunning
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MARK}$R9") p .r1'
  ${If} $1 P<> 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
    Return
  ${EndIf}
  StrCpy $0 0
  ; GENERIC_WRITE, shared with everyone, only if it exists; ERROR_SHARING_VIOLATION (32) is
  ; the answer for a running program's file.
  System::Call 'kernel32::CreateFileW(w "$INSTDIR\quorvane.exe", i 0x40000000, i 7, p 0, i 3, \
      i 0, p 0) p .r1 ?e'
  Pop $2
  ${If} $1 P= -1
    ${IfThen} $2 = 32 ${|} StrCpy $0 1 ${|}
  ${Else}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
FunctionEnd

; $0 = 1 once no program runs from $INSTDIR, 0 if one still does after it was asked to end.
Function WaitForProgram
  Call FolderKey
  StrCpy $4 0
  ${Do}
    Call IsProgramRunning
    ${IfThen} $0 = 0 ${|} ${ExitDo} ${|}
    ${IfThen} $4 = 0 ${|} DetailPrint "Waiting for ${PRODUCT} to end..." ${|}
    IntOp $4 $4 + 1
    ${IfThen} $4 > ${WAIT_STEPS_ALONE} ${|} ${ExitDo} ${|}
    Sleep 250
  ${Loop}
  ${If} $0 = 0
    StrCpy $0 1
    Return
  ${EndIf}

  DetailPrint "Asking ${PRODUCT} to end..."
  ; EVENT_MODIFY_STATE; none when the program has no mark.
  System::Call 'kernel32::OpenEventW(i 2, i 0, w "${QUIT_REQUEST}$R9") p .r5'
  ${If} $5 P<> 0
    System::Call 'kernel32::SetEvent(p r5)'
  ${EndIf}
  StrCpy $4 0
  ${Do}
    Call IsProgramRunning
    ${IfThen} $0 = 0 ${|} ${ExitDo} ${|}
    IntOp $4 $4 + 1
    ${IfThen} $4 > ${WAIT_STEPS_ASKED} ${|} ${ExitDo} ${|}
    Sleep 250
  ${Loop}
  ; Taken back, so that a program started later is not asked too.
  ${If} $5 P<> 0
    System::Call 'kernel32::ResetEvent(p r5)'
    System::Call 'kernel32::CloseHandle(p r5)'
  ${EndIf}
  ${If} $0 = 0
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd

; The shortcut's System.AppUserModel.ID, through the shell link's property store as documented.
; Where the system's link keeps no properties (Wine's SetValue and Commit answer S_OK and keep
; nothing, so GetValue does not give the id back), the installer writes the property store
; block into the shortcut itself.
Function SetShortcutAppId
  StrCpy $9 0 ; 1 once the link's own store gives the id back
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r0 ""
  ${If} $0 P<> 0
    ${IUnknown::QueryInterface} $0 '("${IID_IPersistFile}",.r1)'
    ${If} $1 P<> 0
      ${IPersistFile::Load} $1 '("${SHORTCUT}",${STGM_READWRITE}).r2'
      ${IUnknown::QueryInterface} $0 '("${IID_IPropertyStore}",.r3)'
      ${If} $2 = 0
      ${AndIf} $3 P<> 0
        System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r4'
        System::Call '*(&w${NSIS_MAX_STRLEN} "${APP_ID}")p.r5'
        System::Call '*(&i2 ${VT_LPWSTR}, &i6 0, p r5, &i8 0)p.r6'
        ${IPropertyStore::SetValue} $3 '($4,$6).r2'
        ${If} $2 = 0
          ${IPropertyStore::Commit} $3 '.r2'
        ${EndIf}
        ${If} $2 = 0
          ${IPersistFile::Save} $1 '("${SHORTCUT}",1).r2'
        ${EndIf}
        System::Free $6
        System::Free $5
        ; What the link now holds.
        System::Call '*(&i2 0, &i6 0, &i8 0, &i8 0)p.r6'
        ${IPropertyStore::GetValue} $3 '($4,$6).r2'
        ${If} $2 = 0
          System::Call '*$6(&i2 .r7)'
          ${If} $7 = ${VT_LPWSTR}
            System::Call '*$6(&i2, &i6, w .r8)'
            ${IfThen} $8 == "${APP_ID}" ${|} StrCpy $9 1 ${|}
          ${EndIf}
          System::Call 'ole32::PropVariantClear(p r6)'
        ${EndIf}
        System::Free $6
        System::Free $4
      ${EndIf}
      !insertmacro ComHlpr_SafeRelease $3
      ${IUnknown::Release} $1 ""
    ${EndIf}
    ${IUnknown::Release} $0 ""
  ${EndIf}
  ${If} $9 = 0
    Call WriteShortcutAppIdBlock
  ${EndIf}
FunctionEnd

!macro WriteDword handle value
  IntOp $R8 ${value} & 0xFFFF
  FileWriteWord ${handle} $R8
  IntOp $R8 ${value} >> 16
  IntOp $R8 $R8 & 0xFFFF
  FileWriteWord ${handle} $R8
!macroend

; Puts a PropertyStoreDataBlock holding System.AppUserModel.ID = APP_ID before the shortcut's
; terminal block, as the .lnk format lays it out ([MS-SHLLINK] 2.5.7): the block's size and
; signature 0xA0000009, then one serialized property storage ([MS-PROPSTORE] 2.2: size,
; version "1SPS", format id {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}) with one integer-named
; value ([MS-PROPSTORE] 2.3: size, id 5, a reserved byte, then a typed value: VT_LPWSTR,
; padding, and the string's length in characters with its terminator, the UTF-16 characters
; padded to 4 bytes, [MS-OLEPS] 2.15 and 2.7), each list closed by a zero size.
Function WriteShortcutAppIdBlock
  ClearErrors
  FileOpen $0 "${SHORTCUT}" a
  ${If} ${Errors}
    DetailPrint "Cannot open the shortcut to give it the AppUserModelID"
    Return
  ${EndIf}
  FileSeek $0 -4 END
  FileReadByte $0 $1
  FileReadByte $0 $2
  FileReadByte $0 $3
  FileReadByte $0 $4
  IntOp $1 $1 | $2
  IntOp $1 $1 | $3
  IntOp $1 $1 | $4
  ${If} $1 <> 0
    FileClose $0
    DetailPrint "The shortcut does not end as a shortcut does: no AppUserModelID given"
    Return
  ${EndIf}
  FileSeek $0 -4 END
  StrLen $1 "${APP_ID}"
  IntOp $1 $1 + 1   ; characters, with the terminator
  IntOp $2 $1 * 2   ; their bytes
  IntOp $3 $2 + 3
  IntOp $3 $3 / 4
  IntOp $3 $3 * 4   ; padded to 4
  IntOp $4 $3 + 17  ; the value: size, id, reserved, type, padding, length, characters
  IntOp $5 $4 + 28  ; the storage: size, version, format id, the value, the values' end
  IntOp $6 $5 + 12  ; the block: size, signature, the storage, the storages' end
  !insertmacro WriteDword $0 $6
  FileWriteWord $0 0x0009
  FileWriteWord $0 0xA000
  !insertmacro WriteDword $0 $5
  FileWriteWord $0 0x5331 ; "1SPS"
  FileWriteWord $0 0x5350
  FileWriteWord $0 0x2855 ; {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}
  FileWriteWord $0 0x9F4C
  FileWriteWord $0 0x9F79
  FileWriteWord $0 0x4B39
  FileWriteWord $0 0xD0A8
  FileWriteWord $0 0xD4E1
  FileWriteWord $0 0xE12D
  FileWriteWord $0 0xF3D5
  !insertmacro WriteDword $0 $4
  !insertmacro WriteDword $0 5
  FileWriteByte $0 0
  FileWriteWord $0 ${VT_LPWSTR}
  FileWriteWord $0 0
  !insertmacro WriteDword $0 $1
  FileWriteUTF16LE $0 "${APP_ID}"
  FileWriteWord $0 0
  ${If} $3 > $2
    FileWriteWord $0 0
  ${EndIf}
  !insertmacro WriteDword $0 0 ; the values' end
  !insertmacro WriteDword $0 0 ; the storages' end
  !insertmacro WriteDword $0 0 ; the terminal block
  FileClose $0
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Section "Quorvane" SecMain
  SetShellVarContext current
  ; Never over a running program: its files would stay as they were.
  ${Do}
    Call WaitForProgram
    ${IfThen} $0 = 1 ${|} ${ExitDo} ${|}
    ${If} ${Silent}
    ${OrIf} $Passive == 1
      DetailPrint "${PRODUCT} is still running from $INSTDIR: nothing installed"
      SetErrorLevel ${EXIT_PROGRAM_RUNNING}
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running from $INSTDIR and \
        did not end when asked.$\r$\n$\r$\nEnd it (Quit in its tray icon's menu), then choose \
        Retry. Cancel stops the installation; nothing is changed." IDRETRY +2
    Abort "${PRODUCT} is still running: nothing installed"
  ${Loop}

  SetOutPath "$INSTDIR"
  File "/oname=quorvane.exe" "${PROGRAM}"
!ifdef LOADER
  File "/oname=WebView2Loader.dll" "${LOADER}"
  ; The loader's licence asks that its notice go with it.
  File "/oname=WebView2Loader-LICENSE.txt" "${LOADER_LICENSE}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "${SHORTCUT}" "$INSTDIR\quorvane.exe" "" \
    "$INSTDIR\quorvane.exe" 0 SW_SHOWNORMAL "" "${DESCRIPTION}"
  Call SetShortcutAppId

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Comments" "${DESCRIPTION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvane.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} $WebView2Found == 1
    DeleteRegValue HKCU "${UNINSTALL_KEY}" "WebView2RuntimeMissing"
  ${Else}
    DetailPrint "The Microsoft Edge WebView2 Runtime is missing: ${WEBVIEW2_DOWNLOAD}"
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "WebView2RuntimeMissing" 1
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\quorvane.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\WebView2Loader-LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: the folder may be the user's own choice, holding files of others.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
