// What the Windows tests share: programs of our own started as child processes (under names
// the tests choose), folders that clean up after themselves, and waiting for the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::wintest {

// A folder under the user's temp folder, removed with everything in it when the owner goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A built file at `relative_to_test` (UTF-8) from the test program's own place in the build
// folder, so tests find what the build put around them wherever the folder is.
std::filesystem::path built(const char* relative_to_test);

// The test window program, which the build puts beside the test executables.
std::filesystem::path window_program();

// A copy of the window program at `dir` / `name` (UTF-8), as a game would be installed.
std::filesystem::path window_program_named(const std::filesystem::path& dir,
                                           const std::string& name);

// A child process with our pipes on its stdin and stdout. Closing its stdin asks it to end;
// the destructor does that, then ends it by force if it lingers.
class Child {
  public:
    // Starts `program` with `args` (UTF-8 each, quoted for the command line).
    static std::unique_ptr<Child> start(const std::filesystem::path& program,
                                        const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint32_t pid() const { return pid_; }
    // One line of its stdout, without the line end; empty at its end or after `timeout`.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Closes its stdin and waits for it to exit; its exit code, or -1 if it did not exit.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  private:
    Child() = default;
    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::uint32_t pid_ = 0;
    std::string pending_;
};

// The window program showing a window: its handle (as a number) and the process behind it.
struct ShownWindow {
    std::unique_ptr<Child> child;
    std::uintptr_t window = 0;
};
// Starts `program` (the window program under some name) with `args` and waits until its window
// is on screen; an empty result (no child) when it did not come up.
ShownWindow show_window(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs xdotool on the X side with `args` (the pointer and keys of Wine's virtual desktop);
// whether it could be started. Wine hands back no handle to wait on for a Unix program, so the
// caller waits for the step's effect instead.
bool xdotool(const std::string& args);

// Polls `done` until it holds or `timeout` passes; whether it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How high this process's handle values reach: the highest of a batch of new handles, which
// first fill the slots freed earlier. Handles left open push it up by 4 each. (Wine has no
// handle count: GetProcessHandleCount answers 0 there.)
std::uintptr_t handle_high_water();
// How far it may move without a leak: slots the runtime takes for itself (threads, events).
inline constexpr std::uintptr_t HANDLE_SLACK = 16 * 4;

// Whether these tests run under Wine rather than Windows (some answers differ by design).
bool running_under_wine();

// The value of an environment variable (UTF-8), empty when unset.
std::string environment(const char* name);

}  // namespace quorvane::wintest
