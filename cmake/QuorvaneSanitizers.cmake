# Instrumented builds, set before any target so the libraries, the app and the tests all carry
# the same instrumentation:
#   QUORVANE_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer
#   QUORVANE_SANITIZE=thread   ThreadSanitizer
#   QUORVANE_FUZZ=ON           libFuzzer coverage + ASan + UBSan, and the targets in fuzz/ (clang)
set(QUORVANE_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE QUORVANE_SANITIZE PROPERTY STRINGS "" address thread)
option(QUORVANE_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

set(_quorvane_clang OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_quorvane_clang ON)
  # Debian's asio looks for <experimental/coroutine> under clang, which libstdc++ does not
  # have; clang 14 supports C++20 coroutines with libstdc++'s <coroutine> as they are.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

set(_quorvane_address_ub -fsanitize=address,undefined -fno-sanitize-recover=all)
if(_quorvane_clang)
  # clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
  # difference across sections"); every other UBSan check stays on.
  list(APPEND _quorvane_address_ub -fno-sanitize=function)
endif()

if(QUORVANE_FUZZ)
  if(NOT _quorvane_clang)
    message(FATAL_ERROR "QUORVANE_FUZZ needs clang (libFuzzer): use the `fuzz` preset")
  endif()
  if(NOT QUORVANE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QUORVANE_FUZZ brings its own sanitizers; leave QUORVANE_SANITIZE empty")
  endif()
  # Coverage for the fuzzer in every library; only the fuzz executables link libFuzzer itself.
  add_compile_options(-fsanitize=fuzzer-no-link ${_quorvane_address_ub} -fno-omit-frame-pointer)
  add_link_options(${_quorvane_address_ub})
elseif(QUORVANE_SANITIZE STREQUAL "address")
  # Not the vptr check here: WebKit (built without RTTI) releases its shared_ptrs through the
  # libstdc++ code our binary exports, where the check cannot type WebKit's objects and aborts
  # the app; its runtime can exempt only by dynamic type, which those objects do not have.
  list(APPEND _quorvane_address_ub -fno-sanitize=vptr)
  add_compile_options(${_quorvane_address_ub} -fno-omit-frame-pointer)
  add_link_options(${_quorvane_address_ub})
elseif(QUORVANE_SANITIZE STREQUAL "thread")
  # TSan does not model fences, and asio's fenced blocks only back up the ordering its
  # scheduler's mutex already gives; without them TSan sees every edge asio relies on.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVANE_SANITIZE must be empty, address or thread, not ${QUORVANE_SANITIZE}")
endif()
