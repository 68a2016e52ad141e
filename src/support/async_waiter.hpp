// A suspended asio operation waiting to go on, with its handler's type erased, for the
// program's awaitable primitives (the monitor lock, one-shot events).
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <memory>
#include <utility>

namespace quorvane::async_detail {

// Never runs the handler inline: the code that wakes a waiter must not run the waiter's code
// on its own stack.
template <typename Handler>
void resume_posted(Handler&& handler) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::forward<Handler>(handler));
}

class Waiter {
  public:
    virtual ~Waiter() = default;
    virtual void resume() = 0;
};

template <typename Handler>
class HandlerWaiter final : public Waiter {
  public:
    explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}
    void resume() override { resume_posted(std::move(handler_)); }

  private:
    Handler handler_;
};

template <typename Handler>
std::unique_ptr<Waiter> make_waiter(Handler handler) {
    return std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
}

}  // namespace quorvane::async_detail
