// The web-view application shell: event loop, the window, the script bridge (its rules and
// vocabulary in shell/bridge/), managed state, the tray and the UI-thread queue. This header is
// toolkit-free; the backend (src/shell/gtk/ on Linux, src/shell/windows/ on Windows) is chosen
// by the build and implements the Impl structs declared here; Window's calls are written once
// (window.cpp) over the backend's WindowBackend.
//
// Thread rule: every Window and App call except App::post and Reply's answers must be made on
// the UI thread. Replies may be given from any thread; the backend carries them to the UI thread
// before they reach the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "shell/bridge/call.hpp"
#include "shell/permissions.hpp"
#include "shell/tray.hpp"
#include "support/expected.hpp"

namespace quorvane::shell {

// How a window looks when the shell creates it from the configuration record.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string start_page;  // a path inside the program's own content, e.g. "index.html"
    int width = 800;         // inner size, logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool centered = true;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
};

// Package metadata: reported by the shell, used for nothing else.
struct PackageInfo {
    std::string name;
    std::string authors;
    std::string description;
};

// The configuration record the application runs with.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // Scheme under which the program's own built-in content is served ("<scheme>://localhost/").
    std::string content_scheme;
    // The built-in content: path (without leading "/") -> bytes. This program carries none, yet
    // its window starts on the content's "index.html" and the scheme's origin is one the
    // commands serve, so the scheme stays registered and answers 404 for every path.
    std::unordered_map<std::string, std::string> content;
    std::vector<WindowConfig> windows;
    PackageInfo package;
    // Which built-in functions ("plugin:...") pages may call; nothing is granted without it.
    PermissionSet permissions;
};

// Called on the UI thread for every bridge call; returns whether the call was taken. When it
// is not taken the shell rejects it with "Command {name} not found".
using CommandHandler = std::function<bool(InvokeRequest&)>;

enum class WindowEventKind { CloseRequested, Shown, Hidden, Focused, Unfocused, Destroyed };

class WindowEvent {
  public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // Only meaningful for CloseRequested: keeps the window open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

  private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// What a backend does for its window. The shell's Window reaches it only on the UI thread while
// the window exists, and sends it only to addresses that passed the shell's rules.
class WindowBackend {
  public:
    virtual ~WindowBackend() = default;
    virtual const std::string& label() const = 0;
    virtual bool on_ui_thread() const = 0;
    virtual bool closed() const = 0;
    virtual Expected<void> load(const std::string& url) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual Expected<void> focus() = 0;
    virtual void minimize() = 0;
    virtual bool visible() const = 0;

    // The program's handlers of the window's events, in the order they were attached.
    std::vector<WindowEventHandler> handlers;
};

class Window {
  public:
    struct Impl;  // the backend's, a WindowBackend
    explicit Window(WindowBackend* backend) : backend_(backend) {}

    const std::string& label() const;
    Expected<void> navigate(const std::string& url);
    Expected<void> show();
    Expected<void> hide();
    Expected<void> set_focus();
    Expected<bool> is_visible() const;
    Expected<void> minimize();
    void on_event(WindowEventHandler handler);

  private:
    Expected<void> usable() const;
    WindowBackend* backend_;
};

class App {
  public:
    struct Impl;
    explicit App(Impl* impl) : impl_(impl) {}

    // nullptr when no window has that label. The program has one window, "main"; the start-up
    // step, the tray and the permission set all name it by that label.
    Window* window(const std::string& label);

    // The per-user data folder of the application, derived from its identifier; nullopt when
    // the platform cannot name one.
    std::optional<std::filesystem::path> app_data_dir() const;

    // The origin of the program's own content, e.g. "quorvane://localhost".
    std::string content_origin() const;

    // The configuration record the application runs with.
    const AppConfig& config() const;

    // Puts the one tray icon on the desktop; it lives until the application ends.
    Expected<void> create_tray(TrayConfig tray);
    // Whether something on the desktop shows the tray icon right now (a StatusNotifier host or
    // an XEmbed tray). Without one a hidden window could not be brought back.
    bool has_tray_host() const;

    // Managed state: one value per type, registered once, shared with every command (the
    // program's AppState, which dispatch reads from here).
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        put_state(std::type_index(typeid(T)), std::move(value));
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        auto any = get_state(std::type_index(typeid(T)));
        return any ? std::static_pointer_cast<T>(any) : nullptr;
    }

    // Ends the event loop; run() then returns `code`.
    void exit(int code);

    // Runs `work` on the UI thread. Safe from any thread.
    void post(std::function<void()> work);

  private:
    void put_state(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> get_state(std::type_index type) const;
    Impl* impl_;
};

using SetupStep = std::function<Expected<void>(App&)>;

// The origin under which this backend serves the program's own content for `content_scheme`:
// "<scheme>://localhost" with WebKitGTK, "https://<scheme>.localhost" with WebView2 (which lets a
// program answer http(s) requests only).
std::string content_origin_for(const std::string& content_scheme);

// The most characters one string can hold in this backend's web engine. An answer longer than
// that can never reach a page; commands refuse it up front instead.
std::uint64_t page_string_limit();

// Where the shell writes what program code called from the toolkit threw ("<what> threw:
// <text>"), besides the standard error stream: the program's own log, which the shell does not
// link. Replaces the one set before; an empty function sets none. Safe from any thread; the log
// is called without a lock held, and what it throws is dropped.
void set_failure_log(std::function<void(const std::string& line)> log);

// Puts a start-up failure where the user sees it, beside the standard error stream the program
// writes it to: on Windows a message box, unless a console or a reader of that stream is there.
void show_startup_failure(const std::string& title, const std::string& message);

// A built-in function reachable through the bridge under a "plugin:" name. Only called once
// the permission set grants it to the calling page; it owns the request's reply.
using BuiltinFunction = std::function<void(App&, InvokeRequest&)>;

// A facility plugs into the application before it runs (the link opener, the updater).
struct Facility {
    std::string name;
    // Scripts put into every page of every window before the page's own scripts run.
    std::vector<std::string> page_scripts;
    std::function<void(App&)> on_ready;
    std::vector<std::pair<std::string, BuiltinFunction>> functions;
};

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& register_facility(Facility facility);
    Builder& setup(SetupStep step);
    Builder& invoke_handler(CommandHandler handler);

    // Creates the event loop and the configured windows, calls the setup step, then runs until
    // App::exit. Answers the exit code, or an error when the application cannot be built or
    // the setup step fails.
    Expected<int> run(AppConfig config);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::shell
