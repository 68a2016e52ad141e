// What every backend of the shell does the same way: the builder's record, managed state, the
// table of built-in functions, routing a bridge call, guarding program code called from the
// toolkit, and the calls into the program at start.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/shell.hpp"

namespace quorvane::shell {

struct Builder::Impl {
    std::vector<Facility> facilities;
    SetupStep setup;
    CommandHandler handler;
};

// One value per type, shared with every command. Safe from any thread.
class ManagedState {
  public:
    // The first registration wins; commands may already hold the value.
    void put(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> get(std::type_index type) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

using BuiltinTable = std::unordered_map<std::string, BuiltinFunction>;

// The core's built-in functions and those of the facilities (a facility's wins a clash).
BuiltinTable collect_builtins(const std::vector<Facility>& facilities);

// Routes one bridge call from the window `window_label`: the shell's own functions answer to
// the permission set, everything else goes to the program's handler. Rejects what nothing took.
void route_call(App& app, const BuiltinTable& builtins, const CommandHandler& handler,
                const std::string& window_label, InvokeRequest& request);

// Runs program code called from the toolkit or the system, which must not unwind through their
// frames: what it throws is written to the standard error stream, handed to the failure log
// (set_failure_log, shell.hpp) as one line, "<what> threw: <exception's text>", and goes no
// further.
void run_guarded(const char* what, const std::function<void()>& work) noexcept;

// Hands `event` to each of a window's handlers, guarded, over a copy of the list: a handler may
// register another while we walk it.
void emit_window_event(const std::vector<WindowEventHandler>& handlers, WindowEvent& event);

// Every facility's on_ready, then the program's setup step; the first failure ends start-up.
Expected<void> start_program(App& app, const std::vector<Facility>& facilities,
                             const SetupStep& setup);

}  // namespace quorvane::shell
