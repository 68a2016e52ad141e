// Handing things to the desktop on Windows: the shell's default handler of an address or a file
// type (ShellExecuteW), Explorer for showing a file.
#include "platform/windows/win32.hpp"

#include <shellapi.h>

#include "shell/desktop.hpp"
#include "shell/windows/com_for_call.hpp"
#include "support/text.hpp"

namespace quorvane::shell {
namespace {

using platform::win32::wide_of;
using win32::ComForCall;

Expected<void> shell_execute(const std::wstring& file, const wchar_t* parameters,
                             const std::string& what) {
    ComForCall com;
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), parameters, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are errors (the call's old convention); GetLastError holds the detail.
    if (result <= 32) {
        return fail("Failed to open " + what + ": " + platform::win32::last_error_text());
    }
    return {};
}

}  // namespace

Expected<void> open_with_default_handler(const std::string& uri) {
    return shell_execute(wide_of(uri), nullptr, uri);
}

Expected<void> open_path_with_default_handler(const std::filesystem::path& path) {
    return shell_execute(path.wstring(), nullptr, path_text(path));
}

Expected<void> reveal_in_file_manager(const std::filesystem::path& path) {
    const std::wstring parameters = L"/select,\"" + path.wstring() + L"\"";
    return shell_execute(L"explorer.exe", parameters.c_str(), path_text(path));
}

}  // namespace quorvane::shell
