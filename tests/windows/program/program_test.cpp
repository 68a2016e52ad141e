// quorvane.exe as Windows sees it: the manifest through the activation-context API that reads
// it at start, the version information and icon Explorer shows, and a start without WebView2,
// which must stop at once with a message saying what to install.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "config/identity.hpp"
#include "icons/program_icon.hpp"
#include "platform/windows/win32.hpp"
#include "support/text.hpp"
#include "win_fixture.hpp"

// After windows.h (through win32.hpp).
#include <tlhelp32.h>
#include <winver.h>

namespace {

namespace fs = std::filesystem;
using quorvane::platform::win32::UniqueHandle;
using quorvane::platform::win32::utf8_of;
using quorvane::wintest::built;
using quorvane::wintest::TempDir;

fs::path program() {
    return built(QUORVANE_PROGRAM);
}

// --- resources ------------------------------------------------------------------------------

struct ActCtxRelease {
    void operator()(HANDLE context) const { ReleaseActCtx(context); }
};

std::wstring manifest_setting(HANDLE context, const wchar_t* name_space, const wchar_t* name) {
    wchar_t value[256] = L"";
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, context, name_space, name, value, std::size(value), &written))
        return L"(unset)";
    return value;
}

TEST(ProgramResources, ManifestIsAcceptedAndAsksForPerMonitorDpiAndUtf8) {
    // The loader refuses a program whose manifest it cannot parse ("side-by-side configuration
    // is incorrect"); building an activation context from it is that same parse.
    const std::wstring source = program().wstring();
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = source.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE raw = CreateActCtxW(&request);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE)
        << "manifest rejected: " << quorvane::platform::win32::last_error_text();
    std::unique_ptr<void, ActCtxRelease> context(raw);

    constexpr const wchar_t* SMI_2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
    constexpr const wchar_t* SMI_2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
    EXPECT_EQ(manifest_setting(raw, SMI_2016, L"dpiAwareness"), L"PerMonitorV2, PerMonitor");
    EXPECT_EQ(manifest_setting(raw, SMI_2005, L"dpiAware"), L"true/pm");

    // The settings Wine's parser does not keep are checked on the resource text itself.
    HMODULE image = LoadLibraryExW(source.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const std::string manifest(static_cast<const char*>(LockResource(LoadResource(image, found))),
                               SizeofResource(image, found));
    FreeLibrary(image);
    EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/"
                            "WindowsSettings\">UTF-8</activeCodePage>"),
              std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos);
}

std::string version_string(const std::vector<char>& block, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0)
        return "(none)";
    return utf8_of(static_cast<const wchar_t*>(value), length - 1);  // less the terminator
}

TEST(ProgramResources, VersionInformationMatchesTheCompiledInIdentity) {
    const std::wstring path = program().wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << quorvane::platform::win32::last_error_text();
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_length = 0;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_length));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, quorvane::config::VERSION);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    EXPECT_EQ(version_string(block, L"ProductVersion"), quorvane::config::VERSION);
    EXPECT_EQ(version_string(block, L"FileVersion"), quorvane::config::VERSION);
    EXPECT_EQ(version_string(block, L"ProductName"), quorvane::config::PRODUCT_NAME);
    EXPECT_EQ(version_string(block, L"OriginalFilename"), "quorvane.exe");
}

