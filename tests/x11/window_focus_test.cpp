// The foreground window check against a real Xvfb managed by openbox, with windows of
// processes of our own whose executables carry the names under test.
#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) collide with gtest names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/process_list.hpp"
#include "window_focus.hpp"
#include "x_server.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace xtest;

// One server with a window manager for the whole binary; DISPLAY names it.
class MainServer : public ::testing::Environment {
  public:
    void SetUp() override {
        server = XServer::start();
        display_env = std::make_unique<DisplayEnv>(server->display_name());
    }
    void TearDown() override {
        display_env.reset();
        server.reset();
    }
    static inline std::unique_ptr<XServer> server;
    static inline std::unique_ptr<DisplayEnv> display_env;
};
const auto* const main_server = ::testing::AddGlobalTestEnvironment(new MainServer);

const std::regex RFC3339_UTC(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

void expect_nothing_found(const ForegroundCheckResult& result) {
    EXPECT_EQ(result.window_title, "");
    EXPECT_EQ(result.exe_name, "");
    EXPECT_FALSE(result.is_game_focused);
    EXPECT_FALSE(result.game_label.has_value());
    EXPECT_TRUE(std::regex_match(result.checked_at, RFC3339_UTC)) << result.checked_at;
}

// A window of a process whose executable file is `exe`, made the active one.
struct FocusedWindow {
    std::unique_ptr<ClientWindow> client;
    FocusedWindow(Display* display, const fs::path& dir, const std::string& exe,
                  std::vector<std::string> args) {
        client = ClientWindow::open(window_client_named(QUORVANE_WINDOW_CLIENT, dir, exe),
                                    std::move(args));
        EXPECT_TRUE(activate(display, client->window()));
    }
};

// A Windows program run by a loader (Wine, Proton) is named after itself, not the loader, and
// the same as the process list names it, so focus and process log agree.
TEST(ForegroundWindow, ExecutableFileNameDecidesTheGame) {
    struct Row {
        const char* file;
        std::optional<std::string> windows_program;  // run as a loader runs it
        std::string exe_name;
        std::optional<std::string> label;
    };
    const Row rows[] = {
        {"VALORANT.exe", std::nullopt, "VALORANT.exe", "Valorant"},
        {"CS2.EXE", std::nullopt, "CS2.EXE", "Counter-Strike 2"},
        {"cs2.exe.bak", std::nullopt, "cs2.exe.bak", std::nullopt},
        {"cs2_launcher.exe", std::nullopt, "cs2_launcher.exe", std::nullopt},
        {"wine64-preloader",
         "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Counter-Strike Global "
         "Offensive\\game\\bin\\win64\\cs2.exe",
         "cs2.exe", "Counter-Strike 2"},
        {"wine64-preloader",
         "Z:\\home\\player\\Games\\VALORANT\\live\\ShooterGame\\Binaries\\Win64\\"
         "VALORANT-Win64-Shipping.exe",
         "VALORANT-Win64-Shipping.exe", std::nullopt},
        {"game-loader", "Z:\\home\\player\\Games\\Rainbow Six Siege\\RAINBOW6.EXE", "RAINBOW6.EXE",
         "Rainbow Six Siege"},
    };
    TempDir dir;
    auto display = open_display(MainServer::server->display_name());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.exe_name);
        std::vector<std::string> args{"--title", "Playing " + row.exe_name};
        if (row.windows_program)
            args.insert(args.begin(), {"--windows-program", *row.windows_program});
        FocusedWindow window(display.get(), dir.path(), row.file, args);
        const auto result = check_foreground_window();
        EXPECT_EQ(result.window_title, "Playing " + row.exe_name);
        EXPECT_EQ(result.exe_name, row.exe_name);
        EXPECT_EQ(result.is_game_focused, row.label.has_value());
        EXPECT_EQ(result.game_label, row.label);
        EXPECT_TRUE(std::regex_match(result.checked_at, RFC3339_UTC)) << result.checked_at;

        const auto processes = platform::list_processes();
        ASSERT_TRUE(processes);
        const auto owner =
            std::find_if(processes->begin(), processes->end(), [&](const auto& process) {
                return process.pid == static_cast<std::uint64_t>(window.client->pid());
            });
        ASSERT_NE(owner, processes->end());
        EXPECT_EQ(owner->image_name, result.exe_name);
    }
}

TEST(ForegroundWindow, TitleIsConvertedAndCutTo511Utf16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    const std::string replacement = "\xEF\xBF\xBD";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string title;
    };
    const Row rows[] = {
        {"600 characters", {"--title", std::string(600, 'x')}, std::string(511, 'x')},
        {"pair fits",
         {"--title", std::string(509, 'a') + emoji + "zz"},
         std::string(509, 'a') + emoji},
        {"pair split at the end",
         {"--title", std::string(510, 'a') + emoji},
         std::string(510, 'a') + replacement},
        {"UTF-8 text",
         {"--title", "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0 \xE2\x80\x94 1"},
         "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0 \xE2\x80\x94 1"},
        {"invalid UTF-8",
         {"--title",
          "bad\xFF"
          "end"},
         "bad" + replacement + "end"},
        {"Latin-1 WM_NAME only", {"--wm-name", "Caf\xE9"}, "Caf\xC3\xA9"},
        {"empty _NET_WM_NAME", {"--title", "", "--wm-name", "Fallback"}, "Fallback"},
        {"no title at all", {}, ""},
    };
    TempDir dir;
    auto display = open_display(MainServer::server->display_name());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FocusedWindow window(display.get(), dir.path(), "titles.bin", row.args);
        const auto result = check_foreground_window();
        EXPECT_EQ(result.window_title, row.title);
        // Whatever happens to the title, the owner is still found.
        EXPECT_EQ(result.exe_name, "titles.bin");
    }
}

