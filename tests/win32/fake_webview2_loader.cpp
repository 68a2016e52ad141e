// Stand-ins for WebView2Loader.dll that make the program's start-up failures reachable here,
// where no WebView2 Runtime exists. Built three ways:
//   FAKE_LOADER_NO_EXPORT       a DLL without the loader's entry point
//   FAKE_LOADER_VIA_HANDLER     the "no runtime" answer given to the completion handler
//   (neither)                   the "no runtime" answer returned from the call, as the real
//                               loader does when no runtime is installed
#include <windows.h>

#include <unknwn.h>

#ifndef FAKE_LOADER_NO_EXPORT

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
    const HRESULT no_runtime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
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
