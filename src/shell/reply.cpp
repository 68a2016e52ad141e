#include <atomic>

#include "shell/shell.hpp"

namespace quorvane::shell {

struct Reply::State {
    Deliver deliver;
    std::atomic<bool> answered{false};
};

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (state_) {
            answer(false, "Command was not answered");
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

Reply::~Reply() {
    if (state_) {
        answer(false, "Command was not answered");
    }
}

void Reply::answer(bool ok, std::string text) {
    if (!state_ || state_->answered.exchange(true)) {
        return;
    }
    auto deliver = std::move(state_->deliver);
    state_.reset();
    if (deliver) {
        deliver(ok, std::move(text));
    }
}

}  // namespace quorvane::shell
