#include "shell/gtk/ui_thread.hpp"

#include "shell/shell_parts.hpp"

#include <glib.h>

#include <atomic>
#include <exception>
#include <thread>

namespace quorvane::shell::gtk {
namespace {

std::atomic<std::thread::id> ui_thread_id{};

using Work = std::function<void()>;

gboolean run_posted(gpointer data) {
    run_guarded("posted work", *static_cast<Work*>(data));
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<Work*>(data);
}

}  // namespace

void mark_ui_thread() {
    ui_thread_id.store(std::this_thread::get_id());
}

bool on_ui_thread() {
    return ui_thread_id.load() == std::this_thread::get_id();
}

void post_to_ui(std::function<void()> work) {
    // Default priority rather than idle priority: answers to the page must not wait behind
    // redraws and layout.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Work(std::move(work)), free_posted);
}

}  // namespace quorvane::shell::gtk
