// The Win32 backend of the shell, as far as this build goes: it starts COM and WebView2 and
// fails start-up with a clear message when the WebView2 loader or runtime is missing. Hosting
// the web view (window, controller, script bridge) and the tray come with the Windows shell;
// until then a start that finds WebView2 stops with an error instead of showing a blank window.
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/windows/known_folders.hpp"
#include "platform/windows/win32.hpp"

#include <objbase.h>
#include "shell/builtins.hpp"
#include "shell/shell.hpp"
#include "shell/win32/webview2_loader.hpp"

namespace quorvane::shell {

namespace {

constexpr const char* CONTENT_HOST = "localhost";
constexpr const char* NO_WINDOW_HOST = "this build has no window host for the web view yet";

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

// The folder of the running executable, where its WebView2 loader is shipped.
Expected<std::filesystem::path> program_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return fail("cannot name the program's folder: " + platform::win32::last_error_text());
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

struct Window::Impl {
    std::string label;
};

struct App::Impl {
    AppConfig config;
    mutable std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state;
};

struct Builder::Impl {
    std::vector<Facility> facilities;
    SetupStep setup;
    CommandHandler handler;
};

// --- Window: no window exists in this build; these answer as for a closed one -------------

const std::string& Window::label() const {
    return impl_->label;
}
Expected<void> Window::navigate(const std::string&) {
    return fail(NO_WINDOW_HOST);
}
Expected<void> Window::show() {
    return fail(NO_WINDOW_HOST);
}
Expected<void> Window::hide() {
    return fail(NO_WINDOW_HOST);
}
Expected<void> Window::set_focus() {
    return fail(NO_WINDOW_HOST);
}
Expected<bool> Window::is_visible() const {
    return fail(NO_WINDOW_HOST);
}
Expected<void> Window::minimize() {
    return fail(NO_WINDOW_HOST);
}
void Window::on_event(WindowEventHandler) {}

// --- App ------------------------------------------------------------------------------------

Window* App::window(const std::string&) {
    return nullptr;
}

std::optional<std::filesystem::path> App::app_data_dir() const {
    return platform::app_data_dir_of(impl_->config.identifier);
}

std::string App::content_origin() const {
    return impl_->config.content_scheme + "://" + CONTENT_HOST;
}

const AppConfig& App::config() const {
    return impl_->config;
}

Expected<void> App::create_tray(TrayConfig) {
    return fail(NO_WINDOW_HOST);
}

bool App::has_tray_host() const {
    return false;
}

// No event loop runs in this build (start-up stops before it), so there is nothing to end and
// nothing to post to.
void App::exit(int) {}
void App::post(std::function<void()>) {}

void App::put_state(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->state.emplace(type, std::move(value));
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
    std::lock_guard lock(impl_->state_mutex);
    auto found = impl_->state.find(type);
    return found == impl_->state.end() ? nullptr : found->second;
}

// --- Builder --------------------------------------------------------------------------------

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;

Builder& Builder::register_facility(Facility facility) {
    impl_->facilities.push_back(std::move(facility));
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    impl_->setup = std::move(step);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    impl_->handler = std::move(handler);
    return *this;
}

Expected<int> Builder::run(AppConfig config) {
    if (config.content_scheme.empty()) {
        return fail("no content scheme configured");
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
    App::Impl app{std::move(config), {}, {}};
    App facade(&app);
    // The web view keeps its browsing profile beside the program's own data, as on Linux.
    const auto data_dir = facade.app_data_dir();
    const std::filesystem::path profile = data_dir ? *data_dir / "webview" : *folder / "webview";
    auto environment = win32::create_webview2_environment(*folder, profile);
    if (!environment) {
        return fail(environment.error());
    }
    return fail(NO_WINDOW_HOST);
}

}  // namespace quorvane::shell
