// The GTK 3 + WebKitGTK backend of the shell: one GtkWindow with one WebKitWebView per
// configured window, a custom scheme for the program's own content, and the script bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "shell/bridge/bulk_answer.hpp"
#include "shell/bridge/navigation.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/tray_gtk.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/shell.hpp"
#include "shell/shell_parts.hpp"

namespace quorvane::shell {

// The backend of one window, owned by App::Impl::windows through a unique_ptr. GTK handlers and
// the bridge's dispatch work with plain pointers and references, so the object must keep its
// address. It stays in that list after the user closes the window, and until the application goes
// only the destroyed flag tells the two states apart.
struct Window::Impl final : WindowBackend {
    Impl(App::Impl& owner, std::string name) : app(owner), name(std::move(name)) {}
    ~Impl() override;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const std::string& label() const override { return name; }
    // The gtk:: prefix matters: without it the name would find this very member and the call would
    // recurse without end.
    bool on_ui_thread() const override { return gtk::on_ui_thread(); }
    // Closing cannot be read from the window pointer, since our own reference keeps it non-null
    // after GTK has destroyed the widget. on_destroy sets the flag.
    bool closed() const override { return destroyed; }
    Expected<void> load(const std::string& url) override;
    void show() override;
    void hide() override { gtk_widget_hide(window.get()); }
    Expected<void> focus() override;
    void minimize() override { gtk_window_iconify(gtk_window()); }
    bool visible() const override { return gtk_widget_get_visible(window.get()) != FALSE; }

    void emit(WindowEventKind kind);
    void emit(WindowEvent& event);
    GtkWindow* gtk_window() const { return GTK_WINDOW(window.get()); }
    WebKitWebView* web_view() const { return WEBKIT_WEB_VIEW(view.get()); }

    App::Impl& app;
    std::string name;
    gtk::GObjectPtr<WebKitUserContentManager> content;
    std::unique_ptr<gtk::Bridge> bridge;
    // Our own references: the pointers stay valid after GTK destroys the widgets.
    gtk::GObjectPtr<GtkWidget> window;
    gtk::GObjectPtr<GtkWidget> view;
    bool destroyed = false;
    // The last activation state reported. It starts false, so a first notification that the window
    // is inactive emits nothing.
    bool active = false;
    Window facade{this};
};

// The application's state, living on the stack of Builder::run for as long as the program runs.
// Members are destroyed in reverse order of declaration, so moving one changes what still exists
// while the windows and their web views come down.
struct App::Impl {
    Impl(AppConfig app_config, CommandHandler command_handler)
        : config(std::move(app_config)), handler(std::move(command_handler)) {}

    // Ends the main loop, or keeps it from starting when called earlier. The first caller's code
    // wins: after exit(3), the closing of the last window asks for 0, but run still returns 3.
    void request_exit(int code);
    void window_destroyed();
    void dispatch(const std::string& window_label, InvokeRequest& request);

