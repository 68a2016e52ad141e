// A one-shot event on asio: waiting suspends the coroutine and blocks no thread; once set it
// stays set, and every waiter, earlier or later, goes on.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
                using Handler = decltype(handler);
                std::unique_lock<std::mutex> hold(state_);
                if (set_) {
                    hold.unlock();
                    resume(std::move(handler));
                    return;
                }
                waiters_.push_back(std::make_unique<Waiter<Handler>>(std::move(handler)));
            },
            token);
    }

    void set() {
        std::vector<std::unique_ptr<WaiterBase>> waiting;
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
    struct WaiterBase {
        virtual ~WaiterBase() = default;
        virtual void resume() = 0;
    };
    template <typename Handler>
    struct Waiter final : WaiterBase {
        explicit Waiter(Handler h) : handler(std::move(h)) {}
        void resume() override { AsyncEvent::resume(std::move(handler)); }
        Handler handler;
    };

    // Waiters always go on from their own executor, never on the setter's stack.
    template <typename Handler>
    static void resume(Handler&& handler) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::forward<Handler>(handler));
    }

    std::mutex state_;  // guards only the fields below
    bool set_ = false;
    std::vector<std::unique_ptr<WaiterBase>> waiters_;
};

inline asio::awaitable<void> AsyncEvent::wait() {
    co_await async_wait(asio::use_awaitable);
}

}  // namespace quorvane
