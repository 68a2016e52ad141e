/*
 * Runs the processes and X requests behind the X11 tests: private Xvfb servers, openbox, window
 * clients with chosen file names, and the cleanup of each. Server start and window open both go
 * through the same fork-and-exec wrapper, then block until the child reports its display number or
 * window id on a pipe. Focus and desktop changes are requests to the window manager, confirmed by
 * polling properties of the root window, so they need a server started with one. Setup that cannot
 * be completed throws, while waits on the window manager's answer return false. Processes,
 * temporary directories and DISPLAY are released or restored by destructors, so scope order
 * decides what ends first.
 */
#include "x_server.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvane::xtest {
namespace {

using namespace std::chrono_literals;

// Throwing ends the current test instead of letting it run on with half a fixture. Being noreturn,
// it can also stand as the last statement of a function that must return a value.
[[noreturn]] void fixture_failure(const std::string& what) {
    throw std::runtime_error("X test fixture: " + what);
}

// With a display, any inherited DISPLAY entry is dropped before the new one is appended, so the
// child sees exactly one. With nullopt the child gets this process's environment unchanged, its
// DISPLAY included.
std::vector<std::string> environment_with_display(const std::optional<std::string>& display) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        if (display && std::strncmp(*entry, "DISPLAY=", 8) == 0)
            continue;
        env.emplace_back(*entry);
    }
    if (display)
        env.push_back("DISPLAY=" + *display);
    return env;
}

// Builds the null-terminated array execve expects. The pointers lead into the caller's strings, so
// that vector must outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

// Reads the first 32-bit value of a property, whatever its type, so it serves window ids as well
// as cardinals. A missing property is still a Success reply, but with format 0 and no items, and
// comes back as nullopt.
std::optional<unsigned long> cardinal_property(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> value;
    // Xlib hands out format 32 data as an array of unsigned long, 8 bytes each on 64-bit Linux, so
    // a cast to a 32-bit type would be wrong here.
    if (data && format == 32 && items == 1)
        value = reinterpret_cast<unsigned long*>(data)[0];
    if (data)
        XFree(data);
    return value;
}

// With a window manager running, the map request is redirected to it, and MapNotify arrives only
// after it has mapped the window. Each call gives a fresh window one second, then destroys it
// whatever the outcome, so a caller can simply try again.
bool probe_window_maps(Display* display) {
    const Window probe =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    // Must come before the map: events that happen before they are selected are not delivered
    // later.
    XSelectInput(display, probe, StructureNotifyMask);
    XMapWindow(display, probe);
    XFlush(display);
    bool mapped = false;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
        XEvent event;
        if (XCheckTypedWindowEvent(display, probe, MapNotify, &event)) {
            mapped = true;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    XDestroyWindow(display, probe);
    XSync(display, False);
    return mapped;
}

// The program file `name` stands for, searched in PATH as a shell would.
std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= folders.size();) {
        // min turns npos into the string's length, so the last folder needs no special case. For
        // "/usr/bin:/bin" the folders are cut at 0 to 8 and 9 to 13, then from becomes 14 and the
        // loop ends.
        const std::size_t colon = std::min(folders.find(':', from), folders.size());
        const std::string candidate = folders.substr(from, colon - from) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = colon + 1;
    }
    fixture_failure("no program " + name + " in PATH");
}

}  // namespace

