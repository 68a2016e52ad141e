// The Win32 + WebView2 backend of the shell: one top-level window with one WebView2 view per
// configured window, the program's own content under its own https origin, the script bridge,
// the tray icon and the UI thread's queue.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/windows/known_folders.hpp"
#include "platform/windows/win32.hpp"

#include <objbase.h>
#include <shobjidl.h>

#include "shell/shell.hpp"
#include "shell/shell_parts.hpp"
#include "shell/windows/running_mark.hpp"
#include "shell/windows/tray_win32.hpp"
#include "shell/windows/web_host.hpp"
#include "shell/windows/webview2_loader.hpp"

namespace quorvane::shell {

namespace {

using platform::win32::ComPtr;
using platform::win32::last_error_text;
using platform::win32::wide_of;

constexpr const wchar_t* WINDOW_CLASS = L"QuorvaneWindow";
constexpr const wchar_t* QUEUE_CLASS = L"QuorvaneUiQueue";
constexpr UINT WM_RUN_POSTED = WM_APP + 1;
constexpr int PROGRAM_ICON = 1;
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;
constexpr DWORD FIXED_SIZE_STYLE = WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
constexpr DWORD WINDOW_EX_STYLE = WS_EX_APPWINDOW;
constexpr int BASE_DPI = 96;

HINSTANCE program_instance() {
    return GetModuleHandleW(nullptr);
}

// COM for the UI thread: a single-threaded apartment, as WebView2 requires.
class ComApartment {
  public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_))
            CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    HRESULT result() const { return result_; }

  private:
    HRESULT result_;
};

// Work for the UI thread, posted from any thread. It lives as long as the process, so a reply
// given by a worker after the loop has ended finds it closed instead of gone.
class UiQueue {
  public:
    static UiQueue& instance() {
        static UiQueue* queue = new UiQueue();  // never destroyed: see above
        return *queue;
    }

    Expected<void> open(DWORD ui_thread) {
        WNDCLASSEXW type{};
        type.cbSize = sizeof(type);
        type.lpfnWndProc = &UiQueue::procedure;
        type.hInstance = program_instance();
        type.lpszClassName = QUEUE_CLASS;
        if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail("cannot register the UI queue: " + last_error_text());
        }
        HWND window = CreateWindowExW(0, QUEUE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      program_instance(), nullptr);
        if (window == nullptr) {
            return fail("cannot create the UI queue: " + last_error_text());
        }
        std::lock_guard lock(mutex_);
        window_ = window;
        ui_thread_ = ui_thread;
        closed_ = false;
        return {};
    }

    // Drops what is waiting and everything posted from now on.
    void close() {
        std::deque<std::function<void()>> dropped;
        HWND window = nullptr;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(work_);
            window = std::exchange(window_, nullptr);
        }
        if (window != nullptr)
            DestroyWindow(window);
        // Outside the lock: dropping a reply answers it, which posts again.
        dropped.clear();
    }

    void post(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        if (closed_ || window_ == nullptr) {
            lock.unlock();
            return;  // `work` goes here, outside the lock
        }
        const bool wake = work_.empty();
        work_.push_back(std::move(work));
        if (wake)
            PostMessageW(window_, WM_RUN_POSTED, 0, 0);
    }

    bool on_ui_thread() const {
        std::lock_guard lock(mutex_);
        return GetCurrentThreadId() == ui_thread_;
    }

  private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        if (message == WM_RUN_POSTED) {
            instance().run_waiting();
            return 0;
        }
        return DefWindowProcW(window, message, w, l);
    }

    void run_waiting() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(work_);
        }
        for (auto& work : batch) {
            run_guarded("posted work", work);
        }
    }

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    HWND window_ = nullptr;
    DWORD ui_thread_ = 0;
    bool closed_ = true;
};

// The folder of the running executable, where its WebView2 loader is shipped.
Expected<std::filesystem::path> program_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return fail("cannot name the program's folder: " + last_error_text());
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

int scaled(int logical, UINT dpi) {
    return MulDiv(logical, static_cast<int>(dpi), BASE_DPI);
}

