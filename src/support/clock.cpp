#include "support/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvane {

Clock steady_clock_source() {
    return Clock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, duration);
            co_await timer.async_wait(asio::use_awaitable);
        },
    };
}

}  // namespace quorvane
