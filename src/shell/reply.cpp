/*
 * Makes a reply answer once: the first answer claims the shared state, and a reply destroyed or
 * overwritten while still unanswered is rejected. This way the page's call does not stay open when
 * a command drops its reply.
 */
#include <atomic>

#include "shell/shell.hpp"

namespace quorvane::shell {

struct Reply::State {
    Deliver deliver;
    DeliverFile deliver_file;
    std::atomic<bool> answered{false};
};

Reply::Reply(Deliver deliver, DeliverFile deliver_file) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
    state_->deliver_file = std::move(deliver_file);
}

bool Reply::takes_files() const {
    return state_ && state_->deliver_file;
}

void Reply::resolve_file(std::shared_ptr<Base64File> file, std::string error_prefix) {
    // takes_files comes first, so that a refused file leaves the reply unanswered and still usable
    // for text.
    if (!takes_files() || state_->answered.exchange(true)) {
        return;
    }
    auto deliver = std::move(state_->deliver_file);
    state_.reset();
    deliver(std::move(file), std::move(error_prefix));
}

Reply& Reply::operator=(Reply&& other) noexcept {
    // The old reply is answered before its state is replaced, and assigning a reply to itself must
    // not reject it.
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
    // The callback is moved out and the state dropped before the call, so this reply is already
    // spent if the callback reaches it again.
    auto deliver = std::move(state_->deliver);
    state_.reset();
    if (deliver) {
        deliver(ok, std::move(text));
    }
}

}  // namespace quorvane::shell
