// Stand-ins for WebView2Loader.dll that make the program's start-up reachable here, where no
// WebView2 Runtime exists. Built four ways:
//   FAKE_LOADER_NO_EXPORT       a DLL without the loader's entry point
//   FAKE_LOADER_VIA_HANDLER     the "no runtime" answer given to the completion handler
//   FAKE_LOADER_WORKING         an environment of the fake runtime (fake_webview2.hpp), so the
//                               program runs with its window; see below for its log and inbox
//   (none of them)              the "no runtime" answer returned from the call, as the real
//                               loader does when no runtime is installed; the first two answer
//                               QUORVANE_FAKE_LOADER_HRESULT (hex, "0x8007139F") instead when it
//                               is set, for the runtime's other documented failures
#include <windows.h>

#include <unknwn.h>

#include <cwchar>

#ifdef FAKE_LOADER_WORKING

#include <cstdio>
#include <string>

#include "fake_webview2.hpp"

namespace {

std::wstring environment_variable(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Invoke (slot 3) of the program's completion handler.
HRESULT invoke(IUnknown* handler, HRESULT error, IUnknown* environment) {
    using Fn = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, HRESULT, IUnknown*);
    using Slot = void (*)();
    const Slot* vtbl = *reinterpret_cast<const Slot* const*>(handler);
    return reinterpret_cast<Fn>(vtbl[3])(handler, error, environment);
}

}  // namespace

// Test settings, read here only (the program itself reads no environment variable):
//   QUORVANE_FAKE_WEBVIEW_LOG=<file>     one line appended per event, written through at once
//   QUORVANE_FAKE_WEBVIEW_INBOX=<folder> "<n>.msg" files delivered as web messages (first line
//                                        the source URI, the rest the message string)
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, IUnknown*, IUnknown* handler) {
    if (handler == nullptr)
        return E_POINTER;
    // The runtime's state lives on in its objects once this handle is gone.
    quorvane::fakewv::Runtime runtime;
    const std::wstring log = environment_variable(L"QUORVANE_FAKE_WEBVIEW_LOG");
    if (!log.empty()) {
        runtime.set_log([log](const std::string& line) {
            if (FILE* file = _wfopen(log.c_str(), L"ab")) {
                std::fputs((line + "\n").c_str(), file);
                std::fclose(file);
            }
        });
    }
    const std::wstring inbox = environment_variable(L"QUORVANE_FAKE_WEBVIEW_INBOX");
    if (!inbox.empty())
        runtime.watch_inbox(inbox);
    IUnknown* environment = runtime.new_environment();
    handler->AddRef();
    runtime.post([handler, environment] {
        invoke(handler, S_OK, environment);
        environment->Release();
        handler->Release();
    });
    return S_OK;
}

#elif !defined(FAKE_LOADER_NO_EXPORT)

// Only Invoke is called: slot 3 after IUnknown's three. Not in an anonymous namespace: GCC
// would see that nothing in this file implements it and drop the call as unreachable.
namespace fake {
struct EnvironmentCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, IUnknown* environment) = 0;
};
}  // namespace fake
using fake::EnvironmentCompletedHandler;

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, IUnknown*,
                                             EnvironmentCompletedHandler* handler) {
    HRESULT no_runtime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    wchar_t given[32] = L"";
    if (GetEnvironmentVariableW(L"QUORVANE_FAKE_LOADER_HRESULT", given, 32) > 0)
        no_runtime = static_cast<HRESULT>(wcstoul(given, nullptr, 16));
#ifdef FAKE_LOADER_VIA_HANDLER
    if (handler == nullptr)
        return E_POINTER;
    handler->Invoke(no_runtime, nullptr);
    return S_OK;
#else
    (void)handler;
    return no_runtime;
#endif
}

#endif

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE FakeLoaderPresent() {
    return S_OK;
}
