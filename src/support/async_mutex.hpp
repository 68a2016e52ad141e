// An awaitable mutex on asio: waiting suspends the coroutine and blocks no thread, and
// waiters get the lock in the order they asked for it.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "support/async_waiter.hpp"

namespace quorvane {

class AsyncMutex {
  public:
    // Owns the lock until destroyed or unlocked.
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            if (mutex_ != nullptr)
                std::exchange(mutex_, nullptr)->unlock();
        }
        bool owns_lock() const { return mutex_ != nullptr; }

      private:
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();

    // Takes the lock only if nobody holds it or waits for it.
    bool try_lock() {
        std::lock_guard<std::mutex> hold(state_);
        if (locked_)
            return false;
        locked_ = true;
        return true;
    }

    // Completes once the caller owns the lock.
    template <typename CompletionToken>
    auto async_acquire(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                std::unique_lock<std::mutex> hold(state_);
                if (!locked_) {
                    locked_ = true;
                    hold.unlock();
                    async_detail::resume_posted(std::move(handler));
                    return;
                }
                waiters_.push_back(async_detail::make_waiter(std::move(handler)));
            },
            token);
    }

    // Hands the lock straight to the longest waiter, or frees it.
    void unlock() {
        std::unique_lock<std::mutex> hold(state_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        hold.unlock();
        next->resume();
    }

  private:
    std::mutex state_;  // guards only the fields below, never held across a wait
    bool locked_ = false;
    std::deque<std::unique_ptr<async_detail::Waiter>> waiters_;
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await async_acquire(asio::use_awaitable);
    co_return Guard(this);
}

// A value reachable only through the lock.
template <typename T>
class AsyncLocked {
  public:
    class Ref {
      public:
        Ref() = default;
        Ref(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }
        // Gives the lock up early; the Ref must not be used afterwards.
        void unlock() { guard_.unlock(); }

      private:
        AsyncMutex::Guard guard_;
        T* value_ = nullptr;
    };

    template <typename... Args>
    explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    asio::awaitable<Ref> lock() { co_return Ref(co_await mutex_.lock(), &value_); }

  private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace quorvane
