// The mark a running program leaves for an installer of its folder: the names the installer
// builds from the folder (packaging/windows/installer.nsi mirrors folder_key), the mutex for
// as long as the mark lives, and the quit request reaching the program's callback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/windows/win32.hpp"
#include "shell/windows/running_mark.hpp"
#include "win_fixture.hpp"

namespace {

using quorvane::platform::win32::UniqueHandle;
using quorvane::shell::win32::folder_key;
using quorvane::shell::win32::quit_event_name;
using quorvane::shell::win32::running_mutex_name;
using quorvane::shell::win32::RunningMark;
using quorvane::wintest::TempDir;
using quorvane::wintest::wait_until;

constexpr const char* IDENTIFIER = "com.quorvane.test";

TEST(FolderKey, IsTheFolderInLowerCaseWithSlashesAndNoTrailingOne) {
    struct Row {
        const wchar_t* folder;
        const wchar_t* key;
    };
    const Row rows[] = {
        {L"C:\\Users\\Ann\\AppData\\Local\\Programs\\Quorvane",
         L"c:/users/ann/appdata/local/programs/quorvane"},
        {L"D:\\Games\\QUORVANE\\", L"d:/games/quorvane"},
        {L"C:\\Spiele\\Ärger\\Quorvane", L"c:/spiele/ärger/quorvane"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(folder_key(row.folder), row.key) << std::filesystem::path(row.folder);
    }
}

TEST(FolderKey, KeepsTheLast200CharactersOfALongFolder) {
    const std::wstring tail(200, L'b');
    const std::wstring folder = L"C:\\" + std::wstring(100, L'A') + L"\\" + tail;
    EXPECT_EQ(folder_key(folder), tail);
}

TEST(FolderKey, NamesAnExistingFolderByItsLongForm) {
    TempDir dir;
    const std::filesystem::path folder = dir.path() / "Quorvane Program Folder";
    std::filesystem::create_directory(folder);
    wchar_t short_form[MAX_PATH] = {};
    const DWORD length = GetShortPathNameW(folder.c_str(), short_form, MAX_PATH);
    ASSERT_GT(length, 0u) << quorvane::platform::win32::last_error_text();
    ASSERT_NE(std::wstring(short_form, length), folder.wstring()) << "no short form to test with";
    EXPECT_EQ(folder_key(short_form), folder_key(folder));
}

TEST(RunningMark, IsThereWhileItLivesAndHandsOnTheQuitRequest) {
    TempDir dir;
    const std::wstring mutex_name = running_mutex_name(IDENTIFIER, dir.path());
    EXPECT_EQ(mutex_name, L"Local\\com.quorvane.test.running:" + folder_key(dir.path()));
    auto open_mark = [&] {
        return UniqueHandle(OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str()));
    };
    ASSERT_FALSE(open_mark());
    {
        auto mark = RunningMark::create(IDENTIFIER, dir.path());
        ASSERT_TRUE(mark) << mark.error();
        EXPECT_TRUE(open_mark());

        std::atomic<int> requests{0};
        auto listening = mark->on_quit_request([&requests] { ++requests; });
        ASSERT_TRUE(listening) << listening.error();
        // What the installer does: open the program's event by name and set it.
        const std::wstring event_name = quit_event_name(IDENTIFIER, dir.path());
        UniqueHandle quit(OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name.c_str()));
        ASSERT_TRUE(quit) << quorvane::platform::win32::last_error_text();
        ASSERT_TRUE(SetEvent(quit.get()));
        EXPECT_TRUE(wait_until([&] { return requests.load() > 0; }));
        // Once, though the event stays set until the installer resets it.
        *listening = quorvane::shell::win32::QuitRequests();
        EXPECT_EQ(requests.load(), 1);
    }
    EXPECT_FALSE(open_mark()) << "the mark outlived its owner";
}

}  // namespace
