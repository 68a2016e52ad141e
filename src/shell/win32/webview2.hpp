// The WebView2 COM interfaces this shell uses, declared by hand from the release SDK's ABI (the
// SDK itself is not available to the build). Each interface lists every slot up to the last one
// the shell calls, in vtable order; slots the shell never calls keep their place with their
// real parameter types, handler interfaces we do not implement passed as IUnknown*.
//
// Layout rules that keep these COM-compatible: single inheritance from the base interface, only
// pure virtual STDMETHODCALLTYPE methods, no virtual destructor, no overloaded names. RECT and
// EventRegistrationToken go by value exactly where the ABI passes them by value.
//
// Not in an anonymous namespace: GCC would see that nothing in a translation unit implements
// such an interface and turn every call through it into a trap.
#pragma once

#include "platform/windows/win32.hpp"

#include <eventtoken.h>
#include <objidl.h>
#include <unknwn.h>

namespace quorvane::shell::win32::webview2 {

// The handler interfaces come before the objects they receive, and a pointer parameter needs no
// more than a declared type. Definitions can therefore stand in reading order without changing any
// layout.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2Settings3;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2HttpRequestHeaders;

// The fixed int type gives the parameter the width the ABI expects. Only the value the shell
// passes is named; the runtime knows others.
enum COREWEBVIEW2_MOVE_FOCUS_REASON : int {
    COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
};

// Passed to AddWebResourceRequestedFilter. ALL applies a filter to every kind of resource, so that
// the URI pattern alone decides.
enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : int {
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0,
};

// --- handlers we implement: IUnknown plus one Invoke ------------------------------------------

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    // IUnknown fills vtable slots 0 to 2, so Invoke is slot 3 here and in each handler below. The
    // environment is meaningful only when error_code is a success. It is lent for the call, so a
    // handler that keeps it must AddRef it.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code,
                                             ICoreWebView2Environment* environment) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    // Answers CreateCoreWebView2Controller. As above, error_code has to be tested before the
    // controller is used, and keeping the pointer beyond the call takes an AddRef, or the
    // controller goes away with the runtime's own reference.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code,
                                             ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    // Called for messages the page posts to the host. The args are the only source of both the
    // text and the sender's URI, and they are meant to be read during the call.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    // One handler type serves two events of the web view: add_NavigationStarting for the top-level
    // document and add_FrameNavigationStarting for frames. The signature does not tell which one
    // fired, so separate handler objects are needed where that matters.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    // Called when a page asks for another window, for example through window.open. What happens to
    // that request is decided through the args before Invoke returns.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
    // Called only for requests that match a filter added with AddWebResourceRequestedFilter.
    // Registering the handler alone brings no calls.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
    // Receives the identifier of the registered script, which
    // RemoveScriptToExecuteOnDocumentCreated takes. The string belongs to the runtime and has to
    // be copied if it is kept.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, LPCWSTR id) = 0;
};

// --- the runtime's objects --------------------------------------------------------------------

struct ICoreWebView2Environment : IUnknown {
    // Asynchronous: the return value only says whether the request was accepted, and the
    // controller arrives through the handler. The calling thread has to keep pumping messages, or
    // the handler is never reached.
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    // Builds the object that put_Response accepts. The headers are one string with a line break
    // between them. The response comes back with a reference that the caller releases.
    virtual HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason_phrase,
                              LPCWSTR headers, ICoreWebView2WebResourceResponse** response) = 0;
};

struct ICoreWebView2Controller : IUnknown {
    // BOOL is a four-byte integer, unlike C++ bool. A getter given the address of a bool would
    // write past it, so the BOOL* types must stay as they are.
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
    // Takes the rectangle by value while get_Bounds fills one through a pointer. The coordinates
    // are relative to the parent window's client area, so the host has to set them again whenever
    // that area changes size.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
    // This handler interface is not implemented by the shell, so the parameter is a plain
    // IUnknown*. An object pointer has the same size whatever its interface, so the slot keeps its
    // signature.
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler,
                                                            EventRegistrationToken* token) = 0;
    // Undoes the matching add with the token that the add wrote. The same pairing holds for each
    // add and remove pair in this file.
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
    // Hands keyboard focus from the host window to the web content. PROGRAMMATIC is the reason for
    // a move that does not come from tabbing.
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler,
                                                   EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler,
                                                    EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler,
                                                                EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
    // Window moves are not visible to the web view by itself. The host reports them here so that
    // popups and the like appear in the right place.
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Shuts the web view down explicitly. Releasing the pointers alone leaves the moment to
    // whoever holds the last reference.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // Slot 25: three from IUnknown plus the 22 methods above. Dropping or swapping any line above
    // would send this call to another method, and neither compiler nor linker would notice. The
    // returned web view carries a reference that the caller releases.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) = 0;
};