    AppConfig config;
    CommandHandler handler;
    // Large answers waiting for the documents that asked.
    std::shared_ptr<BulkAnswers> bulk_answers = std::make_shared<BulkAnswers>();
    // Declared before the windows so it outlives their web views.
    gtk::GObjectPtr<WebKitWebContext> web_context;
    std::vector<std::unique_ptr<Window::Impl>> windows;
    // After the windows, so it goes before them.
    std::unique_ptr<gtk::Tray> tray;
    BuiltinTable builtins;
    ManagedState state;
    int exit_code = 0;
    bool exit_requested = false;
    bool looping = false;
    bool quit_sent = false;
    App facade{this};
};

namespace {

using gtk::GBytesPtr;
using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;
using gtk::GUriPtr;
using ScriptPtr = std::unique_ptr<WebKitUserScript, gtk::Releaser<webkit_user_script_unref>>;

constexpr const char* CONTENT_HOST = "localhost";

// --- the program's own content ------------------------------------------------------------

// What the content scheme serves, under its origin.
struct ServedContent {
    std::string origin;
    std::unordered_map<std::string, std::string> files;
};

// Answers one scheme request with a complete body. The bytes are copied into a memory stream,
// because the engine may read the stream after this function has returned and must not depend on
// the caller's string.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason,
            const std::string& mime, const std::string& body) {
    GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Looks the address up in the fixed table of contents. An address that yields no path under our
// origin and a path with no entry end in the same 404, so each request is finished exactly once;
// one left unfinished would keep the page waiting.
void serve_content(WebKitURISchemeRequest* request, gpointer data) {
    const auto& content = *static_cast<const ServedContent*>(data);
    if (auto path = content_path(content.origin, webkit_uri_scheme_request_get_uri(request))) {
        if (auto found = content.files.find(*path); found != content.files.end()) {
            finish(request, 200, "OK", std::string(mime_type_of(*path)), found->second);
            return;
        }
    }
    finish(request, 404, "Not Found", "text/plain", "Not Found");
}

// Runs when the web context lets the scheme registration go; the context owns the ServedContent
// handed to it in create_web_context, so nothing else may delete it.
void free_content(gpointer data) {
    delete static_cast<ServedContent*>(data);
}

// --- engine setup -------------------------------------------------------------------------

std::optional<std::filesystem::path> data_dir_of(const std::string& identifier) {
    // The identifier becomes one folder name; anything that could climb out is refused.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string::npos) {
        return std::nullopt;
    }
    // The XDG rule: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. Unlike
    // g_get_user_data_dir() we do not guess a home from the password database: with no home
    // named, the caller falls back to a folder beside the working directory.
    const char* xdg = g_getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / identifier;
    }
    const char* home = g_getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".local" / "share" / identifier;
}

// Builds the one context all windows share, so they also share cookies, storage and the content
// scheme. It has to exist before the first web view, which receives it at construction.
GObjectPtr<WebKitWebContext> create_web_context(const AppConfig& config) {
    // The engine's cookies and storage live beside the program's own data, not in a folder
    // named after whatever the process happens to be called.
    GObjectPtr<WebKitWebsiteDataManager> data;
    // The same check guards the cache folder below: the identifier is joined to the cache path
    // only after data_dir_of has accepted it as a single folder name.
    if (auto dir = data_dir_of(config.identifier)) {
        const std::string data_dir = (*dir / "webview").string();
        const std::string cache_dir =
            (std::filesystem::path(g_get_user_cache_dir()) / config.identifier / "webview")
                .string();
        data.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                   "base-cache-directory", cache_dir.c_str(),
                                                   nullptr));
    } else {
        // No home to keep a profile in: the engine must not pick one of its own guessing, so
        // this run's cookies and storage live in memory only.
        data.reset(webkit_website_data_manager_new_ephemeral());
    }
    GObjectPtr<WebKitWebContext> context(
        webkit_web_context_new_with_website_data_manager(data.get()));
    // The sandbox setting has to be in place before the context starts its first web process, so
    // it is made here, ahead of any view.
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);

    const char* scheme = config.content_scheme.c_str();
    // The handler gets its own copy of the content on the heap, so serving does not depend on how
    // long the configuration lives. The origin comes from content_origin_for, the same function
    // App::content_origin uses, which keeps the two in agreement.
    webkit_web_context_register_uri_scheme(
        context.get(), scheme, serve_content,
        new ServedContent{content_origin_for(config.content_scheme), config.content}, free_content);
    // Without this the engine counts a custom scheme as insecure and holds the program's own pages
    // to its rules for mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context.get()), scheme);
    return context;
}

// One settings object serves every window: create_window passes it to each view, so a later change
// to it would show in all of them.
GObjectPtr<WebKitSettings> create_settings() {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    // Page console output lands on our stderr, which is where field diagnosis starts.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    return settings;
}

// --- window signals -----------------------------------------------------------------------

Window::Impl* impl_of(gpointer data) {
    return static_cast<Window::Impl*>(data);
}

// The user asked to close. TRUE tells GTK the event is dealt with and the window stays; FALSE lets
// the default handling destroy it, which leads to on_destroy. The event is emitted by reference
// because the answer is read back from it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event(WindowEventKind::CloseRequested);
    impl_of(data)->emit(event);
    return event.close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = impl_of(data);
    // Set before anything else: a handler of the Destroyed event must already find the window
    // closed, and window_destroyed counts this flag to learn whether any window is left.
    impl->destroyed = true;
    impl->emit(WindowEventKind::Destroyed);
    impl->app.window_destroyed();
}

