// The window's calls, the same for every backend: the guard, the address rules, then the
// backend's own step.
#include "shell/bridge/navigation.hpp"
#include "shell/shell.hpp"

namespace quorvane::shell {

Expected<void> Window::usable() const {
    if (!backend_->on_ui_thread()) {
        return fail("window " + backend_->label() + " used off the UI thread");
    }
    if (backend_->closed()) {
        return fail("window " + backend_->label() + " is closed");
    }
    return {};
}

// Not guarded: usable() itself reads the label for its messages, off the UI thread too.
const std::string& Window::label() const {
    return backend_->label();
}

Expected<void> Window::navigate(const std::string& url) {
    // A failed guard returns before the backend is touched, and usable() tests the thread first,
    // so closed() is asked only on the UI thread.
    if (auto ok = usable(); !ok) {
        return ok;
    }
    // A refused address never reaches load(), so the caller gets the reason as an error.
    if (auto allowed = check_navigation(url); !allowed) {
        return allowed;
    }
    return backend_->load(url);
}

Expected<void> Window::show() {
    if (auto ok = usable(); !ok) {
        return ok;
    }
    backend_->show();
    return {};
}

Expected<void> Window::hide() {
    if (auto ok = usable(); !ok) {
        return ok;
    }
    backend_->hide();
    return {};
}

Expected<void> Window::set_focus() {
    if (auto ok = usable(); !ok) {
        return ok;
    }
    // Unlike show() and hide(), taking the focus can fail, so the backend's answer is passed on.
    return backend_->focus();
}

Expected<void> Window::minimize() {
    if (auto ok = usable(); !ok) {
        return ok;
    }
    backend_->minimize();
    return {};
}

Expected<bool> Window::is_visible() const {
    if (auto ok = usable(); !ok) {
        return fail(ok.error());
    }
    return backend_->visible();
}

void Window::on_event(WindowEventHandler handler) {
    // An empty function is dropped here, as calling one would throw; the others run from the
    // backend's list, a duplicate twice.
    if (handler) {
        backend_->handlers.push_back(std::move(handler));
    }
}

}  // namespace quorvane::shell
