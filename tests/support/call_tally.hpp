// Answers to many concurrent command calls: how often each call was answered (it must be
// once), the first answer's text, and how long it took from `sent` to that answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::test_support {

struct CallTally {
    using Steady = std::chrono::steady_clock;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> answers;  // per call: how many times it was answered
    std::vector<std::pair<bool, std::string>> texts;
    std::vector<Steady::time_point> sent;
    std::vector<Steady::duration> waited;
    int done = 0;

    explicit CallTally(int calls) : answers(calls), texts(calls), sent(calls), waited(calls) {}

    void mark_sent(int call) {
        std::lock_guard<std::mutex> hold(mutex);
        sent[call] = Steady::now();
    }
    void record(int call, bool ok, std::string text) {
        const auto now = Steady::now();
        std::lock_guard<std::mutex> hold(mutex);
        if (answers[call]++ == 0) {
            texts[call] = {ok, std::move(text)};
            waited[call] = now - sent[call];
            ++done;
        }
        changed.notify_all();
    }
    // Waits until `count` calls have been answered. Guards against a hang only; how long the
    // calls take is not under test.
    bool wait_all(int count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(120), [&] { return done == count; });
    }
};

}  // namespace quorvane::test_support
