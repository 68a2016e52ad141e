// One WebView2 view inside a window of ours: its controller, the program's own content, and the
// script bridge's transport (the bridge's rules, its answer envelopes and the page script are
// in shell/bridge/). Everything runs on the UI thread; the runtime calls back through that
// thread's message loop.
//
// The bridge: the page posts each call as a string, JSON {"doc", "id", "name", "args"|"bytes"}
// through chrome.webview.postMessage; the caller's origin is taken from the engine (the event's
// Source), never from the message. Answers go back with PostWebMessageAsJson as
// {"id", "ok", "value"|"error"}, the value's JSON text passed through untouched. Every document
// announces itself ({"doc"}) when it is created, so an answer for a document that has gone is
// dropped instead of reaching its successor.
//
// An answer of BULK_ANSWER_MIN_BYTES or more (the archive's read-back runs to 600 MB of text) is
// no message: it waits under a one-time token, and the page gets {"id", "ok": true, "bulk":
// "<content origin>/answer/<token>", "string"}, which its bridge fetches. The view's resource
// handler serves that address once, to a GET whose Origin header (set by the engine) is the
// asking document's origin, from a stream over the stored text; anything else there is 404.
// A navigation, or another document speaking, forgets what the last one left unread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/windows/win32.hpp"
#include "shell/shell.hpp"
#include "shell/windows/webview2.hpp"
#include "support/expected.hpp"

namespace quorvane::shell::win32 {

struct WebHostConfig {
    // The origin the program's own content is served under ("https://<scheme>.localhost").
    std::string content_origin;
    // Path (without leading "/") -> bytes; everything else there answers 404.
    std::unordered_map<std::string, std::string> content;
    // Scripts put into every document before its own, in this order, after the bridge's.
    std::vector<std::string> page_scripts;
    // Where the view goes once it exists.
    std::string start_url;
    // Every bridge call, on the UI thread; it owns the request's reply from then on.
    std::function<void(InvokeRequest&)> dispatch;
    // Runs work on the UI thread; callable from any thread. Answers are carried through it.
    std::function<void(std::function<void()>)> post;
    // Called once when the view could not be made (the error says why).
    std::function<void(const std::string&)> on_failure;
    // A new environment, for a view made again after the runtime's browser process ended or a
    // view could not be made; without it the first environment is asked again.
    std::function<Expected<platform::win32::ComPtr<ICoreWebView2Environment>>()> new_environment;
    // The browsing profile's folder, named in the texts of failures.
    std::filesystem::path user_data_dir;
};

class WebHost {
  public:
    // Starts making the view in `parent`; it fills `parent`'s client area once it exists.
    static Expected<std::unique_ptr<WebHost>> create(ICoreWebView2Environment* environment,
                                                     HWND parent, WebHostConfig config);
    ~WebHost();
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    // Sends the view to `url`; before the view exists the last request waits for it.
    Expected<void> navigate(const std::string& url);
    // Follows the parent's client area.
    void fit_to_parent();
    // Shown or hidden with the window; a minimised window's view renders nothing either.
    void set_visible(bool visible);
    void set_minimised(bool minimised);
    // The window moved: the runtime places its pop-ups (a <select>'s list) from it.
    void parent_moved();
    // Gives the keyboard focus to the page; whether it went there.
    bool focus();
    bool ready() const;

    struct Impl;

  private:
    explicit WebHost(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The origin of the document at `uri` as the bridge reports it: "scheme://host[:port]" with the
// scheme's default port left out, or "null" for a document without one (about:blank, data:).
std::string origin_of_document(const std::string& uri);

// The page side of the bridge: defines window.quorvane.invoke in the top-level document.
const std::string& bridge_page_script();

}  // namespace quorvane::shell::win32