void on_show(GtkWidget*, gpointer data) {
    impl_of(data)->emit(WindowEventKind::Shown);
}

void on_hide(GtkWidget*, gpointer data) {
    impl_of(data)->emit(WindowEventKind::Hidden);
}

// GTK can notify about the property without a change of value, so the new state is compared with
// the last one and only a real change becomes Focused or Unfocused.
void on_active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* impl = impl_of(data);
    const bool active = gtk_window_is_active(impl->gtk_window()) != FALSE;
    if (active == impl->active) {
        return;
    }
    impl->active = active;
    impl->emit(active ? WindowEventKind::Focused : WindowEventKind::Unfocused);
}

// The site never gets a second window: window.open and target=_blank go nowhere here.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// A new document took the view: large answers its predecessors did not read are dropped.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Committed is the moment the new document replaces the old one. Dropping answers at the start
    // of a load would take them from a page that is still showing and may still be reading them.
    if (event == WEBKIT_LOAD_COMMITTED) {
        Window::Impl* impl = impl_of(data);
        impl->app.bulk_answers->forget_view(impl->name);
    }
}

// Refuses navigation meant for a new window before a view is even asked for. FALSE leaves every
// other decision to the engine's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Adds the facilities' scripts in list order, in the page's own world and in all frames. The
// content manager keeps its own reference to each script, so ours can be released at the end of
// every round.
Expected<void> add_page_scripts(WebKitUserContentManager* content,
                                const std::vector<Facility>& facilities) {
    for (const auto& facility : facilities) {
        for (const auto& source : facility.page_scripts) {
            ScriptPtr script(webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
            if (!script) {
                return fail("cannot add a page script of " + facility.name);
            }
            webkit_user_content_manager_add_script(content, script.get());
        }
    }
    return {};
}

// Builds a window completely before handing it to the application. On any early return the
// unique_ptr destroys the half-built Impl, whose destructor copes with a view or window that was
// not made yet.
Expected<void> create_window(App::Impl& app, WebKitSettings* settings, const WindowConfig& config,
                             const std::vector<Facility>& facilities) {
    for (const auto& existing : app.windows) {
        // The label is the key for App::window, for dispatch and for stored large answers. With
        // two windows of one label, a page load in one would drop the answers waiting for the
        // other.
        if (existing->name == config.label) {
            return fail("two windows share the label " + config.label);
        }
    }
    auto impl = std::make_unique<Window::Impl>(app, config.label);
    impl->content.reset(webkit_user_content_manager_new());
    auto bridge = gtk::Bridge::install(
        impl->content.get(),
        [&app, label = config.label](InvokeRequest& request) { app.dispatch(label, request); },
        gtk::BulkSettings{app.bulk_answers, config.label});
    if (!bridge) {
        return fail(bridge.error());
    }
    impl->bridge = std::move(*bridge);
    // After the bridge, so facility scripts already find window.quorvane.
    if (auto added = add_page_scripts(impl->content.get(), facilities); !added) {
        return added;
    }

    // The context and the content manager can only be given to a view while it is constructed,
    // hence g_object_new with properties. The fresh view is floating; retain turns that into a
    // reference of our own, and the container takes another below.
    impl->view = gtk::retain(GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context.get(),
                     "user-content-manager", impl->content.get(), "settings", settings, nullptr)));
    impl->window = gtk::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = impl->gtk_window();
    gtk_window_set_title(window, config.title.c_str());
    // A size of at least 1 by 1 is passed on, because GTK reads -1 as "no default size" and
    // accepts nothing below it.
    gtk_window_set_default_size(window, std::max(config.width, 1), std::max(config.height, 1));
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    if (config.min_width > 0 || config.min_height > 0) {
        // Geometry hints reach WM_NORMAL_HINTS, so the window manager holds the limit itself.
        GdkGeometry geometry{};
        // Only one limit may be set: a minimum of 800 by 0 becomes 800 by 1, which leaves the
        // height practically free.
        geometry.min_width = std::max(config.min_width, 1);
        geometry.min_height = std::max(config.min_height, 1);
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.centered) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(window), impl->view.get());

    // All handlers get the same data pointer, even those that ignore it, because the destructor
    // finds and cuts them by that pointer. They are connected before the load and the first show,
    // so the earliest events are not missed.
    gpointer data = impl.get();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), data);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
    g_signal_connect(window, "show", G_CALLBACK(on_show), data);
    g_signal_connect(window, "hide", G_CALLBACK(on_hide), data);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), data);
    g_signal_connect(impl->view.get(), "create", G_CALLBACK(on_create_view), data);
    g_signal_connect(impl->view.get(), "decide-policy", G_CALLBACK(on_decide_policy), data);
    g_signal_connect(impl->view.get(), "load-changed", G_CALLBACK(on_load_changed), data);

    // Showing a window does not show its children, so the view needs its own call even when the
    // window is to stay hidden for now.
    gtk_widget_show(impl->view.get());
    const std::string start =
        app.config.content_scheme + "://" + CONTENT_HOST + "/" + config.start_page;
    webkit_web_view_load_uri(impl->web_view(), start.c_str());
    // A window configured as hidden loads its page all the same and appears when show() is called.
    if (config.visible) {
        // The hint must be set before the window is mapped. Presenting also asks for the focus, so
        // an unfocused window is merely shown.
        gtk_window_set_focus_on_map(window, config.focused ? TRUE : FALSE);
        if (config.focused) {
            gtk_window_present(window);
        } else {
            gtk_widget_show(GTK_WIDGET(window));
        }
    }
    // Moving the unique_ptr leaves the Impl where it is, so the pointers given to the signals stay
    // valid, also when the vector grows. Only from here on does App::window find the window.
    app.windows.push_back(std::move(impl));
    return {};
}

}  // namespace