// Forks and executes argv[0]. With piped set, the child's stdin and stdout are connected to this
// object; otherwise all three standard streams go to /dev/null. A failed execve is not reported
// here: the child exits with 127, which callers notice through wait() or an end of file on a pipe.
std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv,
                                    const std::optional<std::string>& display, bool piped,
                                    int inherited_fd) {
    std::unique_ptr<Child> child(new Child());
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (piped && (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0))
        fixture_failure("pipe");
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Everything the child needs is made before fork: after it only system calls run.
    const std::string program = program_path(argv[0]);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with_display(display);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env);
    const pid_t parent = getpid();

    child->pid_ = fork();
    if (child->pid_ < 0)
        fixture_failure("fork");
    if (child->pid_ == 0) {
        // Servers and clients die with the test, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come. A
        // changed parent id reveals that case.
        if (getppid() != parent)
            _exit(127);
        // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive execve while the
        // originals opened with O_CLOEXEC vanish.
        dup2(piped ? in_pipe[0] : null_fd, 0);
        dup2(piped ? out_pipe[1] : null_fd, 1);
        if (!piped)
            dup2(null_fd, 2);  // our own clients keep stderr for the test log
        // The flag belongs to one descriptor in one process, so clearing it after fork lets this
        // child keep the descriptor while the parent's copy stays closed to other children.
        if (inherited_fd >= 0)
            fcntl(inherited_fd, F_SETFD, 0);
        execve(program.c_str(), arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
    close(null_fd);
    if (piped) {
        // The parent must drop the child's ends: while it held the write end of stdout, read_line
        // would never see end of file after the child's death.
        close(in_pipe[0]);
        close(out_pipe[1]);
        child->stdin_fd_ = in_pipe[1];
        child->stdout_fd_ = out_pipe[0];
    }
    return child;
}

Child::~Child() {
    stop();
}

// Closes the pipes, asks with SIGTERM, and after about 3 s (300 polls of 10 ms) forces the end
// with SIGKILL. The child is reaped before this returns. Calling it again does nothing, which lets
// a test stop a process early and leave the destructor to run as usual.
void Child::stop() {
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    if (stdout_fd_ >= 0)
        close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
    // Also keeps -1 away from kill, where it would mean every process we may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Blocks without a time limit and returns the exit code, or -1 if the child was ended by a signal.
int Child::wait() {
    int status = 0;
    const pid_t pid = pid_;
    // Given up before waiting, so a later stop() cannot signal a process id that has been reaped
    // and perhaps reused.
    pid_ = -1;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Returns one line without its newline. Timeout, end of file and a read error all give an empty
// string, the same as an empty line would. Bytes after the newline stay in pending_ for the next
// call.
std::string Child::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd fd{stdout_fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending_.find('\n');
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
}

// Xvfb picks a free display number itself and reports it through the pipe, so several servers can
// run side by side. Returns once clients can connect and, if a window manager was requested, once
// it maps windows.
std::unique_ptr<XServer> XServer::start(const XServerOptions& options) {
    std::unique_ptr<XServer> server(new XServer());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fixture_failure("pipe");
    // -noreset keeps the server's state when its last client disconnects; by default it would
    // reset, losing the root window's properties.
    std::vector<std::string> argv = {
        "Xvfb",
        "-displayfd",
        std::to_string(fds[1]),
        "-noreset",
        "-screen",
        "0",
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"};
    if (options.listen_tcp) {
        // -ac turns off host access control, so clients connecting over TCP need no authorization.
        argv.insert(argv.end(), {"-listen", "tcp", "-ac"});
    } else {
        argv.insert(argv.end(), {"-nolisten", "tcp"});
    }
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());

    server->xvfb_ = Child::start(argv, std::nullopt, false, fds[1]);
    // With our write end closed, a server that dies early gives end of file at once instead of a
    // 10 s wait.
    close(fds[1]);
    // Xvfb writes its display number there once it accepts clients.
    std::string number;
    // Reads byte by byte up to the newline, waiting up to 10 s for each: "99\n" gives number 99
    // and name ":99".
    for (char c; number.size() < 16;) {
        pollfd ready{fds[0], POLLIN, 0};
        if (poll(&ready, 1, 10'000) <= 0 || read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty())
        fixture_failure("Xvfb did not start");
    server->number_ = std::stoi(number);
    server->name_ = ":" + number;

    if (options.window_manager) {
        // New windows do not take the focus by themselves: a test activates each one, and
        // sees the window manager act on exactly that request.
        server->config_ = std::make_unique<TempDir>();
        const auto rc = server->config_->path() / "rc.xml";
        std::ofstream(rc) << R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>no</focusNew></focus>
</openbox_config>
)";
        server->window_manager_ = Child::start(
            {"openbox", "--sm-disable", "--config-file", rc.string()}, server->name_, false);
        DisplayPtr display = open_display(server->name_);
        const Atom check = atom(display.get(), "_NET_SUPPORTING_WM_CHECK");
        if (!wait_until([&] {
                return cardinal_property(display.get(), DefaultRootWindow(display.get()), check)
                    .has_value();
            }))
            fixture_failure("openbox did not start");
        // openbox names itself before it manages windows; a window it maps proves it does.
        if (!wait_until([&] { return probe_window_maps(display.get()); }))
            fixture_failure("openbox does not map windows");
    }
    return server;
}

XServer::~XServer() {
    kill();
}

// The window manager goes first, while the server it is connected to still runs. The object and
// its name stay usable, so a test can go on asking about a dead display; the destructor's second
// call finds nothing left to stop.
void XServer::kill() {
    if (window_manager_)
        window_manager_->stop();
    if (xvfb_)
        xvfb_->stop();
}

int run_to_end(const std::vector<std::string>& argv, const std::string& display) {
    return Child::start(argv, display, false)->wait();
}

// Setting each CRTC to mode None with no outputs switches it off, leaving a running server without
// an active monitor. The final XSync makes sure the server has handled the requests before other
// connections look.
void disable_all_outputs(Display* display) {
    XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
    if (!resources)
        fixture_failure("no RandR screen resources");
    for (int i = 0; i < resources->ncrtc; ++i) {
        XRRSetCrtcConfig(display, resources, resources->crtcs[i], CurrentTime, 0, 0, None,
                         RR_Rotate_0, nullptr, 0);
    }
    XRRFreeScreenResources(resources);
    XSync(display, False);
}

// Changes DISPLAY for the whole process and remembers the old value, or that there was none.
// Instances may nest, provided they are destroyed in reverse order.
DisplayEnv::DisplayEnv(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY"))
        previous_ = old;
    setenv("DISPLAY", display.c_str(), 1);
}

DisplayEnv::~DisplayEnv() {
    if (previous_) {
        setenv("DISPLAY", previous_->c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

DisplayPtr open_display(const std::string& name) {
    DisplayPtr display(XOpenDisplay(name.c_str()));
    if (!display)
        fixture_failure("cannot open display " + name);
    return display;
}

// A missing property and a stored 0 both come back as None, so either means that no window is
// active.
Window active_window(Display* display) {
    return cardinal_property(display, DefaultRootWindow(display),
                             atom(display, "_NET_ACTIVE_WINDOW"))
        .value_or(None);
}

// Sends the request to the root window with the substructure masks, which is how it reaches the
// window manager, then waits for the root property to name the window. False means it never did in
// the time allowed.
bool activate(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // a pager asks: no focus-stealing prevention
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    return wait_for_active_window(display, window);
}

bool wait_for_active_window(Display* display, Window window) {
    return wait_until([&] { return active_window(display) == window; });
}

// Desktops count from 0, so 1 is the second. Success is judged by the root property the window
// manager updates, not by the request having been sent.
bool switch_desktop(Display* display, long number) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = DefaultRootWindow(display);
    event.xclient.message_type = atom(display, "_NET_CURRENT_DESKTOP");
    event.xclient.format = 32;
    event.xclient.data.l[0] = number;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    const Atom current = atom(display, "_NET_CURRENT_DESKTOP");
    return wait_until([&] {
        return cardinal_property(display, DefaultRootWindow(display), current) ==
               static_cast<unsigned long>(number);
    });
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/quorvane-x11-XXXXXX";
    if (!mkdtemp(pattern))
        fixture_failure("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as a destructor must not let an
    // exception out.
    std::filesystem::remove_all(path_, ignored);
}

// Makes a real copy, since for a symbolic link Linux would report the link's target as the running
// executable. Reusing a name in the same directory replaces the file, so an earlier process
// started from it must have ended: Linux refuses to overwrite a program that is running.
std::filesystem::path window_client_named(const std::filesystem::path& program,
                                          const std::filesystem::path& dir,
                                          const std::string& file_name) {
    const std::filesystem::path target = dir / file_name;
    std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target;
}

std::unique_ptr<ClientWindow> ClientWindow::open(const std::filesystem::path& program,
                                                 std::vector<std::string> args,
                                                 const std::optional<std::string>& display) {
    args.insert(args.begin(), program.string());
    std::unique_ptr<ClientWindow> client(new ClientWindow());
    client->child_ = Child::start(args, display, true);
    // The client prints its window id in decimal as its first line, so once this returns the
    // window exists. It need not be active yet; that takes activate().
    const std::string line = client->child_->read_line(10'000);
    if (line.empty())
        fixture_failure("window client " + program.string() + " did not start");
    client->window_ = std::stoul(line);
    return client;
}

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
    return out << f.descriptors << " fds, " << f.shared_segments << " SysV segments, " << f.clients
               << " X clients, " << f.resources << " X resources";
}

// Counts what this process and the server's clients hold at this moment. The directory iterator's
// own descriptor and the connection behind display are counted too, but equally each time, so only
// comparisons between two footprints mean anything.
Footprint footprint(Display* display) {
    Footprint f;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++f.descriptors;
    // Segments this process created; other programs on the machine come and go.
    std::ifstream segments("/proc/sysvipc/shm");
    std::string header;
    std::getline(segments, header);
    for (std::string line; std::getline(segments, line);) {
        std::istringstream fields(line);
        long key, id, perms, size, creator;
        // The fifth column is the process id of the segment's creator; the four before it are read
        // only to reach it.
        if (fields >> key >> id >> perms >> size >> creator && creator == getpid())
            ++f.shared_segments;
    }
    XResClient* clients = nullptr;
    XResQueryClients(display, &f.clients, &clients);
    for (int i = 0; i < f.clients; ++i) {
        int types = 0;
        XResType* counts = nullptr;
        XResQueryClientResources(display, clients[i].resource_base, &types, &counts);
        for (int t = 0; t < types; ++t)
            f.resources += counts[t].count;
        XFree(counts);
    }
    XFree(clients);
    return f;
}

// Polls for up to about 2 s (100 waits of 20 ms) because the server notices closed connections
// with a delay. The last reading is returned even if it never matched, so a failing comparison
// shows what was left.
Footprint settled_footprint(Display* display, const Footprint& expected) {
    Footprint now = footprint(display);
    for (int i = 0; i < 100 && now != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = footprint(display);
    }
    return now;
}

}  // namespace quorvane::xtest
