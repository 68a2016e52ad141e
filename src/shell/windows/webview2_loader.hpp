// The WebView2 loader: WebView2Loader.dll, shipped beside the program and loaded at run time so
// the build needs nothing of the WebView2 SDK. Creating the environment is the first thing that
// tells whether the WebView2 Runtime is installed.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/windows/win32.hpp"
#include "support/expected.hpp"

struct ICoreWebView2Environment;

namespace quorvane::shell::win32 {

constexpr const wchar_t* WEBVIEW2_LOADER_NAME = L"WebView2Loader.dll";

// A created WebView2 environment (and the loader that made it), released when the owner goes.
class WebView2Environment {
  public:
    struct Impl;
    explicit WebView2Environment(std::unique_ptr<Impl> impl);
    ~WebView2Environment();
    WebView2Environment(WebView2Environment&&) noexcept;
    WebView2Environment& operator=(WebView2Environment&&) noexcept;

    // The runtime's environment; valid while this object lives.
    ICoreWebView2Environment* get() const;

  private:
    std::unique_ptr<Impl> impl_;
};

// Loads the loader from `program_dir` and creates an environment with its browsing profile in
// `user_data_dir`, pumping this thread's messages until the runtime answers. The error names
// what is missing (the loader, or the runtime) and what to install. Call on the UI thread, with
// COM initialised as a single-threaded apartment.
// What the user is told when the runtime answers `code` to making an environment or a view: no
// runtime, a profile folder in use with other options, a profile folder that cannot be created,
// or anything else with its HRESULT.
std::string webview2_failure_text(HRESULT code, const std::filesystem::path& user_data_dir);

Expected<WebView2Environment> create_webview2_environment(
    const std::filesystem::path& program_dir, const std::filesystem::path& user_data_dir);

}  // namespace quorvane::shell::win32
