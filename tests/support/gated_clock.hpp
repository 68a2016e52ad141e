// Virtual time for the monitoring task: every sleep parks its thread until the test lets a
// number of wakes happen, then moves time on by the sleep's length. Work between sleeps takes
// no virtual time.
#pragma once

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "support/clock.hpp"

namespace quorvane::test_support {

class GatedClock {
  public:
    Clock clock() {
        return Clock{
            [this] { return Instant{} + std::chrono::nanoseconds(now_ns_.load()); },
            [this](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                {
                    std::unique_lock<std::mutex> hold(mutex_);
                    ++sleeps_;
                    changed_.notify_all();
                    changed_.wait(hold, [&] { return allowed_ > 0; });
                    --allowed_;
                }
                now_ns_ += duration.count();
            },
        };
    }
    void release(int wakes) {
        std::lock_guard<std::mutex> hold(mutex_);
        allowed_ += wakes;
        changed_.notify_all();
    }
    void open_forever() {
        std::lock_guard<std::mutex> hold(mutex_);
        allowed_ = 1 << 30;  // set, not added: calling it twice must not wrap around
        changed_.notify_all();
    }
    // Waits until the task has started its n-th sleep (it is parked, or ran through it).
    bool wait_for_sleep(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, limit, [&] { return sleeps_ >= n; });
    }
    int sleeps() {
        std::lock_guard<std::mutex> hold(mutex_);
        return sleeps_;
    }
    std::chrono::seconds now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::nanoseconds(now_ns_.load()));
    }

  private:
    std::atomic<std::int64_t> now_ns_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    int sleeps_ = 0;
    int allowed_ = 0;
};

}  // namespace quorvane::test_support