// The icon group lists the images of icons/icon.ico: same count, sizes and depths, in order.
TEST(ProgramResources, IconGroupCarriesEveryImageOfTheIconFile) {
#pragma pack(push, 2)
    struct FileEntry {  // ICONDIRENTRY of an .ico file
        BYTE width, height, colors, reserved;
        WORD planes, bit_count;
        DWORD bytes, offset;
    };
    struct GroupEntry {  // GRPICONDIRENTRY of an RT_GROUP_ICON resource
        BYTE width, height, colors, reserved;
        WORD planes, bit_count;
        DWORD bytes;
        WORD id;
    };
#pragma pack(pop)
    const auto* file = quorvane::icons::PROGRAM_ICON;
    WORD file_count = 0;
    std::memcpy(&file_count, file + 4, sizeof file_count);
    ASSERT_GT(file_count, 0);

    const std::wstring source = program().wstring();
    HMODULE image = LoadLibraryExW(source.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(found, nullptr) << "no icon group 1";
    const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(image, found)));
    WORD group_count = 0;
    std::memcpy(&group_count, group + 4, sizeof group_count);
    ASSERT_EQ(group_count, file_count);
    for (WORD i = 0; i < file_count; ++i) {
        FileEntry from_file;
        GroupEntry in_group;
        std::memcpy(&from_file, file + 6 + i * sizeof(FileEntry), sizeof from_file);
        std::memcpy(&in_group, group + 6 + i * sizeof(GroupEntry), sizeof in_group);
        EXPECT_EQ(in_group.width, from_file.width) << "image " << i;
        EXPECT_EQ(in_group.height, from_file.height) << "image " << i;
        EXPECT_EQ(in_group.bit_count, from_file.bit_count) << "image " << i;
        EXPECT_EQ(in_group.bytes, from_file.bytes) << "image " << i;
        EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(in_group.id), RT_ICON), nullptr)
            << "image " << i << " has no icon resource";
    }
    FreeLibrary(image);
}

// --- start-up without WebView2 ----------------------------------------------------------------

struct Finished {
    DWORD exit_code = STILL_ACTIVE;
    std::string err;
};

// Starts `exe` with its stderr on a pipe of ours and waits up to `limit` for it to exit; a
// program still running then is ended and reported as STILL_ACTIVE.
Finished run_program(const fs::path& exe, std::chrono::seconds limit) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inherit, 0))
        return {};
    UniqueHandle read_end(read_raw);
    UniqueHandle write_end(write_raw);
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write_end.get();
    startup.hStdError = write_end.get();
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    PROCESS_INFORMATION info{};
    const std::wstring folder = exe.parent_path().wstring();
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        folder.c_str(), &startup, &info)) {
        ADD_FAILURE() << "cannot start " << quorvane::path_text(exe) << ": "
                      << quorvane::platform::win32::last_error_text();
        return {};
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    write_end.reset();  // the child holds the only write end now: its exit ends the pipe

    // Read without blocking: a Wine process the program starts (the desktop, when none runs)
    // inherits the pipe and keeps it open long after the program has gone.
    Finished run;
    const auto drain = [&] {
        DWORD waiting = 0;
        while (PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &waiting, nullptr) &&
               waiting > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(read_end.get(), buffer, std::min<DWORD>(waiting, sizeof buffer), &got,
                          nullptr) ||
                got == 0)
                return;
            run.err.append(buffer, got);
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (WaitForSingleObject(process.get(), 50) == WAIT_TIMEOUT) {
        drain();
        if (std::chrono::steady_clock::now() >= deadline) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
            return run;
        }
    }
    drain();
    GetExitCodeProcess(process.get(), &run.exit_code);
    return run;
}

// Processes whose image lies in `folder`.
std::vector<std::string> processes_in(const fs::path& folder) {
    std::vector<std::string> found;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        UniqueHandle process(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        wchar_t image[MAX_PATH] = L"";
        DWORD length = MAX_PATH;
        if (process && QueryFullProcessImageNameW(process.get(), 0, image, &length) &&
            fs::path(std::wstring(image, length)).parent_path() == folder) {
            found.push_back(utf8_of(image, length));
        }
    }
    return found;
}

struct StartCase {
    const char* name;
    const char* loader;  // built fake loader to put beside the program, or nullptr for none
    std::vector<std::string> says;
    const wchar_t* hresult = nullptr;  // what the fake loader answers instead of "no runtime"
};