struct ICoreWebView2Settings : IUnknown {
    // Nine get and put pairs take slots 3 to 20. The derived settings interfaces continue from
    // there, so a line added or lost here would shift them as well.
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* enabled) = 0;
    // Web messages in both directions depend on this switch. Settings apply from the next
    // navigation, so they are best set before the first one.
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* allowed) = 0;
    // Governs whether page scripts can reach objects that AddHostObjectToScript registers.
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2Settings2 : ICoreWebView2Settings {
    // Slots 21 and 22. This interface adds to the vtable of its base, which is why it derives from
    // ICoreWebView2Settings and not from IUnknown. The getter's string is allocated for the
    // caller, who frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* user_agent) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR user_agent) = 0;
};

// Runtimes from 1.0.864 on; older ones answer E_NOINTERFACE.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
    // Slots 23 and 24, present only when QueryInterface on the settings object succeeded for this
    // interface. Casting an ICoreWebView2Settings pointer instead would call past the end of an
    // older runtime's vtable.
    virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2 : IUnknown {
    // The settings object is returned with a reference to release. It is the same object that is
    // asked for the later settings interfaces through QueryInterface.
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    // Returns once the navigation is accepted and not when the page has loaded. A failed load is
    // therefore not reported by this HRESULT but through the navigation events.
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
    // Handlers have to be registered before the first Navigate if that navigation is to be seen.
    // The runtime keeps its own reference to the handler until it is removed or the web view goes
    // away.
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
        ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler,
                                                         EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler,
                                                        EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler,
                                                         EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
    // Takes the same handler type as add_NavigationStarting. Frame navigations do not reach the
    // handler registered there, so a rule meant for all navigations needs both registrations.
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
        ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    remove_FrameNavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    add_FrameNavigationCompleted(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler,
                                                        EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;
    // Registers a script that runs in each new document before the page's own scripts.
    // Registration is asynchronous: a navigation started before the completion handler runs may
    // miss the script. Documents that already exist are not affected.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
    // Runs a script once in the current document, unlike the registration above, and its effect is
    // lost on the next navigation. The result would come through the handler, which is an untyped
    // slot here.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
    // The format is an enumeration in the ABI. It is declared as int, which has the same width,
    // because the shell never calls this slot.
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream,
                                                     IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    // The text must be valid JSON and reaches the page as a parsed value. PostWebMessageAsString
    // delivers its argument as a plain string instead, so text that merely looks like JSON stays
    // unparsed.
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
    // Slot 34 of the vtable. Messages arrive on the thread that created the web view, so a slow
    // handler holds up that thread's message loop.
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
        ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method,
                                                                 LPCWSTR parameters_json,
                                                                 IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
    // The receiver is returned as IUnknown** because its interface is not declared here. The slot
    // only has to keep its place.
    virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event_name,
                                                                       IUnknown** receiver) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // Without a handler the runtime opens a window of its own for such a request.
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
        ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown* handler,
                                                               EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
    // Uses VARIANT from the automation headers. The type is kept although the slot is not called,
    // so that the declaration matches the ABI.
    virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE
    add_ContainsFullScreenElementChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    remove_ContainsFullScreenElementChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) = 0;
    // Works together with AddWebResourceRequestedFilter below: the handler sees a request only if
    // at least one filter matches its URI and its kind.
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    // The URI of the document that sent the message. It lets a handler tell its own pages from
    // others before it acts on the text. Like the other LPWSTR* results it is freed with
    // CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    // Works for any message, since it returns the JSON form: a posted string "hi" arrives with its
    // quotes.
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
    // Succeeds only if the page posted a string. For an object or a number it returns a failure,
    // so the HRESULT must be tested before the text is used.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    // The target of the navigation, not the page being left. This is the only slot declared, so
    // the URI is all that can be read through this type.
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    // Supplies a web view to host the new page. The getter follows the setter here, the reverse of
    // the usual order in this file, and sorting them would swap the two slots.
    virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* web_view) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** web_view) = 0;
    // TRUE tells the runtime that the host has dealt with the request. If no new window was
    // supplied, none opens.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    // The request is returned with a reference to release, and its URI, method, body and headers
    // are read from it.
    virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
    // Supplying a response answers the request without the network. No deferral is declared here,
    // so it has to be set before Invoke returns; otherwise the request goes on as usual.
    virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) = 0;
    // The request body as a stream. It can be null when there is no body, as with a plain GET, so
    // the pointer needs a test even after success.
    virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;
};

