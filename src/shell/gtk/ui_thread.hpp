// The one thread that may touch GTK and WebKit, and the queue that carries work onto it.
#pragma once

#include <functional>

namespace quorvane::shell::gtk {

// Remembers the calling thread as the UI thread; the event loop runs there.
void mark_ui_thread();
bool on_ui_thread();

// Queues `work` on the default main context. Never runs it inline, even on the UI thread, so
// callers can post while holding their own locks or from inside a signal handler.
void post_to_ui(std::function<void()> work);

}  // namespace quorvane::shell::gtk
