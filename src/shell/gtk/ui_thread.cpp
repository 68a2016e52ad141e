#include "shell/gtk/ui_thread.hpp"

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

void run_guarded(const char* what, const std::function<void()>& work) noexcept {
    try {
        if (work) {
            work();
        }
    } catch (const std::exception& error) {
        g_warning("%s threw: %s", what, error.what());
    } catch (...) {
        g_warning("%s threw a non-standard exception", what);
    }
}

}  // namespace quorvane::shell::gtk