// The outer size of a window whose client area is `width` x `height` logical pixels.
SIZE outer_size(int width, int height, DWORD style, UINT dpi) {
    RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
    AdjustWindowRectExForDpi(&rect, style, FALSE, WINDOW_EX_STYLE, dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

RECT primary_work_area() {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    if (primary != nullptr && GetMonitorInfoW(primary, &info)) {
        return info.rcWork;
    }
    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    return area;
}

}  // namespace

struct Window::Impl final : WindowBackend {
    Impl(App::Impl& owner, WindowConfig window_config)
        : app(owner), name(window_config.label), config(std::move(window_config)) {}
    ~Impl() override;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const std::string& label() const override { return name; }
    bool on_ui_thread() const override { return UiQueue::instance().on_ui_thread(); }
    bool closed() const override { return destroyed || hwnd == nullptr; }
    Expected<void> load(const std::string& url) override;
    // A minimised window stays minimised: it is shown in the task bar, not restored.
    void show() override { ShowWindow(hwnd, IsIconic(hwnd) ? SW_SHOWMINNOACTIVE : SW_SHOW); }
    void hide() override { ShowWindow(hwnd, SW_HIDE); }
    Expected<void> focus() override;
    void minimize() override { ShowWindow(hwnd, SW_MINIMIZE); }
    bool visible() const override { return IsWindowVisible(hwnd) != FALSE; }

    void emit(WindowEventKind kind);
    void emit(WindowEvent& event);
    LRESULT handle(UINT message, WPARAM w, LPARAM l);
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);

    App::Impl& app;
    std::string name;
    WindowConfig config;
    HWND hwnd = nullptr;
    std::unique_ptr<win32::WebHost> web;
    bool destroyed = false;
    Window facade{this};
};

struct App::Impl {
    Impl(AppConfig app_config, CommandHandler command_handler)
        : config(std::move(app_config)), handler(std::move(command_handler)) {}

    void request_exit(int code);
    void window_destroyed();
    void dispatch(const std::string& window_label, InvokeRequest& request) {
        route_call(facade, builtins, handler, window_label, request);
    }
    // A failure after start-up that the program cannot go on with (the view could not be made).
    void stop_with(const std::string& why);

    AppConfig config;
    CommandHandler handler;
    BuiltinTable builtins;
    ManagedState state;
    // Where the WebView2 loader and the browsing profile are, for environments made later.
    std::filesystem::path program_folder;
    std::filesystem::path profile;
    // Environments made after the first one (the runtime's browser process ended), kept with
    // their loader until the views made from them have gone.
    std::vector<win32::WebView2Environment> later_environments;
    std::vector<std::unique_ptr<Window::Impl>> windows;
    // After the windows, so it goes before them.
    std::unique_ptr<win32::Tray> tray;
    std::optional<std::string> failure;
    int exit_code = 0;
    bool exit_requested = false;
    bool looping = false;
    bool quit_sent = false;
    bool tearing_down = false;
    App facade{this};
};

namespace {

Expected<void> register_window_class() {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.style = CS_HREDRAW | CS_VREDRAW;
    type.lpfnWndProc = &Window::Impl::procedure;
    type.hInstance = program_instance();
    type.hIcon = LoadIconW(program_instance(), MAKEINTRESOURCEW(PROGRAM_ICON));
    type.hIconSm = type.hIcon;
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    type.lpszClassName = WINDOW_CLASS;
    if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail("cannot register the window class: " + last_error_text());
    }
    return {};
}

