#include "shell/windows/webview2_loader.hpp"

#include <cstdio>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/windows/win32.hpp"
#include "shell/windows/com_callback.hpp"
#include "shell/windows/webview2.hpp"

#include <objbase.h>

#include "support/text.hpp"

namespace quorvane::shell::win32 {

namespace {

using platform::win32::ComPtr;
using platform::win32::error_text;

using CreateEnvironmentWithOptions =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

constexpr const char* CREATE_ENVIRONMENT_EXPORT = "CreateCoreWebView2EnvironmentWithOptions";
constexpr const char* RUNTIME_DOWNLOAD = "https://developer.microsoft.com/microsoft-edge/webview2/";

// What the runtime answered, shared with the handler, which may outlive our wait.
struct Outcome {
    bool done = false;
    HRESULT code = E_PENDING;
    ComPtr<ICoreWebView2Environment> environment;
};

struct LibraryFree {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Library = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFree>;

std::string hresult_hex(HRESULT code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

}  // namespace

// The runtime's documented answers of CreateCoreWebView2EnvironmentWithOptions and
// CreateCoreWebView2Controller, each told apart for the person who has to mend it.
std::string webview2_failure_text(HRESULT code, const std::filesystem::path& user_data_dir) {
    const std::string reason = error_text(static_cast<DWORD>(code));
    if (code == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
        code == HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED)) {
        return "The Microsoft Edge WebView2 Runtime is not installed (" + reason +
               "). Install the Evergreen WebView2 Runtime from " + RUNTIME_DOWNLOAD +
               " and start the program again.";
    }
    const std::string folder = path_text(user_data_dir);
    if (code == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
        return "The web view's profile folder " + folder +
               " is in use by another process that opened it with other options. Close that "
               "process (or sign out of Windows and in again) and start the program again.";
    }
    if (code == E_ACCESSDENIED || code == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ||
        code == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) ||
        code == HRESULT_FROM_WIN32(ERROR_DISK_FULL) ||
        code == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL)) {
        return "The web view's profile folder " + folder + " cannot be created (" + reason +
               "). Check that the folder can be written and the disk has room, then start the "
               "program again.";
    }
    return "The Microsoft Edge WebView2 Runtime cannot start: " + reason + " (HRESULT " +
           hresult_hex(code) + "). Reinstalling the Evergreen WebView2 Runtime from " +
           RUNTIME_DOWNLOAD + " may help.";
}

struct WebView2Environment::Impl {
    // Declared first, released last: the environment's code lives in the loader's module.
    Library loader;
    ComPtr<ICoreWebView2Environment> environment;
};

WebView2Environment::WebView2Environment(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebView2Environment::~WebView2Environment() = default;
WebView2Environment::WebView2Environment(WebView2Environment&&) noexcept = default;
WebView2Environment& WebView2Environment::operator=(WebView2Environment&&) noexcept = default;

ICoreWebView2Environment* WebView2Environment::get() const {
    return impl_ ? impl_->environment.get() : nullptr;
}

Expected<WebView2Environment> create_webview2_environment(
    const std::filesystem::path& program_dir, const std::filesystem::path& user_data_dir) {
    const std::filesystem::path loader_path = program_dir / WEBVIEW2_LOADER_NAME;
    const std::string loader_text = path_text(loader_path);
    // A full path: the loader is never looked for in the search path, where another could hide.
    Library loader(LoadLibraryW(loader_path.c_str()));
    if (!loader) {
        return fail("The WebView2 loader is missing: cannot load " + loader_text + " (" +
                    platform::win32::last_error_text() +
                    "). Reinstall the program: WebView2Loader.dll belongs beside it. It also "
                    "needs the Microsoft Edge WebView2 Runtime (" +
                    RUNTIME_DOWNLOAD + ").");
    }
    auto create = reinterpret_cast<CreateEnvironmentWithOptions>(
        reinterpret_cast<void*>(GetProcAddress(loader.get(), CREATE_ENVIRONMENT_EXPORT)));
    if (create == nullptr) {
        return fail("The WebView2 loader " + loader_text + " is not usable: it has no " +
                    CREATE_ENVIRONMENT_EXPORT + ". Reinstall the program.");
    }

    auto outcome = std::make_shared<Outcome>();
    auto handler =
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                 ICoreWebView2Environment*>::make([outcome](HRESULT error_code,
                                                            ICoreWebView2Environment* environment) {
            outcome->done = true;
            outcome->code = error_code;
            if (SUCCEEDED(error_code) && environment != nullptr) {
                environment->AddRef();  // borrowed from the runtime; ours from here on
                *outcome->environment.put() = environment;
            }
            return S_OK;
        });
    const HRESULT started = create(nullptr, user_data_dir.c_str(), nullptr, handler.get());
    if (FAILED(started)) {
        return fail(webview2_failure_text(started, user_data_dir));
    }
    // The runtime answers through this thread's message loop.
    MSG message;
    while (!outcome->done) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return fail("The program was asked to quit while the WebView2 Runtime started");
        }
        if (got == -1) {
            return fail("Waiting for the WebView2 Runtime failed: " +
                        platform::win32::last_error_text());
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (FAILED(outcome->code) || !outcome->environment) {
        return fail(
            webview2_failure_text(FAILED(outcome->code) ? outcome->code : E_FAIL, user_data_dir));
    }
    auto impl = std::make_unique<WebView2Environment::Impl>();
    impl->loader = std::move(loader);
    impl->environment = std::move(outcome->environment);
    return WebView2Environment(std::move(impl));
}

}  // namespace quorvane::shell::win32
