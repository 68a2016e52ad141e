// The vendor's WebView2 interfaces (WebView2.h of the Microsoft.Web.WebView2 SDK package, which
// scripts/fetch-webview2-sdk.sh fetches and checks), made usable with MinGW-w64's __uuidof.
//
// MinGW-w64 declares MIDL interfaces without __declspec(uuid), so __uuidof(I) knows an interface
// only through a __mingw_uuidof specialisation. Each one here answers with the SDK's own IID_I
// constant: no interface ID is written down twice.
#pragma once

#include "platform/windows/win32.hpp"

#include <WebView2.h>

#define QUORVANE_WEBVIEW2_UUIDOF(name)           \
    extern "C++" {                               \
    template <>                                  \
    inline const GUID& __mingw_uuidof<name>() {  \
        return IID_##name;                       \
    }                                            \
    template <>                                  \
    inline const GUID& __mingw_uuidof<name*>() { \
        return IID_##name;                       \
    }                                            \
    }

// The handlers the shell implements (Callback<I, ...> answers QueryInterface for __uuidof(I)) and
// the interfaces it asks for with QueryInterface.
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2WebMessageReceivedEventHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2NavigationStartingEventHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2ContentLoadingEventHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2NewWindowRequestedEventHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2WebResourceRequestedEventHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2ProcessFailedEventHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
QUORVANE_WEBVIEW2_UUIDOF(ICoreWebView2Settings3)

#undef QUORVANE_WEBVIEW2_UUIDOF
