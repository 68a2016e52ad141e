// Load while a match runs on virtual time: commands that take no lock never wait for the monitor
// lock, every call is answered exactly once, and a whole 90-minute match gives back every file
// descriptor and thread it used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "api_client.hpp"
#include "audit_zip.hpp"
#include "command_dispatch.hpp"
#include "commands.hpp"
#include "match_monitor.hpp"
#include "screenshot_capturer.hpp"
#include "support/call_tally.hpp"
#include "support/fake_services.hpp"
#include "support/gated_clock.hpp"
#include "window_focus.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test_support::CallTally;
using test_support::GatedClock;

constexpr const char* SITE = "https://play.quorvane.gg";
constexpr int CALLS = 1000;
const std::string START_ARGS =
    R"({"matchId":"m-1","game":"Valorant","username":"u","durationMinutes":90})";
const std::set<std::string> LOCK_FREE = {"is_monitoring_supported", "check_processes",
                                         "get_app_data_path"};
constexpr const char* NAMES[] = {
    "get_monitor_status", "is_monitoring_supported", "check_processes",   "get_app_data_path",
    "read_audit_zip",     "start_match_monitor",     "stop_match_monitor"};

// Fake observers and service; the real archive writer, so the match touches real files.
std::shared_ptr<MonitorServices> services_on(GatedClock& time, std::atomic<int>& uploads) {
    auto s = test_support::quiet_services(time.clock());
    s->new_process_monitor = test_support::fixed_process_table({{1, "cs2.exe"}});
    s->check_foreground_window = [] {
        ForegroundCheckResult r;
        r.window_title = "Counter-Strike 2";
        r.exe_name = "cs2.exe";
        return r;
    };
    s->upload_audit_zip = [&uploads](const std::string&, const fs::path&, const std::string&,
                                     const std::string&) -> Expected<void> {
        ++uploads;
        return {};
    };
    return s;
}

class Load : public ::testing::Test {
  protected:
    void SetUp() override {
        data_dir = fs::temp_directory_path() / ("quorvane-load-" + std::to_string(getpid()));
        fs::remove_all(data_dir);
    }
    void TearDown() override { fs::remove_all(data_dir); }

    static std::size_t entries(const char* dir) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
            ++n;
        return n;
    }
    // The status as the page reads it. The read runs on a pool of the fixture's: the task that
    // hands the lock over may still be inside its post to this pool when the read is done, so
    // the pool must outlive every other pool of the test.
    std::string status_of(const std::shared_ptr<AppState>& state) {
        auto status = asio::co_spawn(reader, get_monitor_status(*state->monitor), asio::use_future);
        return to_json(status.get()).dump();
    }

    asio::thread_pool reader{1};
    fs::path data_dir;
};

TEST_F(Load, LockFreeCommandsAnswerWhileTheLockIsHeldAndEveryCallOnce) {
    GatedClock time;
    std::atomic<int> uploads{0};
    auto state = make_app_state(data_dir);
    asio::thread_pool pool(4);
    Dispatcher dispatcher(DispatcherConfig{command_table(services_on(time, uploads)),
                                           {*parse_origin(SITE)},
                                           pool.get_executor(),
                                           [state] { return state; }});
    CallTally tally(CALLS);
    std::vector<std::string> called(CALLS);
    auto send = [&](int i, const std::string& name) {
        called[i] = name;
        tally.mark_sent(i);
        ASSERT_TRUE(dispatcher.dispatch(shell::InvokeRequest{
            name, SITE, shell::JsonArgs{name == "start_match_monitor" ? START_ARGS : "{}"},
            shell::Reply([&tally, i](bool ok, std::string text) {
                tally.record(i, ok, std::move(text));
            })}));
    };

    send(0, "start_match_monitor");
    ASSERT_TRUE(tally.wait_all(1));
    ASSERT_EQ(tally.texts[0].second, "\"Monitoring started\"");

    // Phase one: the match ticks on while a burst of status reads, archive reads and lock-free
    // calls comes in. The longest get_monitor_status wait is the figure worth watching.
    const int burst = CALLS / 2;
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
        while (ticking) {
            time.release(1);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 1; i < burst; ++i) {
        const char* name = NAMES[i % 5];  // no start or stop: the match keeps running
        send(i, name);
    }
    ASSERT_TRUE(tally.wait_all(burst));
    ticking = false;
    ticker.join();
    EXPECT_EQ(status_of(state), R"({"Monitoring":{"match_id":"m-1","game":"Valorant"}})");
    Steady::duration longest{};
    for (int i = 1; i < burst; ++i)
        if (called[i] == "get_monitor_status")
            longest = std::max(longest, tally.waited[i]);
    std::cout << "longest get_monitor_status wait under load: "
              << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us\n";

    // Phase two: the test holds the monitor lock; every mixed call arrives meanwhile. Those that
    // take no lock must all be answered before it is given back, the others none.
    asio::thread_pool holder(1);
    auto guard = asio::co_spawn(holder, state->monitor->lock(), asio::use_future).get();
    int lock_free = 0;
    for (int i = burst; i < CALLS; ++i) {
        send(i, NAMES[(i + i / 7) % std::size(NAMES)]);
        lock_free += LOCK_FREE.contains(called[i]);
    }
    ASSERT_TRUE(tally.wait_all(burst + lock_free));
    {
        std::lock_guard<std::mutex> hold(tally.mutex);
        for (int i = burst; i < CALLS; ++i)
            EXPECT_EQ(tally.answers[i], LOCK_FREE.contains(called[i]) ? 1 : 0) << called[i];
    }
    guard.unlock();
    holder.join();
    time.open_forever();
    ASSERT_TRUE(tally.wait_all(CALLS));
    pool.join();

    int stops_ok = 0;
    for (int i = 0; i < CALLS; ++i) {
        ASSERT_EQ(tally.answers[i], 1) << "call " << i << " (" << called[i] << ")";
        const auto& [ok, text] = tally.texts[i];
        if (called[i] == "stop_match_monitor") {
            stops_ok += ok;
        } else if (called[i] == "start_match_monitor" && i > 0) {
            EXPECT_EQ(text, "A match is already being monitored");
        } else {
            EXPECT_TRUE(ok) << called[i] << ": " << text;
        }
    }
    // The first stop in line ends the match; the task then has nothing left to finalise.
    EXPECT_EQ(stops_ok, 1);
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(status_of(state), R"({"Completed":{"match_id":"m-1"}})");
}

TEST_F(Load, ANinetyMinuteMatchGivesBackItsFilesAndThreads) {
    const auto fds_before = entries("/proc/self/fd");
    const auto threads_before = entries("/proc/self/task");
    std::atomic<int> uploads{0};
    {
        GatedClock time;
        time.open_forever();
        auto state = make_app_state(data_dir);
        asio::thread_pool pool(4);
        auto services = services_on(time, uploads);
        ASSERT_TRUE(
            asio::co_spawn(pool,
                           start_monitoring(state->monitor, services, "m-1", "Valorant", "u", 90),
                           asio::use_future)
                .get());
        // The task holds the monitor while it lives.
        for (int i = 0; i < 12000 && state->monitor.use_count() > 1; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(state->monitor.use_count(), 1) << "the match did not end";
        pool.join();
        EXPECT_EQ(status_of(state), R"({"Completed":{"match_id":"m-1"}})");
        EXPECT_GE(time.now(), 90min);
    }
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(entries("/proc/self/fd"), fds_before);
    EXPECT_EQ(entries("/proc/self/task"), threads_before);
}

}  // namespace
}  // namespace quorvane
