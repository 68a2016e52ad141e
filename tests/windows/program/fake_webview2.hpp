// Stand-ins for the WebView2 runtime's objects (environment, controller, web view, settings,
// event arguments, web resource request and response), for a runtime that cannot be installed
// here. Each is a hand-laid vtable whose entries sit at the slot numbers of the release ABI,
// written independently of the shell's own declarations: a slot the shell reaches by a wrong
// number lands in a stub that records "unexpected slot N of <interface>" and fails with
// E_NOTIMPL, instead of quietly meeting a mirror of the same mistake.
//
// The fakes record what the shell did and offer the runtime's side as triggers (a web message,
// a navigation, a new-window request, a resource request). As the runtime does, they answer
// completion handlers later, through the calling thread's message loop, never inside the call.
// Everything runs on the one UI thread that made the runtime. Objects live by their reference
// counts; the runtime's state lives as long as any of them or a Runtime handle does, so the
// same code serves an in-process test and the fake loader DLL.
#pragma once

#include <windows.h>

#include <unknwn.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::fakewv {

struct State;

// The class of the window each controller puts into its parent, as the runtime does with a
// window of its own; MoveFocus gives it the keyboard focus.
inline constexpr const wchar_t* VIEW_WINDOW_CLASS = L"QuorvaneFakeWebView2View";

// What the shell did to the fakes, in order.
struct Record {
    // One line per event, as the fake loader writes them to its log: "navigate <url>",
    // "script <n chars>", "post <json>", "bounds <l t r b>", "visible <0|1>", "focus", ...
    std::vector<std::string> events;
    std::vector<std::string> scripts;  // AddScriptToExecuteOnDocumentCreated, in order
    struct Navigation {
        std::string uri;
        std::size_t scripts_added = 0;  // scripts added before this navigation
        std::size_t scripts_ready = 0;  // ... whose completion had been delivered by then
        // Each boolean setting the view's runtime has, as it stood then ("AreDevToolsEnabled").
        std::map<std::string, bool> settings;
    };
    std::vector<Navigation> navigations;
    std::vector<std::string> posted_json;     // PostWebMessageAsJson
    std::vector<std::string> posted_strings;  // PostWebMessageAsString
    std::vector<std::string> settings_put;    // "<Name> <0|1>"
    std::vector<RECT> bounds;
    std::vector<bool> visibility;
    int focus_moves = 0;
    std::vector<std::string> filters;     // "<uri pattern> <context>", live ones
    std::vector<std::string> unexpected;  // "unexpected slot N of <interface>", wrong calls
    std::vector<HWND> parents;            // windows controllers were asked for
    int controllers_closed = 0;
};

// The answer the shell gave to one web resource request.
struct ResourceAnswer {
    bool filtered = false;  // a filter of the shell matched the URI
    bool answered = false;  // a response was put
    int status = 0;
    std::string reason;
    std::string headers;
    std::string body;
};

// A fetch() made by page script.
struct FetchOptions {
    std::string method = "GET";
    // The address of the document that calls it; the view's own (its source) when empty.
    std::string document;
};

// What the page got from fetch(uri).then((response) => response.text()).
struct FetchResult {
    // Why the promise rejected, as the page sees it; empty when it resolved.
    std::string error;
    // The response's status as the engine got it (0 for none); the page sees it only when the
    // response passed CORS.
    int status = 0;
    // The response headers the page can read, by lower-case name: of a cross-origin response,
    // only the CORS-safelisted ones.
    std::map<std::string, std::string> headers;
    std::string text;
};

// A handle on one fake runtime, made on the UI thread.
class Runtime {
  public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A new environment (ICoreWebView2Environment), with one reference for the caller.
    IUnknown* new_environment();
    // Runs `work` later from the UI thread's message loop, as the runtime calls back. The one
    // call that may come from any thread.
    void post(std::function<void()> work);