// A switch to an empty desktop leaves nothing focused, as a locked workstation does.
TEST(ForegroundWindow, NoActiveWindowOrNoServerLeavesEverythingEmpty) {
    TempDir dir;
    auto display = open_display(MainServer::server->display_name());
    FocusedWindow game(display.get(), dir.path(), "VALORANT.exe", {"--title", "game"});
    ASSERT_TRUE(switch_desktop(display.get(), 1));
    ASSERT_TRUE(wait_for_active_window(display.get(), None));
    expect_nothing_found(check_foreground_window());
    ASSERT_TRUE(switch_desktop(display.get(), 0));

    DisplayEnv nowhere(":59999");
    expect_nothing_found(check_foreground_window());
}

TEST(ForegroundWindow, ServerNamesTheOwnerWhateverTheWindowClaims) {
    TempDir dir;
    auto display = open_display(MainServer::server->display_name());
    FocusedWindow game(display.get(), dir.path(), "VALORANT.exe", {"--title", "game"});
    FocusedWindow liar(display.get(), dir.path(), "overlay.bin",
                       {"--title", "overlay", "--pid", std::to_string(game.client->pid())});
    const auto result = check_foreground_window();
    EXPECT_EQ(result.window_title, "overlay");
    EXPECT_EQ(result.exe_name, "overlay.bin");
    EXPECT_FALSE(result.is_game_focused);
}

// Over TCP the server knows no process id, so the window's own claim is all there is; it is
// believed only for this machine and only for a process that exists.
TEST(ForegroundWindow, ClaimedPidServesOnlyWhenTheServerCannotTell) {
    XServerOptions tcp;
    tcp.listen_tcp = true;
    auto tcp_server = XServer::start(tcp);
    const std::string over_tcp = "127.0.0.1:" + std::to_string(tcp_server->number());
    DisplayEnv use(tcp_server->display_name());
    auto display = open_display(tcp_server->display_name());
    TempDir dir;
    const fs::path program = window_client_named(QUORVANE_WINDOW_CLIENT, dir.path(), "CS2.exe");

    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool owner_found;
    };
    const Row rows[] = {
        {"own pid", {}, true},
        {"no pid", {"--pid", "none"}, false},
        {"pid of no process", {"--pid", "2147483647"}, false},
        {"another machine", {"--client-machine", "elsewhere.invalid"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto args = row.args;
        args.insert(args.end(), {"--title", row.name});
        auto client = ClientWindow::open(program, args, over_tcp);
        ASSERT_TRUE(activate(display.get(), client->window()));
        const auto result = check_foreground_window();
        EXPECT_EQ(result.window_title, row.name);
        EXPECT_EQ(result.exe_name, row.owner_found ? "CS2.exe" : "");
        EXPECT_EQ(result.is_game_focused, row.owner_found);
    }
}

// The window manager may name a window that is gone (openbox keeps the last one after it
// closes). Asking about it must not end the program, Xlib's default on a protocol error, nor
// name the process that happens to hold the same client slot: here, ourselves.
TEST(ForegroundWindow, ActiveWindowThatNoLongerExists) {
    XServerOptions no_window_manager;
    no_window_manager.window_manager = false;
    auto bare = XServer::start(no_window_manager);
    DisplayEnv use(bare->display_name());
    auto display = open_display(bare->display_name());
    const Window root = DefaultRootWindow(display.get());
    const Window gone = XCreateSimpleWindow(display.get(), root, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display.get(), gone);
    XChangeProperty(display.get(), root, XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", False),
                    XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&gone),
                    1);
    XSync(display.get(), False);

    for (int i = 0; i < 2; ++i)
        expect_nothing_found(check_foreground_window());
}

TEST(ForegroundWindow, LosingTheServerIsSurvivedAndTheNextServerServes) {
    TempDir dir;
    const fs::path program = window_client_named(QUORVANE_WINDOW_CLIENT, dir.path(), "app.bin");
    auto main_display = open_display(MainServer::server->display_name());
    FocusedWindow on_main(main_display.get(), dir.path(), "app.bin", {"--title", "main"});
    {
        auto doomed = XServer::start();
        DisplayEnv use(doomed->display_name());
        auto display = open_display(doomed->display_name());
        auto client = ClientWindow::open(program, {"--title", "doomed"}, doomed->display_name());
        ASSERT_TRUE(activate(display.get(), client->window()));
        EXPECT_EQ(check_foreground_window().window_title, "doomed");
        display.reset();
        doomed->kill();
        expect_nothing_found(check_foreground_window());
    }
    EXPECT_EQ(check_foreground_window().window_title, "main");
}

// Descriptors of this process and resources held by any client of the server.
TEST(ForegroundWindow, ChecksFromManyThreadsAgreeAndLeaveNothingBehind) {
    TempDir dir;
    auto display = open_display(MainServer::server->display_name());
    FocusedWindow window(display.get(), dir.path(), "VALORANT.exe", {"--title", "steady"});
    check_foreground_window();
    const Footprint before = footprint(display.get());

    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto result = check_foreground_window();
                if (result.window_title == "steady" && result.exe_name == "VALORANT.exe" &&
                    result.is_game_focused)
                    ++right;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(right.load(), 200);
    // Connections that extra threads opened close while we look: give the server a moment.
    EXPECT_EQ(settled_footprint(display.get(), before), before);
}

}  // namespace
}  // namespace quorvane
