// The guard around program code that the toolkit calls: what it catches reaches the failure log.
#include "shell/shell_parts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::shell {
namespace {

// Gives each test a log that appends to `lines`. The log holds a pointer to the fixture, so
// TearDown takes it away again before the fixture is destroyed.
class FailureLogTest : public testing::Test {
  protected:
    void SetUp() override {
        set_failure_log([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override { set_failure_log({}); }

    std::vector<std::string> lines;
};

// A thrown int has no text to read, so a fixed phrase stands in for it. Work that returns normally
// leaves no line, and neither does an empty std::function, which nullptr makes here.
TEST_F(FailureLogTest, EachCaughtExceptionIsOneLineWithItsText) {
    const struct {
        const char* what;
        std::function<void()> work;
        std::vector<std::string> lines;
    } cases[] = {
        {"menu handler",
         [] { throw std::runtime_error("no such item: 7"); },
         {"menu handler threw: no such item: 7"}},
        {"posted work", [] { throw 42; }, {"posted work threw: a non-standard exception"}},
        {"tray event handler", [] {}, {}},
        {"window event handler", nullptr, {}},
    };
    for (const auto& c : cases) {
        lines.clear();
        run_guarded(c.what, c.work);
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}

// The fixture's own log is replaced before anything throws, so `lines` must stay empty. The second
// exception meets no log at all and must still be caught by the guard.
TEST_F(FailureLogTest, ReplacedOrClearedLogGetsNothingMore) {
    std::vector<std::string> other;
    set_failure_log([&other](const std::string& line) { other.push_back(line); });
    run_guarded("first", [] { throw std::logic_error("one"); });
    set_failure_log({});
    run_guarded("second", [] { throw std::logic_error("two"); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(other, std::vector<std::string>{"first threw: one"});
}

// A log that fails itself must not carry the exception out through the toolkit's frames.
TEST_F(FailureLogTest, ALogThatThrowsIsDropped) {
    int calls = 0;
    set_failure_log([&calls](const std::string&) {
        ++calls;
        throw std::runtime_error("log is full");
    });
    run_guarded("command handler", [] { throw std::runtime_error("bad"); });
    run_guarded("command handler", [] { throw std::runtime_error("bad"); });
    // Two calls for two failures: the log stays installed after it throws, and only its exception
    // is swallowed.
    EXPECT_EQ(calls, 2);
}

// Guards on several threads while the log is swapped between two: every line reaches one of
// them, exactly once.
TEST_F(FailureLogTest, GuardsOnManyThreadsWhileTheLogIsReplaced) {
    constexpr int THREADS = 4;
    constexpr int THROWS = 250;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    // The closure keeps a reference, so both counters must outlive their use as a log. Only the
    // exact text counts, so a garbled line would be missing from the sum.
    const auto count_into = [](std::atomic<int>& counter) {
        return [&counter](const std::string& line) {
            if (line == "worker threw: boom")
                counter.fetch_add(1, std::memory_order_relaxed);
        };
    };
    set_failure_log(count_into(first));
    // Set to the full count before the first thread starts, so the swapping loop cannot see zero
    // early.
    std::atomic<int> running{THREADS};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&running] {
            for (int i = 0; i < THROWS; ++i)
                run_guarded("worker", [] { throw std::runtime_error("boom"); });
            running.fetch_sub(1);
        });
    }
    // The first swap installs `second`, the next `first`, and so on until the last worker is done.
    for (int swaps = 0; running.load() > 0; ++swaps)
        set_failure_log(count_into(swaps % 2 == 0 ? second : first));
    for (auto& worker : workers)
        worker.join();
    // The joins make the relaxed increments visible here. The sum must be 4 * 250 = 1000: less
    // means a lost line, more a doubled one.
    EXPECT_EQ(first.load() + second.load(), THREADS * THROWS);
}

}  // namespace
}  // namespace quorvane::shell