Expected<void> create_window(App::Impl& app, ICoreWebView2Environment* environment,
                             const WindowConfig& config, const std::vector<Facility>& facilities) {
    for (const auto& existing : app.windows) {
        if (existing->name == config.label) {
            return fail("two windows share the label " + config.label);
        }
    }
    auto impl = std::make_unique<Window::Impl>(app, config);
    const DWORD style = config.resizable ? WINDOW_STYLE : FIXED_SIZE_STYLE;
    const std::wstring title = wide_of(config.title);
    HWND hwnd = CreateWindowExW(WINDOW_EX_STYLE, WINDOW_CLASS, title.c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                program_instance(), impl.get());
    if (hwnd == nullptr) {
        return fail("cannot create the window " + config.label + ": " + last_error_text());
    }
    // Sized for the monitor it is on, now that there is one to ask.
    const UINT dpi = GetDpiForWindow(hwnd);
    const SIZE outer =
        outer_size(std::max(config.width, 1), std::max(config.height, 1), style, dpi);
    RECT placed{};
    GetWindowRect(hwnd, &placed);
    int x = placed.left;
    int y = placed.top;
    if (config.centered) {
        const RECT area = primary_work_area();
        x = area.left + (area.right - area.left - outer.cx) / 2;
        y = area.top + (area.bottom - area.top - outer.cy) / 2;
    }
    SetWindowPos(hwnd, nullptr, x, y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);

    win32::WebHostConfig web;
    web.content_origin = app.facade.content_origin();
    web.content = app.config.content;
    for (const auto& facility : facilities) {
        web.page_scripts.insert(web.page_scripts.end(), facility.page_scripts.begin(),
                                facility.page_scripts.end());
    }
    web.start_url = web.content_origin + "/" + config.start_page;
    web.dispatch = [&app, label = config.label](InvokeRequest& request) {
        app.dispatch(label, request);
    };
    web.post = [](std::function<void()> work) { UiQueue::instance().post(std::move(work)); };
    web.on_failure = [&app](const std::string& why) { app.stop_with(why); };
    web.user_data_dir = app.profile;
    web.new_environment = [&app]() -> Expected<ComPtr<ICoreWebView2Environment>> {
        auto made = win32::create_webview2_environment(app.program_folder, app.profile);
        if (!made) {
            return fail(made.error());
        }
        ComPtr<ICoreWebView2Environment> environment;
        made->get()->AddRef();
        *environment.put() = made->get();
        app.later_environments.push_back(std::move(*made));
        return environment;
    };
    auto host = win32::WebHost::create(environment, hwnd, std::move(web));
    if (!host) {
        DestroyWindow(hwnd);
        return fail(host.error());
    }
    impl->web = std::move(*host);

    if (config.visible) {
        ShowWindow(hwnd, config.focused ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        if (config.focused)
            SetForegroundWindow(hwnd);
    }
    app.windows.push_back(std::move(impl));
    return {};
}

}  // namespace

// --- Window ---------------------------------------------------------------------------------

Window::Impl::~Impl() {
    web.reset();
    if (hwnd != nullptr && !destroyed) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        DestroyWindow(hwnd);
    }
}

void Window::Impl::emit(WindowEventKind kind) {
    WindowEvent event(kind);
    emit(event);
}

void Window::Impl::emit(WindowEvent& event) {
    emit_window_event(handlers, event);
}

LRESULT CALLBACK Window::Impl::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(l);
        auto* self = static_cast<Impl*>(create->lpCreateParams);
        self->hwnd = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(window, message, w, l);
    }
    return self->handle(message, w, l);
}

