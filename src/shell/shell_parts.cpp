/*
 * Holds the parts of the shell that backends share: managed state, the table of built-in
 * functions, call routing, start-up and the Builder's setters. A bridge call goes through
 * route_call, either to a permitted entry of the table or to the program's handler. Program code
 * called from the toolkit runs inside run_guarded, which sends what it throws to the standard
 * error stream and the failure log. That log sits in one process-wide slot behind a mutex.
 */
#include "shell/shell_parts.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/builtins.hpp"
#include "shell/permissions.hpp"

namespace quorvane::shell {

void ManagedState::put(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry alone, so a second value for the same type is dropped.
    values_.emplace(type, std::move(value));
}

std::shared_ptr<void> ManagedState::get(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(type);
    // The caller gets its own share of the value, which stays alive after the lock is released. A
    // type that was not registered gives nullptr.
    return found == values_.end() ? nullptr : found->second;
}

BuiltinTable collect_builtins(const std::vector<Facility>& facilities) {
    BuiltinTable table;
    for (auto& [name, function] : core_builtins()) {
        table.emplace(std::move(name), std::move(function));
    }
    for (const auto& facility : facilities) {
        for (const auto& [name, function] : facility.functions) {
            // Overwrites a core function of the same name, and where two facilities clash the
            // later one wins.
            table.insert_or_assign(name, function);
        }
    }
    return table;
}

void route_call(App& app, const BuiltinTable& builtins, const CommandHandler& handler,
                const std::string& window_label, InvokeRequest& request) {
    if (is_builtin_name(request.command)) {
        const Caller caller{window_label, request.origin};
        // Checked before the table lookup, so a page without the grant gets the same refusal
        // whether or not the function exists. A name with the built-in prefix does not fall
        // through to the program's handler.
        if (auto granted = check_permission(app.config().permissions, caller, app.content_origin(),
                                            request.command);
            !granted) {
            request.reply.reject(granted.error());
            return;
        }
        auto found = builtins.find(request.command);
        if (found == builtins.end()) {
            request.reply.reject("Built-in function " + request.command +
                                 " is not available in this shell");
            return;
        }
        found->second(app, request);
        return;
    }
    // The handler may move the name out of the request along with the reply.
    const std::string name = request.command;
    // An empty handler counts as not taking the call.
    const bool taken = handler && handler(request);
    if (!taken) {
        request.reply.reject("Command " + name + " not found");
    }
}

namespace {

using FailureLog = std::function<void(const std::string&)>;

struct FailureLogSlot {
    std::mutex mutex;
    // Shared, so that a call already under way keeps its log alive when another thread installs a
    // new one.
    std::shared_ptr<const FailureLog> log;
};

FailureLogSlot& failure_log_slot() {
    // Created on first use, which makes it available even to code that runs during static
    // initialization.
    static FailureLogSlot slot;
    return slot;
}

// Hands `what` and `text` to the failure log as one line; never throws.
void log_failure(const char* what, const char* text) noexcept {
    // The try block also covers building the line, because an allocation failure escaping a
    // noexcept function would end the process.
    try {
        std::shared_ptr<const FailureLog> log;
        {
            auto& slot = failure_log_slot();
            std::lock_guard lock(slot.mutex);
            // Only the pointer is copied under the lock. The log runs after it is released, so it
            // may call set_failure_log itself without a deadlock.
            log = slot.log;
        }
        if (!log) {
            return;
        }
        std::string line(what);
        line += " threw: ";
        line += text;
        (*log)(line);
    } catch (...) {
    }
}

}  // namespace

void set_failure_log(std::function<void(const std::string& line)> log) {
    auto installed = log ? std::make_shared<const FailureLog>(std::move(log))
                         : std::shared_ptr<const FailureLog>();
    auto& slot = failure_log_slot();
    std::lock_guard lock(slot.mutex);
    // After the swap `installed` holds the old log. It is declared before the lock and so
    // destroyed after it, which means the old log's destructor runs with the mutex free.
    slot.log.swap(installed);
}

void run_guarded(const char* what, const std::function<void()>& work) noexcept {
    try {
        // Calling an empty std::function would throw, so empty work is skipped without a report.
        if (work) {
            work();
        }
    } catch (const std::exception& error) {
        // Written before the log is tried, so the message is out even if the log fails.
        std::fprintf(stderr, "%s threw: %s\n", what, error.what());
        log_failure(what, error.what());
    } catch (...) {
        std::fprintf(stderr, "%s threw a non-standard exception\n", what);
        log_failure(what, "a non-standard exception");
    }
}

// The handlers share one event, so a prevent_close from one is seen by those after it and by the
// caller. A handler that throws does not stop the rest.
void emit_window_event(const std::vector<WindowEventHandler>& handlers, WindowEvent& event) {
    const auto current = handlers;
    for (const auto& handler : current) {
        run_guarded("window event handler", [&] { handler(event); });
    }
}

namespace {

// Turns a throw into an error that starts with `what`, but passes an error the step returns
// through unchanged. If setup throws "no disk" the result is "setup failed: no disk"; if it
// returns that error, the text stays "no disk".
template <typename Step>
Expected<void> guarded(const std::string& what, Step step) {
    try {
        return step();
    } catch (const std::exception& error) {
        return fail(what + ": " + error.what());
    } catch (...) {
        return fail(what);
    }
}

}  // namespace

Expected<void> start_program(App& app, const std::vector<Facility>& facilities,
                             const SetupStep& setup) {
    for (const auto& facility : facilities) {
        if (!facility.on_ready) {
            continue;
        }
        // on_ready returns nothing, so throwing is its one way to report failure. The lambda adds
        // the empty success that guarded expects.
        auto ready =
            guarded("facility " + facility.name + " failed to start", [&]() -> Expected<void> {
                facility.on_ready(app);
                return {};
            });
        if (!ready) {
            return ready;
        }
    }
    if (!setup) {
        return {};
    }
    // Runs last, so the setup step can count on every facility having started.
    return guarded("setup failed", [&] { return setup(app); });
}

// --- Builder: the record is the same everywhere; run() belongs to the backend --------------

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
Builder::~Builder() = default;

// Registration order is kept, and it sets both the start order and which facility wins a name
// clash.
Builder& Builder::register_facility(Facility facility) {
    impl_->facilities.push_back(std::move(facility));
    return *this;
}

// A second call replaces the earlier step instead of adding to it.
Builder& Builder::setup(SetupStep step) {
    impl_->setup = std::move(step);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    impl_->handler = std::move(handler);
    return *this;
}

}  // namespace quorvane::shell
