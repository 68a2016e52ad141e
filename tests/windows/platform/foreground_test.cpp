// The foreground window check against Wine's (or Windows') real window manager, with windows
// of processes of our own whose executables carry the names under test.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/windows/win32.hpp"
#include "win_fixture.hpp"
#include "window_focus.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace wintest;

// The fraction is absent or has exactly 3, 6 or 9 digits, and the offset must be spelled +00:00,
// so a time ending in Z does not match. The tests use regex_match, which has to cover the whole
// string.
const std::regex RFC3339_UTC(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// A window of the program at `program` that has become the foreground window.
ShownWindow focused(const fs::path& program, const std::vector<std::string>& args) {
    // The checks here are EXPECTs because ASSERT returns without a value, which this function
    // cannot do. A caller therefore gets its ShownWindow back even after a failure.
    ShownWindow shown = show_window(program, args);
    EXPECT_TRUE(shown.child) << "the window program did not come up";
    // The program prints its handle right after asking for the foreground, and the window manager
    // may grant that later, so the state is polled rather than read once.
    EXPECT_TRUE(wait_until([&] {
        return reinterpret_cast<std::uintptr_t>(GetForegroundWindow()) == shown.window;
    })) << "its window did not become the foreground window";
    return shown;
}

TEST(ForegroundWindow, ExecutableFileNameDecidesTheGame) {
    struct Row {
        std::string folder;
        std::string exe;
        // Empty for a program that is not a game; has_value() doubles as the expected
        // is_game_focused.
        std::optional<std::string> label;
    };
    // The whole file name is compared and case does not matter: CS2.EXE gets the label, while
    // cs2.exe.bak and cs2_launcher.exe, which only begin alike, get none.
    const Row rows[] = {
        {"", "VALORANT.exe", "Valorant"},
        {"", "CS2.EXE", "Counter-Strike 2"},
        {"", "cs2.exe.bak", std::nullopt},
        {"", "cs2_launcher.exe", std::nullopt},
        // The path arrives in UTF-16 from the system, folders and all.
        {"Spiele \xC3\x9C\xF0\x9F\x8E\xAE", "\xC3\x84rger.exe", std::nullopt},
        {"Spiele \xC3\x9C\xF0\x9F\x8E\xAE", "cs2.exe", "Counter-Strike 2"},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.exe);
        // An empty folder name leads back to the temp folder itself, which create_directories
        // accepts although it exists.
        const fs::path folder = dir.path() / path_from_utf8(row.folder);
        fs::create_directories(folder);
        // Held to the end of the iteration: destroying it ends the child, and its window with it,
        // before the next row starts.
        const auto window =
            focused(window_program_named(folder, row.exe), {"--title", "Playing " + row.exe});
        const auto result = check_foreground_window();
        EXPECT_EQ(result.window_title, "Playing " + row.exe);
        EXPECT_EQ(result.exe_name, row.exe);
        EXPECT_EQ(result.is_game_focused, row.label.has_value());
        EXPECT_EQ(result.game_label, row.label);
        EXPECT_TRUE(std::regex_match(result.checked_at, RFC3339_UTC)) << result.checked_at;
    }
}

TEST(ForegroundWindow, TitleIsConvertedAndCutTo511Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    const std::string replacement = "\xEF\xBF\xBD";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string title;
    };
    // The limit counts UTF-16 units: 509 letters and an emoji make 511 and fit, while after 510
    // letters only the first half of the pair is left and turns into U+FFFD.
    const Row rows[] = {
        {"600 characters", {"--title", std::string(600, 'x')}, std::string(511, 'x')},
        {"pair fits",
         {"--title", std::string(509, 'a') + emoji + "zz"},
         std::string(509, 'a') + emoji},
        {"pair split at the end",
         {"--title", std::string(510, 'a') + emoji},
         std::string(510, 'a') + replacement},
        {"Unicode",
         {"--title", "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0 \xE2\x80\x94 1 " + emoji},
         "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0 \xE2\x80\x94 1 " + emoji},
        {"unpaired surrogates",
         {"--title-units", "41,D800,42,DC00"},
         "A" + replacement + "B" + replacement},
        {"no title", {}, ""},
    };
    TempDir dir;
    const fs::path program = window_program_named(dir.path(), "titles.exe");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto window = focused(program, row.args);
        const auto result = check_foreground_window();
        EXPECT_EQ(result.window_title, row.title);
        // Whatever happens to the title, the owner is still found.
        EXPECT_EQ(result.exe_name, "titles.exe");
    }
}

// Once the last window is gone nothing has the focus, as on a locked workstation.
TEST(ForegroundWindow, NoForegroundWindowLeavesEverythingEmpty) {
    TempDir dir;
    {
        const auto window = focused(window_program_named(dir.path(), "VALORANT.exe"), {});
        EXPECT_TRUE(check_foreground_window().is_game_focused);
        // Closing stdin makes the program leave its message loop; 0 says that it returned from
        // main by itself.
        ASSERT_EQ(window.child->finish(), 0);
    }
    // The system may take a moment to clear the foreground window after the process is gone.
    ASSERT_TRUE(wait_until([] { return GetForegroundWindow() == nullptr; }))
        << "something still has the focus";
    const auto result = check_foreground_window();
    EXPECT_EQ(result.window_title, "");
    EXPECT_EQ(result.exe_name, "");
    EXPECT_FALSE(result.is_game_focused);
    EXPECT_FALSE(result.game_label.has_value());
    EXPECT_TRUE(std::regex_match(result.checked_at, RFC3339_UTC)) << result.checked_at;
}

TEST(ForegroundWindow, ChecksFromManyThreadsAgreeAndLeaveNoHandleOpen) {
    TempDir dir;
    const auto window =
        focused(window_program_named(dir.path(), "VALORANT.exe"), {"--title", "steady"});
    // One check goes ahead of the baseline, so handles that a first call opens and keeps are not
    // counted as leaks.
    check_foreground_window();
    const std::uintptr_t handles_before = handle_high_water();

    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto result = check_foreground_window();
                // The threads only count matches, and the assertions run on the main thread after
                // the join: 4 threads times 50 checks make 200.
                if (result.window_title == "steady" && result.exe_name == "VALORANT.exe" &&
                    result.is_game_focused)
                    ++right;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(right.load(), 200);
    // One handle lost per check would raise the mark by 200 * 4 = 800, far past the slack of 64.
    EXPECT_LT(handle_high_water(), handles_before + HANDLE_SLACK);
}

}  // namespace
}  // namespace quorvane
