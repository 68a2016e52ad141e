// The X server goes away in the middle of a match: the real window check and screenshot capture
// against Xvfb, the monitoring task on virtual time. The observers degrade (an empty window
// line, a failed capture with its reason) and the task keeps waking every 5 s, a screenshot
// still due every 30 s.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <mutex>

#include "api_client.hpp"
#include "audit_zip.hpp"
#include "match_monitor.hpp"
#include "screenshot_capturer.hpp"
#include "support/fake_services.hpp"
#include "support/gated_clock.hpp"
#include "window_focus.hpp"
#include "x_server.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace xtest;

using test_support::GatedClock;

TEST(XServerGone, ObserversDegradeAndTheTaskKeepsItsCadence) {
    auto server = XServer::start();
    DisplayEnv use(server->display_name());
    TempDir dir;
    const fs::path game = window_client_named(QUORVANE_WINDOW_CLIENT, dir.path(), "cs2.exe");
    auto display = open_display(server->display_name());
    auto window = ClientWindow::open(game, {"--title", "Counter-Strike 2"}, server->display_name());
    ASSERT_TRUE(activate(display.get(), window->window()));
    display.reset();

    GatedClock clock;
    std::mutex mutex;
    std::vector<ScreenshotResult> shots;
    std::vector<std::string> process_log, focus_log;
    auto services = test_support::quiet_services(clock.clock());
    services->check_foreground_window = [] { return check_foreground_window(); };
    services->capture_screenshot = [&](const fs::path& shots_dir) {
        auto shot = capture_screenshot(shots_dir);
        std::lock_guard<std::mutex> hold(mutex);
        shots.push_back(shot);
        return shot;
    };
    services->generate_audit_zip = [&](const std::string&, const std::string&, const fs::path&,
                                       const fs::path&, const std::vector<std::string>& processes,
                                       const std::vector<std::string>& focus) {
        std::lock_guard<std::mutex> hold(mutex);
        process_log = processes;
        focus_log = focus;
        return AuditZipResult{};
    };

    auto state = make_app_state(dir.path() / "data");
    asio::thread_pool pool(2);
    ASSERT_TRUE(asio::co_spawn(
                    pool,
                    start_monitoring(state->monitor, services, "m-1", "Counter-Strike 2", "u", 90),
                    asio::use_future)
                    .get());
    // Six wakes with the server up (the sixth takes a screenshot), then the server goes.
    clock.release(6);
    ASSERT_TRUE(clock.wait_for_sleep(7));
    server->kill();
    clock.release(12);
    ASSERT_TRUE(clock.wait_for_sleep(19));
    EXPECT_EQ(clock.now(), 90s);
    EXPECT_EQ(asio::co_spawn(pool, stop_monitoring(*state->monitor, *services), asio::use_future)
                  .get()
                  .error(),
              "Failed to generate audit zip");
    clock.release(1);
    pool.join();

    std::lock_guard<std::mutex> hold(mutex);
    // One window line per wake: what the server showed, then nothing once it was gone.
    ASSERT_EQ(focus_log.size(), 18u);
    for (std::size_t i = 0; i < focus_log.size(); ++i) {
        const std::string after_time = focus_log[i].substr(focus_log[i].find("] ") + 2);
        EXPECT_EQ(after_time, i < 6
                                  ? "Window: 'Counter-Strike 2' | Exe: cs2.exe | Game focused: true"
                                  : "Window: '' | Exe:  | Game focused: false")
            << i;
    }
    // A capture every 30 s whatever became of the server.
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_TRUE(shots[0].success) << shots[0].error.value_or("");
    for (std::size_t i = 1; i < shots.size(); ++i) {
        EXPECT_FALSE(shots[i].success);
        EXPECT_TRUE(shots[i].error.value_or("").starts_with("Failed to enumerate monitors: "))
            << shots[i].error.value_or("");
    }
    // 18 process lines and the one saved screenshot's line, right after the sixth wake's.
    ASSERT_EQ(process_log.size(), 19u);
    EXPECT_NE(process_log[6].find("Screenshot saved: "), std::string::npos) << process_log[6];
    EXPECT_EQ(std::count_if(process_log.begin(), process_log.end(),
                            [](const std::string& line) {
                                return line.find("Screenshot saved") != std::string::npos;
                            }),
              1);
}

}  // namespace
}  // namespace quorvane