struct ICoreWebView2HttpRequestHeaders : IUnknown {
    // Fails for a header the request does not carry. Contains answers the same question without an
    // error.
    virtual HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) = 0;
    // The iterator's interface is not declared, hence IUnknown**. The slot has to stay, because it
    // keeps Contains at slot 5.
    virtual HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, IUnknown** iterator) = 0;
    virtual HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) = 0;
};

// Only created by the environment and handed back to the runtime.
struct ICoreWebView2WebResourceResponse : IUnknown {};

}  // namespace quorvane::shell::win32::webview2

// Interface IDs of the release SDK, for QueryInterface and __uuidof.
#define QUORVANE_WEBVIEW2_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                     \
    __CRT_UUID_DECL(quorvane::shell::win32::webview2::name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, \
                    b8)

// These stand at global scope with qualified names because __CRT_UUID_DECL specialises a global
// template. Each interface above has one entry. A wrong digit still compiles and shows only at run
// time, when QueryInterface answers E_NOINTERFACE or a handler does not recognise the ID it is
// asked for. An interface added above needs an entry here before __uuidof works on it.
QUORVANE_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4e8a3389,
                      0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d)
QUORVANE_WEBVIEW2_IID(ICoreWebView2Environment, 0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43,
                      0x6f, 0x46, 0xa1, 0xfc)
QUORVANE_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6c4819f3, 0xc9b7,
                      0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c)
QUORVANE_WEBVIEW2_IID(ICoreWebView2Controller, 0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97,
                      0xa5, 0x60, 0x33, 0x4f)
QUORVANE_WEBVIEW2_IID(ICoreWebView2, 0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93,
                      0x77, 0x5e)
QUORVANE_WEBVIEW2_IID(ICoreWebView2Settings, 0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51,
                      0x50, 0x49, 0x9f, 0x00)
QUORVANE_WEBVIEW2_IID(ICoreWebView2Settings2, 0xee9a0f68, 0xf46c, 0x4e32, 0xac, 0x23, 0xef, 0x8c,
                      0xac, 0x22, 0x4d, 0x2a)
QUORVANE_WEBVIEW2_IID(ICoreWebView2Settings3, 0xfdb5ab74, 0xaf33, 0x4854, 0x84, 0xf0, 0x0a, 0x63,
                      0x1d, 0xeb, 0x5e, 0xba)
QUORVANE_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventHandler, 0x57213f19, 0x00e6, 0x49fa, 0x8e,
                      0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2)
QUORVANE_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventArgs, 0x0f99a40c, 0xe962, 0x4207, 0x9e,
                      0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49)
QUORVANE_WEBVIEW2_IID(ICoreWebView2NavigationStartingEventHandler, 0x9adbe429, 0xf36d, 0x432b, 0x9d,
                      0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3)
QUORVANE_WEBVIEW2_IID(ICoreWebView2NavigationStartingEventArgs, 0x5b495469, 0xe119, 0x438a, 0x9b,
                      0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49)
QUORVANE_WEBVIEW2_IID(ICoreWebView2NewWindowRequestedEventHandler, 0xd4c185fe, 0xc81c, 0x4989, 0x97,
                      0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51)
QUORVANE_WEBVIEW2_IID(ICoreWebView2NewWindowRequestedEventArgs, 0x34acb11c, 0xfc37, 0x4418, 0x91,
                      0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9)
QUORVANE_WEBVIEW2_IID(ICoreWebView2WebResourceRequestedEventHandler, 0xab00b74c, 0x15f1, 0x4646,
                      0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71)
QUORVANE_WEBVIEW2_IID(ICoreWebView2WebResourceRequestedEventArgs, 0x453e667f, 0x12c7, 0x49d4, 0xbe,
                      0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a)
QUORVANE_WEBVIEW2_IID(ICoreWebView2WebResourceRequest, 0x97055cd4, 0x512c, 0x4264, 0x8b, 0x5f, 0xe3,
                      0xf4, 0x46, 0xce, 0xa6, 0xa5)
QUORVANE_WEBVIEW2_IID(ICoreWebView2HttpRequestHeaders, 0xe86cac0e, 0x5523, 0x465c, 0xb5, 0x36, 0x8f,
                      0xb9, 0xfc, 0x8c, 0x8c, 0x60)
QUORVANE_WEBVIEW2_IID(ICoreWebView2WebResourceResponse, 0xaafcc94f, 0xfa27, 0x48fd, 0x97, 0xdf,
                      0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9)
QUORVANE_WEBVIEW2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, 0xb99369f3,
                      0x9b11, 0x47b5, 0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17)

#undef QUORVANE_WEBVIEW2_IID
