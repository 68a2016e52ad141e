// A one-shot event on asio: waiting suspends the coroutine and blocks no thread; once set it
// stays set, and every waiter, earlier or later, goes on.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include <vector>
#include "support/async_waiter.hpp"

namespace quorvane {

class AsyncEvent {
  public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    asio::awaitable<void> wait();

    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                std::unique_lock<std::mutex> hold(state_);
                if (set_) {
                    hold.unlock();
                    async_detail::resume_posted(std::move(handler));
                    return;
                }
                waiters_.push_back(async_detail::make_waiter(std::move(handler)));
            },
            token);
    }

    void set() {
        std::vector<std::unique_ptr<async_detail::Waiter>> waiting;
        {
            std::lock_guard<std::mutex> hold(state_);
            set_ = true;
            waiting.swap(waiters_);
        }
        for (auto& waiter : waiting)
            waiter->resume();
    }

    bool is_set() {
        std::lock_guard<std::mutex> hold(state_);
        return set_;
    }

  private:
    std::mutex state_;  // guards only the fields below
    bool set_ = false;
    std::vector<std::unique_ptr<async_detail::Waiter>> waiters_;
};

inline asio::awaitable<void> AsyncEvent::wait() {
    co_await async_wait(asio::use_awaitable);
}

}  // namespace quorvane
