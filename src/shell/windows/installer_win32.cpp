// Starting a verified update package on Windows: an NSIS installer, run with the switches of the
// install mode. Through the shell rather than CreateProcessW, so that an installer whose
// manifest asks for administrator rights gets its elevation prompt instead of failing.
#include "platform/windows/win32.hpp"

#include <shellapi.h>

#include <optional>
#include <string>

#include "shell/installer.hpp"
#include "shell/windows/com_for_call.hpp"

namespace quorvane::shell {
namespace {

const std::string START_FAILED = "Failed to start the update installer: ";

// NSIS reads /P as "progress only, ask nothing" and /S as "silent"; with none it shows its pages.
std::optional<std::wstring> switches_of(std::string_view mode) {
    if (mode == "passive")
        return L"/P";
    if (mode == "quiet")
        return L"/S";
    if (mode == "basicUi")
        return L"";
    return std::nullopt;
}

}  // namespace

Expected<void> run_update_package(const std::filesystem::path& package,
                                  std::string_view install_mode) {
    const auto switches = switches_of(install_mode);
    if (!switches) {
        return fail(START_FAILED + "unknown install mode \"" + std::string(install_mode) + "\"");
    }
    const std::wstring file = package.wstring();
    const std::wstring folder = package.parent_path().wstring();
    win32::ComForCall com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error dialogs of the shell's own (the page gets the error), the process handle to close,
    // and the start finished before the call returns, as this thread may end right after.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    // The shell quotes the file itself when it builds the command line; the switches need none.
    info.lpFile = file.c_str();
    info.lpParameters = switches->empty() ? nullptr : switches->c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        return fail(START_FAILED + platform::win32::last_error_text());
    }
    // The installer goes on by itself; we do not wait for it.
    platform::win32::UniqueHandle process(info.hProcess);
    return {};
}

bool update_ends_program() {
    return true;
}

}  // namespace quorvane::shell