    const Record& record() const;
    // Each event line also goes to `sink` from now on.
    void set_log(std::function<void(const std::string&)> sink);
    // Controller creation answers `error` to its handler instead of a controller, the next
    // `times` creations (every one from now on when negative).
    void fail_controllers_with(HRESULT error, int times = -1);
    // Whether a handler of the shell runs inside one of the runtime's events right now.
    bool in_event() const;
    // The newest ICoreWebView2SettingsN that settings objects made from now on answer
    // QueryInterface for: 3 (the default) or 1, as a runtime before 1.0.864 does.
    void set_settings_version(int newest);

    // --- the runtime's side, on the newest web view that is still alive -------------------
    bool has_web_view() const;
    // The window of the newest web view's controller; null when there is none.
    HWND view_window() const;
    // Handlers of the newest web view for the given event ("WebMessageReceived", ...).
    std::size_t handlers(const std::string& event) const;
    // The URI the web view shows (get_Source), as set by navigations that went through.
    std::string source() const;
    // A message posted by the document at `source`: a JavaScript string...
    void deliver_message(const std::string& source, const std::string& text);
    // ... or any other JSON value (TryGetWebMessageAsString then fails).
    void deliver_json(const std::string& source, const std::string& json);
    // The newest view's source becomes `uri` with no event the shell sees.
    void set_source(const std::string& uri);
    // ContentLoading: the newest view starts loading a new document's content.
    void content_loading();
    // ProcessFailed of the given COREWEBVIEW2_PROCESS_FAILED_KIND (0: the browser process
    // exited, 1: a renderer exited, 2: a renderer is unresponsive, 3: a frame's renderer ...).
    void process_failed(int kind);
    // NavigationStarting for `uri`; whether a handler cancelled it. Otherwise the view's source
    // becomes `uri`.
    bool navigation_starting(const std::string& uri);
    // NewWindowRequested for `uri`; whether a handler marked it Handled.
    bool new_window_requested(const std::string& uri);
    // The page loads `uri`: WebResourceRequested when a filter matches; a deferral taken by the
    // shell is waited for, through the message loop, up to `limit`.
    ResourceAnswer request_resource(const std::string& uri,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));
    // A document's script fetches `uri` and reads the response's text, as Chromium does it: the
    // engine puts the document's origin into an Origin header (page script cannot set it) on a
    // cross-origin request, and on a same-origin one unless it is a GET or HEAD; a URI no filter
    // covers, or one the shell leaves unanswered, goes to the network, which is not here: it
    // fails; a cross-origin response counts only with Access-Control-Allow-Origin naming that
    // origin (or "*"); the body is read from the response's stream on another thread until it
    // ends; a text longer than V8's longest string (536,870,888 UTF-16 code units) cannot be
    // made and text() fails. Simple requests only (GET, HEAD, POST): there is no preflight.
    FetchResult fetch(const std::string& uri, const FetchOptions& options = {});

    // --- leaks ----------------------------------------------------------------------------
    // Objects of this runtime still alive, as "<interface>" each.
    std::vector<std::string> alive() const;
    // References to the shell's handlers that the fakes still hold.
    std::size_t handlers_held() const;

    // Every ~50 ms, files "<n>.msg" in `folder` (first line the source URI, the rest the
    // message) are taken in order of n, deleted and delivered as web messages, once a web view
    // listens for them; a "<n>.fetch" file (first line the document's URI, the second the
    // address) is that document's fetch, which the log reports as "fetched <uri> <status>
    // <n> chars fnv1a64 <16 hex digits>" or "fetch-failed <uri> <why>"; a "<n>.nav" file (one
    // line, an address) is a navigation of the view there, as navigation_starting does it. Writers
    // should create the file under another name and rename it.
    void watch_inbox(const std::filesystem::path& folder);

  private:
    std::shared_ptr<State> state_;
};

// Runs this thread's message loop until `done` holds or `limit` passes; whether it held.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quorvane::fakewv