// --- Window ---------------------------------------------------------------------------------

Window::Impl::~Impl() {
    // The bridge goes first, so no call from the page can enter a window that is being taken
    // apart.
    bridge.reset();
    // Our handlers point at this object: cut them before GTK emits anything during teardown.
    if (view) {
        g_signal_handlers_disconnect_by_data(view.get(), this);
    }
    if (window) {
        g_signal_handlers_disconnect_by_data(window.get(), this);
        // A window the user closed was destroyed by GTK already. One still open is destroyed here,
        // and since its handlers are cut, neither a Destroyed event nor window_destroyed follows.
        if (!destroyed) {
            gtk_widget_destroy(window.get());
        }
    }
}

// For events that only inform: the event object is gone afterwards, so a handler's attempt to
// prevent something has no effect. on_delete uses the other overload for that reason.
void Window::Impl::emit(WindowEventKind kind) {
    WindowEvent event(kind);
    emit(event);
}

void Window::Impl::emit(WindowEvent& event) {
    emit_window_event(handlers, event);
}

// Only starts the load. Success means the request was passed to the engine, not that the page
// exists or has arrived.
Expected<void> Window::Impl::load(const std::string& url) {
    webkit_web_view_load_uri(web_view(), url.c_str());
    return {};
}

void Window::Impl::show() {
    gtk_widget_show(window.get());
    gtk_window_present(gtk_window());
}

Expected<void> Window::Impl::focus() {
    gtk_window_present(gtk_window());
    return {};
}

// --- App ------------------------------------------------------------------------------------

void App::Impl::request_exit(int code) {
    // The exit flags have no lock; they are read and written on the UI thread alone, so a call
    // from another thread is repeated there.
    if (!gtk::on_ui_thread()) {
        gtk::post_to_ui([this, code] { request_exit(code); });
        return;
    }
    if (!exit_requested) {
        exit_requested = true;
        exit_code = code;
    }
    // Quitting needs a running main loop. Before it starts, exit_requested alone is enough, since
    // run then skips the loop; quit_sent keeps later requests from quitting twice.
    if (looping && !quit_sent) {
        quit_sent = true;
        gtk_main_quit();
    }
}

