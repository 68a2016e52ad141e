// The one clock the monitoring task reads and sleeps on, so tests can run it on virtual time.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>

namespace quorvane {

using Instant = std::chrono::steady_clock::time_point;

struct Clock {
    std::function<Instant()> now;
    std::function<asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

// The monotonic clock, sleeping on an asio timer of the calling coroutine's executor.
Clock steady_clock_source();

}  // namespace quorvane