TEST(ProgramStart, WithoutWebView2ExitsAt101NamingWhatToInstall) {
    const std::string runtime_page = "https://developer.microsoft.com/microsoft-edge/webview2/";
    const StartCase cases[] = {
        {"no loader", nullptr, {"WebView2 loader is missing", "WebView2Loader.dll", runtime_page}},
        {"loader without its entry point",
         QUORVANE_FAKE_LOADER_NO_EXPORT,
         {"WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions", "Reinstall"}},
        {"no runtime, from the call",
         QUORVANE_FAKE_LOADER_NO_RUNTIME,
         {"WebView2 Runtime is not installed", "0x80070002", runtime_page}},
        {"no runtime, through the handler",
         QUORVANE_FAKE_LOADER_HANDLER_NO_RUNTIME,
         {"WebView2 Runtime is not installed", "0x80070002", runtime_page}},
        {"the vendor's own loader, with no runtime installed",
         QUORVANE_WEBVIEW2_LOADER,
         {"WebView2 Runtime is not installed", runtime_page}},
        {"profile folder in use with other options",
         QUORVANE_FAKE_LOADER_NO_RUNTIME,
         {"profile folder", "is in use by another process", "other options"},
         L"0x8007139F"},
        {"profile folder that cannot be created",
         QUORVANE_FAKE_LOADER_HANDLER_NO_RUNTIME,
         {"profile folder", "cannot be created", "0x80070005"},
         L"0x80070005"},
        {"profile folder on a full disk",
         QUORVANE_FAKE_LOADER_NO_RUNTIME,
         {"profile folder", "cannot be created", "disk has room"},
         L"0x80070070"},
        {"anything else",
         QUORVANE_FAKE_LOADER_HANDLER_NO_RUNTIME,
         {"WebView2 Runtime cannot start", "HRESULT 0x80004005"},
         L"0x80004005"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path exe = dir.path() / "quorvane.exe";
        fs::copy_file(program(), exe);
        if (row.loader != nullptr)
            fs::copy_file(built(row.loader), dir.path() / "WebView2Loader.dll");
        SetEnvironmentVariableW(L"QUORVANE_FAKE_LOADER_HRESULT", row.hresult);

        const auto started = std::chrono::steady_clock::now();
        const Finished run = run_program(exe, std::chrono::seconds(30));
        SetEnvironmentVariableW(L"QUORVANE_FAKE_LOADER_HRESULT", nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.exit_code, 101u) << "stderr: " << run.err << " after "
                                       << std::chrono::duration<double>(took).count() << " s";
        EXPECT_NE(run.err.find("error while running Quorvane desktop app: "), std::string::npos)
            << run.err;
        for (const auto& text : row.says)
            EXPECT_NE(run.err.find(text), std::string::npos) << "missing: " << text << "\n"
                                                             << run.err;
        EXPECT_EQ(processes_in(dir.path()), std::vector<std::string>{});
        // Nothing of ours is left in the folder either, such as a browsing profile.
        std::vector<std::string> files;
        for (const auto& item : fs::directory_iterator(dir.path()))
            files.push_back(item.path().filename().string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected{"quorvane.exe"};
        if (row.loader != nullptr)
            expected.insert(expected.begin(), "WebView2Loader.dll");
        EXPECT_EQ(files, expected);
    }
}

// Started from Explorer, a program of the GUI subsystem has nowhere to write that anyone reads:
// the failure must come up in a message box, and the program ends once it is dismissed.
TEST(ProgramStart, WithoutAConsoleTheFailureIsShownInAMessageBox) {
    TempDir dir;
    const fs::path exe = dir.path() / "quorvane.exe";
    fs::copy_file(program(), exe);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const fs::path launcher = built(QUORVANE_DETACHED_LAUNCHER);
    std::wstring command = L"\"" + launcher.wstring() + L"\" \"" + exe.wstring() + L"\"";
    ASSERT_TRUE(CreateProcessW(launcher.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &info))
        << quorvane::platform::win32::last_error_text();
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);

    HWND box = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (box == nullptr && std::chrono::steady_clock::now() < deadline &&
           WaitForSingleObject(process.get(), 100) == WAIT_TIMEOUT) {
        box = FindWindowW(L"#32770", L"Quorvane");
    }
    ASSERT_NE(box, nullptr) << "no message box came up";
    std::string text;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM found) -> BOOL {
            wchar_t buffer[2048] = L"";
            const int length = GetWindowTextW(child, buffer, 2048);
            reinterpret_cast<std::string*>(found)->append(utf8_of(buffer, length)).append("\n");
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    EXPECT_NE(text.find("error while running Quorvane desktop app: "), std::string::npos) << text;
    EXPECT_NE(text.find("WebView2Loader.dll"), std::string::npos) << text;

    // The program waits for the player, then ends as without the box.
    EXPECT_EQ(WaitForSingleObject(process.get(), 500), static_cast<DWORD>(WAIT_TIMEOUT));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(process.get(), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 101u);
}

}  // namespace