void App::Impl::window_destroyed() {
    // With no window left there is nothing to show or to bring back: the program is done.
    const bool any_left = std::any_of(windows.begin(), windows.end(),
                                      [](const auto& window) { return !window->destroyed; });
    if (!any_left) {
        request_exit(0);
    }
}

void App::Impl::dispatch(const std::string& window_label, InvokeRequest& request) {
    route_call(facade, builtins, handler, window_label, request);
}

// Closed windows keep their place in the list but are not returned. A pointer obtained earlier
// still points at a living object after the close, until the application itself goes.
Window* App::window(const std::string& label) {
    for (const auto& window : impl_->windows) {
        if (window->name == label && !window->destroyed) {
            return &window->facade;
        }
    }
    return nullptr;
}

std::optional<std::filesystem::path> App::app_data_dir() const {
    return data_dir_of(impl_->config.identifier);
}

std::string App::content_origin() const {
    return content_origin_for(impl_->config.content_scheme);
}

std::uint64_t page_string_limit() {
    // JavaScriptCore's longest string, 2^31 - 1 characters.
    return 2147483647;
}

std::string content_origin_for(const std::string& content_scheme) {
    return content_scheme + "://" + CONTENT_HOST;
}

// A desktop session shows no message of its own here: the program's start is a terminal's or a
// launcher's, and both keep the standard error stream.
void show_startup_failure(const std::string&, const std::string&) {}

const AppConfig& App::config() const {
    return impl_->config;
}

Expected<void> App::create_tray(TrayConfig tray) {
    if (!gtk::on_ui_thread()) {
        return fail("the tray is created on the UI thread");
    }
    if (impl_->tray) {
        // One tray for each application. A failed creation leaves the member empty, so the caller
        // may try again.
        return fail("the application has its tray icon already");
    }
    auto created = gtk::Tray::create(*this, std::move(tray), impl_->config.identifier);
    if (!created) {
        return fail(created.error());
    }
    impl_->tray = std::move(*created);
    return {};
}

bool App::has_tray_host() const {
    return impl_->tray && impl_->tray->has_host();
}

// Returns to its caller rather than ending the process: Builder::run returns the code once the
// main loop has stopped.
void App::exit(int code) {
    impl_->request_exit(code);
}

void App::post(std::function<void()> work) {
    gtk::post_to_ui(std::move(work));
}

void App::put_state(std::type_index type, std::shared_ptr<void> value) {
    impl_->state.put(type, std::move(value));
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
    return impl_->state.get(type);
}

// --- Builder --------------------------------------------------------------------------------

Expected<int> Builder::run(AppConfig config) {
    if (config.content_scheme.empty()) {
        return fail("no content scheme configured");
    }
    // GTK derives the window class from the program name while it initialises, so the name is set
    // first. A name that is already there is kept.
    if (g_get_prgname() == nullptr && !config.identifier.empty()) {
        g_set_prgname(config.identifier.c_str());
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(std::string("cannot open display") +
                    (display != nullptr ? std::string(" ") + display : std::string()));
    }
    // Marks this thread before any window, tray or bridge exists, since their code asks
    // on_ui_thread to decide between acting at once and posting.
    gtk::mark_ui_thread();

    App::Impl app(std::move(config), impl_->handler);
    // The table of built-in commands and the web context are ready before the first window,
    // because create_window uses the context and every call routed by dispatch uses the table.
    app.builtins = collect_builtins(impl_->facilities);
    app.web_context = create_web_context(app.config);
    auto settings = create_settings();
    for (const auto& window : app.config.windows) {
        if (auto created = create_window(app, settings.get(), window, impl_->facilities);
            !created) {
            // Leaving here destroys app and with it the windows made so far; no main loop has run
            // yet.
            return fail(created.error());
        }
    }
    // Runs after all configured windows exist, so the program's setup can find them by label
    // through the App it is given.
    if (auto started = start_program(app.facade, impl_->facilities, impl_->setup); !started) {
        return fail(started.error());
    }
    // Setup may have asked to exit already. Entering the loop then would hang, because no quit was
    // sent for that request and a later one would be needed to end it.
    if (!app.exit_requested) {
        app.looping = true;
        gtk_main();
        app.looping = false;
    }
    return app.exit_code;
}

}  // namespace quorvane::shell
