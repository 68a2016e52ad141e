// Many calls of every command at once, while a match runs on virtual time and other coroutines
// contend for the monitor lock. Built under ThreadSanitizer too, where a race fails the run.
#include <gtest/gtest.h>

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <fstream>
#include <mutex>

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
using test_support::CallTally;
using test_support::GatedClock;
using test_support::quiet_services;

constexpr const char* SITE = "https://play.quorvane.gg";
constexpr int CALLS = 1000;
constexpr int LOCK_USERS = 200;

// Fakes for everything the monitor reaches; time moves only when the task sleeps, and a sleep
// only yields the thread, so a 90-minute match runs through in moments.
struct Fakes {
    GatedClock time;
    std::atomic<int> archives{0}, uploads{0};

    Fakes() { time.open_forever(); }

    std::shared_ptr<MonitorServices> services() {
        auto s = quiet_services(time.clock());
        // A real file is written because read_audit_zip later hands out its contents, which is
        // where the accepted answer "emlw" comes from. The number in its name is taken from the
        // same counter that must stand at 1 when the test ends.
        s->generate_audit_zip = [this](const std::string&, const std::string&, const fs::path&,
                                       const fs::path& audits, const std::vector<std::string>&,
                                       const std::vector<std::string>&) {
            fs::create_directories(audits);
            const auto path = audits / ("archive-" + std::to_string(++archives) + ".zip");
            std::ofstream(path) << "zip";
            AuditZipResult result;
            result.success = true;
            result.zip_path = path.string();
            return result;
        };
        s->upload_audit_zip = [this](const std::string&, const fs::path&, const std::string&,
                                     const std::string&) -> Expected<void> {
            ++uploads;
            return {};
        };
        return s;
    }
};

TEST(ConcurrencyStress, EveryCallIsAnsweredOnceAndOneMatchGivesOneArchive) {
    // The process id keeps test runs that overlap in time out of each other's folder.
    const fs::path data_dir =
        fs::temp_directory_path() / ("quorvane-stress-" + std::to_string(getpid()));
    fs::remove_all(data_dir);
    Fakes fakes;
    auto state = make_app_state(data_dir);
    asio::thread_pool pool(4);
    // command_table supplies the program's own command bodies here, so the calls really share one
    // state and only the services beneath them are fakes.
    Dispatcher dispatcher(DispatcherConfig{
        command_table(fakes.services()),
        {*parse_origin(SITE)},
        pool.get_executor(),
        [state] { return state; },
    });

    // Lock users that check mutual exclusion across a suspension while holding the lock.
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0}, lock_users_done{0};
    for (int i = 0; i < LOCK_USERS; ++i) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await state->monitor->lock();
                // exchange returns the old value, so true means that another coroutine is already
                // between taking the lock and giving it back, and that counts as an overlap.
                if (inside.exchange(true))
                    ++overlaps;
                // The post suspends the coroutine with guard still held, and it may resume on
                // another thread of the pool. Lock users and commands can run meanwhile; without
                // the pause the locked stretch would be so short that two holders would hardly
                // ever meet.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                // Cleared while guard is still held, as it is released only when the coroutine
                // ends. Done after the release, this could wipe out the mark of the next holder.
                inside = false;
                ++lock_users_done;
            },
            asio::detached);
    }

    const char* names[] = {"get_monitor_status", "is_monitoring_supported", "check_processes",
                           "get_app_data_path",  "read_audit_zip",          "start_match_monitor",
                           "stop_match_monitor"};
    const std::string start_args =
        R"({"matchId":"m-1","game":"Valorant","username":"u","durationMinutes":90})";
    CallTally tally(CALLS);
    std::vector<std::string> called(CALLS);
    // The i / 7 term shifts the order by one name with each round of seven, so the rounds differ:
    // call 7 gives (7 + 1) % 7 = 1, is_monitoring_supported, where i % 7 alone would start again
    // at the first name.
    for (int i = 0; i < CALLS; ++i) {
        // The first call starts the match; stops and further starts come mixed in later.
        called[i] = i == 0 ? "start_match_monitor" : names[(i + i / 7) % std::size(names)];
        const bool handled = dispatcher.dispatch(shell::InvokeRequest{
            called[i], SITE,
            shell::JsonArgs{called[i] == "start_match_monitor" ? start_args : "{}"},
            shell::Reply(
                [&tally, i](bool ok, std::string text) { tally.record(i, ok, std::move(text)); })});
        ASSERT_TRUE(handled) << called[i];
    }
    ASSERT_TRUE(tally.wait_all(CALLS)) << "calls left unanswered";
    pool.join();  // the monitoring task too has ended by now

    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(lock_users_done, LOCK_USERS);
    int starts_ok = 0, stops_ok = 0;
    for (int i = 0; i < CALLS; ++i) {
        // The count must be exactly 1, so a second reply to the same call fails here just as a
        // lost one would.
        ASSERT_EQ(tally.answers[i], 1) << "call " << i << " (" << called[i] << ")";
        const auto& [ok, text] = tally.texts[i];
        const auto& name = called[i];
        if (name == "is_monitoring_supported") {
            EXPECT_TRUE(ok && text == "true") << text;
        } else if (name == "get_app_data_path") {
            EXPECT_TRUE(ok && Json::parse(text) == data_dir.string()) << text;
        } else if (name == "get_monitor_status") {
            // The status is a plain string when idle and otherwise an object whose key names the
            // state, hence the two kinds of check.
            EXPECT_TRUE(ok) << text;
            const auto status = Json::parse(text);
            EXPECT_TRUE(status == "Idle" || status.contains("Monitoring") ||
                        status.contains("Completed"))
                << text;
        } else if (name == "read_audit_zip") {
            // null is accepted because the call may be served before there is an archive to read.
            EXPECT_TRUE(ok && (text == "null" || text == "\"emlw\"")) << text;  // "zip"
        } else if (name == "check_processes") {
            EXPECT_TRUE(ok) << text;
        } else if (name == "start_match_monitor") {
            starts_ok += ok;
            EXPECT_TRUE(ok ? text == "\"Monitoring started\""
                           : text == "A match is already being monitored")
                << text;
        } else if (name == "stop_match_monitor") {
            stops_ok += ok;
            if (!ok) {
                EXPECT_EQ(text, "No active match monitoring");
            }
        }
    }
    // One start is accepted in the whole run, however the calls interleave. A stop succeeds at
    // most once, and not at all if the match runs to its end first.
    EXPECT_EQ(starts_ok, 1);
    EXPECT_LE(stops_ok, 1);
    // One match, one archive, one upload, whichever of the stop and the task finalised it.
    EXPECT_EQ(fakes.archives, 1);
    EXPECT_EQ(fakes.uploads, 1);
    // The first pool has been joined and its threads have ended, so the last look at the state
    // under the lock needs a new one.
    asio::thread_pool again(1);
    auto locked = asio::co_spawn(again, state->monitor->lock(), asio::use_future).get();
    EXPECT_TRUE(std::holds_alternative<MonitorCompleted>(locked->status));
    EXPECT_TRUE(locked->last_zip_path.has_value());
    locked.unlock();
    again.join();
    fs::remove_all(data_dir);
}

}  // namespace
}  // namespace quorvane