LRESULT Window::Impl::handle(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_GETMINMAXINFO: {
            if (config.min_width > 0 || config.min_height > 0) {
                auto* limits = reinterpret_cast<MINMAXINFO*>(l);
                const SIZE least = outer_size(
                    std::max(config.min_width, 1), std::max(config.min_height, 1),
                    static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), GetDpiForWindow(hwnd));
                limits->ptMinTrackSize = POINT{least.cx, least.cy};
            }
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(l);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (web) {
                web->set_minimised(w == SIZE_MINIMIZED);
                web->fit_to_parent();
            }
            return 0;
        case WM_MOVE:
            if (web)
                web->parent_moved();
            break;
        case WM_SHOWWINDOW:
            if (web)
                web->set_visible(w != FALSE);
            emit(w != FALSE ? WindowEventKind::Shown : WindowEventKind::Hidden);
            break;
        case WM_ACTIVATE:
            if (LOWORD(w) != WA_INACTIVE) {
                // A minimised window (HIWORD) keeps no focus. Once the page has it,
                // DefWindowProc must not run: it would give the focus to this window instead.
                const bool in_page = HIWORD(w) == 0 && web && web->focus();
                emit(WindowEventKind::Focused);
                if (in_page)
                    return 0;
            } else {
                emit(WindowEventKind::Unfocused);
            }
            break;
        case WM_SETFOCUS:
            // The focus that comes to the window belongs to the page inside it.
            if (web && web->focus())
                return 0;
            break;
        case WM_CLOSE: {
            WindowEvent event(WindowEventKind::CloseRequested);
            emit(event);
            if (!event.close_prevented()) {
                DestroyWindow(hwnd);
            }
            return 0;
        }
        case WM_DESTROY:
            destroyed = true;
            web.reset();
            emit(WindowEventKind::Destroyed);
            app.window_destroyed();
            return 0;
        case WM_NCDESTROY:
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            hwnd = nullptr;
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, message, w, l);
}

Expected<void> Window::Impl::load(const std::string& url) {
    if (!web) {
        return fail("window " + name + " has no web view");
    }
    return web->navigate(url);
}

Expected<void> Window::Impl::focus() {
    // Granted while the user works with our tray icon or menu; refused (quietly) otherwise.
    if (!SetForegroundWindow(hwnd)) {
        return fail("window " + name + " cannot take the focus now");
    }
    if (web)
        web->focus();
    return {};
}

// --- App ------------------------------------------------------------------------------------

void App::Impl::request_exit(int code) {
    if (!UiQueue::instance().on_ui_thread()) {
        UiQueue::instance().post([this, code] { request_exit(code); });
        return;
    }
    if (tearing_down) {
        return;
    }
    if (!exit_requested) {
        exit_requested = true;
        exit_code = code;
    }
    if (looping && !quit_sent) {
        quit_sent = true;
        PostQuitMessage(exit_code);
    }
}

void App::Impl::stop_with(const std::string& why) {
    if (!failure)
        failure = why;
    request_exit(1);
}

void App::Impl::window_destroyed() {
    // With no window left there is nothing to show or to bring back: the program is done.
    const bool any_left = std::any_of(windows.begin(), windows.end(),
                                      [](const auto& window) { return !window->destroyed; });
    if (!any_left) {
        request_exit(0);
    }
}

Window* App::window(const std::string& label) {
    for (const auto& window : impl_->windows) {
        if (window->name == label && !window->destroyed) {
            return &window->facade;
        }
    }
    return nullptr;
}

std::optional<std::filesystem::path> App::app_data_dir() const {
    return platform::app_data_dir_of(impl_->config.identifier);
}

std::string App::content_origin() const {
    return content_origin_for(impl_->config.content_scheme);
}

const AppConfig& App::config() const {
    return impl_->config;
}

Expected<void> App::create_tray(TrayConfig tray) {
    if (!UiQueue::instance().on_ui_thread()) {
        return fail("the tray is created on the UI thread");
    }
    if (impl_->tray) {
        return fail("the application has its tray icon already");
    }
    auto created = win32::Tray::create(*this, std::move(tray));
    if (!created) {
        return fail(created.error());
    }
    impl_->tray = std::move(*created);
    return {};
}

bool App::has_tray_host() const {
    return impl_->tray && impl_->tray->has_host();
}

void App::exit(int code) {
    impl_->request_exit(code);
}

void App::post(std::function<void()> work) {
    UiQueue::instance().post(std::move(work));
}

void App::put_state(std::type_index type, std::shared_ptr<void> value) {
    impl_->state.put(type, std::move(value));
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
    return impl_->state.get(type);
}

// --- free functions -------------------------------------------------------------------------

std::uint64_t page_string_limit() {
    // Chromium's longest string: (2^29 - 24) characters, V8's String::kMaxLength.
    return 536870888;
}

