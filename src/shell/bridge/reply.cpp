/*
 * Carries a call's answer to the engine at most once. The callbacks sit in a state whose atomic
 * flag the first answer sets; later ones find it set, or the state gone, and do nothing. Replacing
 * or destroying a reply that still holds its state rejects the call.
 */
#include <atomic>

#include "shell/bridge/call.hpp"

namespace quorvane::shell {

struct Reply::State {
    Deliver deliver;
    DeliverBase64Of deliver_base64_of;
    std::atomic<bool> answered{false};
};

Reply::Reply(Deliver deliver, DeliverBase64Of deliver_base64_of)
    : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
    state_->deliver_base64_of = std::move(deliver_base64_of);
}

void Reply::resolve_base64_of(std::shared_ptr<Base64File> file, std::string error_prefix) {
    if (!state_) {
        return;
    }
    // Without a file callback the text goes through resolve or reject, which set the flag
    // themselves, so it is not touched here.
    if (!state_->deliver_base64_of) {
        // Written once from the file into the one buffer it is answered in.
        auto text = file->text("\"", "\"");
        text ? resolve(std::move(*text)) : reject(error_prefix + text.error());
        return;
    }
    if (state_->answered.exchange(true)) {
        return;
    }
    auto deliver = std::move(state_->deliver_base64_of);
    state_.reset();
    deliver(std::move(file), std::move(error_prefix));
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
    // The callback is moved out before the state is released, so it can still run afterwards.
    auto deliver = std::move(state_->deliver);
    state_.reset();
    if (deliver) {
        deliver(ok, std::move(text));
    }
}

}  // namespace quorvane::shell
