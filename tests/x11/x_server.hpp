// Real X servers for the observer tests and the screenshot benchmark: Xvfb on a free display,
// openbox as its window manager, and small X clients of our own.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::xtest {

// A child process, ended (SIGTERM, then SIGKILL) and reaped when the owner goes.
class Child {
  public:
    // Starts `argv` with DISPLAY set to `display` (when given). When `piped` its stdin and
    // stdout are pipes of ours and its stderr is ours; otherwise all three are /dev/null.
    // `inherited_fd`, when not -1, stays open in the child under its own number.
    static std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                        const std::optional<std::string>& display, bool piped,
                                        int inherited_fd = -1);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // One line of the child's stdout (without the line feed); empty on end of file or after
    // `timeout_ms`.
    std::string read_line(int timeout_ms);
    // Ends the child now and waits for it.
    void stop();
    // Waits for the child to exit by itself; its exit status, -1 when it did not exit.
    int wait();

  private:
    Child() = default;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
};

// Polls `condition` until it holds or `patience` (how long a fixture waits for a server or a
// window manager) has passed; its last answer.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds patience = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(interval);
    }
    return condition();
}

// A folder under /tmp removed with everything in it when the owner goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct XServerOptions {
    int width = 1024;
    int height = 768;
    bool window_manager = true;
    bool listen_tcp = false;              // also accept clients on 127.0.0.1:6000+N
    std::vector<std::string> extra_args;  // such as {"-extension", "MIT-SHM"}
};

// Xvfb on the first free display, with openbox managing it unless told otherwise.
class XServer {
  public:
    static std::unique_ptr<XServer> start(const XServerOptions& options = {});
    ~XServer();

    const std::string& display_name() const { return name_; }  // ":N"
    int number() const { return number_; }
    // Ends the server now (and its window manager), as a crash or logout would.
    void kill();

  private:
    XServer() = default;
    std::string name_;
    int number_ = -1;
    std::unique_ptr<TempDir> config_;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> window_manager_;
};

// Runs `argv` against `display` to its end; its exit status (-1 when it did not exit).
int run_to_end(const std::vector<std::string>& argv, const std::string& display);

// Switches every CRTC off, so RandR reports no monitor at all.
void disable_all_outputs(Display* display);

// Points DISPLAY at another server for as long as it lives.
class DisplayEnv {
  public:
    explicit DisplayEnv(const std::string& display);
    ~DisplayEnv();
    DisplayEnv(const DisplayEnv&) = delete;
    DisplayEnv& operator=(const DisplayEnv&) = delete;

  private:
    std::optional<std::string> previous_;
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;
DisplayPtr open_display(const std::string& name);

// The window that root's _NET_ACTIVE_WINDOW names (None when absent).
Window active_window(Display* display);
// Waits until root's _NET_ACTIVE_WINDOW names `window` (None: no window); false on time-out.
bool wait_for_active_window(Display* display, Window window);
// Asks the window manager to activate `window` and waits until it has; false on time-out.
bool activate(Display* display, Window window);
// Asks the window manager to show virtual desktop `number` and waits until it does.
bool switch_desktop(Display* display, long number);

// The window client `program` (window_client.cpp) copied under `file_name` into `dir`, so
// that the process running it has that executable name.
std::filesystem::path window_client_named(const std::filesystem::path& program,
                                          const std::filesystem::path& dir,
                                          const std::string& file_name);

// One window of a client process of our own (see window_client.cpp for the arguments).
class ClientWindow {
  public:
    static std::unique_ptr<ClientWindow> open(const std::filesystem::path& program,
                                              std::vector<std::string> args,
                                              const std::optional<std::string>& display = {});
    Window window() const { return window_; }
    pid_t pid() const { return child_->pid(); }

  private:
    std::unique_ptr<Child> child_;
    Window window_ = None;
};

// What this process holds open: file descriptors, System V shared-memory segments it created,
// and the X server's clients and their resources as `display` sees them.
struct Footprint {
    std::size_t descriptors = 0;
    std::size_t shared_segments = 0;
    int clients = 0;
    long resources = 0;
    bool operator==(const Footprint&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Footprint& footprint);
Footprint footprint(Display* display);
// The footprint once it equals `expected`, or as it stands after two seconds: connections that
// other threads closed take the server a moment to forget.
Footprint settled_footprint(Display* display, const Footprint& expected);

// The deterministic test picture: noise, gradients and flat blocks, so every code path of
// the PNG filters and of the piece split sees varied bytes.
inline std::array<std::uint8_t, 3> pattern_rgb(std::uint32_t seed, std::uint32_t x,
                                               std::uint32_t y) {
    switch ((x / 48 + y / 40 + seed) % 3) {
        case 0: {
            std::uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (seed * 0xC2B2AE3Du);
            h ^= h >> 15;
            h *= 0x2C1B3C6Du;
            h ^= h >> 12;
            return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                    static_cast<std::uint8_t>(h >> 16)};
        }
        case 1:
            return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                    static_cast<std::uint8_t>(x + y + seed)};
        default:
            return {static_cast<std::uint8_t>(x / 48 * 40), static_cast<std::uint8_t>(y / 40 * 60),
                    static_cast<std::uint8_t>(seed * 90)};
    }
}

}  // namespace quorvane::xtest