std::string content_origin_for(const std::string& content_scheme) {
    // WebView2 hands the program only http(s) requests, so its content has an https origin of
    // its own: a name under .localhost, which never leaves the machine.
    return "https://" + content_scheme + ".localhost";
}

void show_startup_failure(const std::string& title, const std::string& message) {
    // Started with an error stream of the starter's choosing (a console's, a file, a pipe): the
    // message is there already. Asked of the start-up record rather than of the handle, whose
    // type Wine does not always report.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    if ((startup.dwFlags & STARTF_USESTDHANDLES) != 0 && startup.hStdError != nullptr &&
        startup.hStdError != INVALID_HANDLE_VALUE) {
        return;
    }
    // Started from a console window, whose user reads what we wrote there.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        FreeConsole();
        return;
    }
    const std::wstring caption = wide_of(title);
    const std::wstring text = wide_of(message);
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// --- Builder --------------------------------------------------------------------------------

Expected<int> Builder::run(AppConfig config) {
    if (config.content_scheme.empty()) {
        return fail("no content scheme configured");
    }
    // Before any window: the task bar groups the windows under this id, which the installer
    // gives the Start-menu shortcut too. Without it they would still open, apart from it.
    const std::wstring app_id = wide_of(config.identifier);
    if (const HRESULT set = SetCurrentProcessExplicitAppUserModelID(app_id.c_str()); FAILED(set)) {
        std::fprintf(stderr, "cannot set the taskbar identity: %s\n",
                     platform::win32::error_text(static_cast<DWORD>(set)).c_str());
    }
    ComApartment com;
    if (FAILED(com.result())) {
        return fail("COM cannot start: " +
                    platform::win32::error_text(static_cast<DWORD>(com.result())));
    }
    auto folder = program_dir();
    if (!folder) {
        return fail(folder.error());
    }
    // Seen by an installer of this folder until the end of run(), which waits for it to go
    // before it writes over the program (running_mark.hpp). Without it an update still waits,
    // for the program's files to be free, but cannot ask the program to end.
    auto mark = win32::RunningMark::create(config.identifier, *folder);
    if (!mark) {
        std::fprintf(stderr, "%s\n", mark.error().c_str());
    }
    // The web view keeps its browsing profile beside the program's own data, as on Linux.
    const auto data_dir = platform::app_data_dir_of(config.identifier);
    const std::filesystem::path profile = data_dir ? *data_dir / "webview" : *folder / "webview";
    // Declared before the application: the views' objects live in the loader, which goes last.
    auto environment = win32::create_webview2_environment(*folder, profile);
    if (!environment) {
        return fail(environment.error());
    }

    if (auto opened = UiQueue::instance().open(GetCurrentThreadId()); !opened) {
        return fail(opened.error());
    }
    struct QueueCloser {
        ~QueueCloser() { UiQueue::instance().close(); }
    } queue_closer;
    if (auto registered = register_window_class(); !registered) {
        return fail(registered.error());
    }

    App::Impl app(std::move(config), impl_->handler);
    app.builtins = collect_builtins(impl_->facilities);
    app.program_folder = *folder;
    app.profile = profile;
    // An installer's request to end is the tray's Quit. Declared after the application, so it
    // goes before it.
    win32::QuitRequests quit_requests;
    if (mark) {
        auto requests = mark->on_quit_request([&app] { app.request_exit(0); });
        if (requests) {
            quit_requests = std::move(*requests);
        } else {
            std::fprintf(stderr, "%s\n", requests.error().c_str());
        }
    }
    for (const auto& window : app.config.windows) {
        if (auto created = create_window(app, environment->get(), window, impl_->facilities);
            !created) {
            return fail(created.error());
        }
    }
    if (auto started = start_program(app.facade, impl_->facilities, impl_->setup); !started) {
        return fail(started.error());
    }
    if (!app.exit_requested) {
        app.looping = true;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        app.looping = false;
    }
    app.tearing_down = true;
    UiQueue::instance().close();
    app.tray.reset();
    app.windows.clear();
    if (app.failure) {
        return fail(*app.failure);
    }
    return app.exit_code;
}

}  // namespace quorvane::shell
