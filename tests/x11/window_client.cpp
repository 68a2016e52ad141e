// A tiny X client for the observer tests: one window with the title, colour, picture and
// _NET_WM_PID it is told to have. Prints the window id once the window is on screen, then
// lives until its stdin closes.
//
//   window_client [--windows-program PATH] [--title UTF8] [--wm-name LATIN1] [--pid N|none]
//                 [--client-machine NAME] [--color RRGGBB] [--pattern SEED] [--geometry WxH+X+Y]
//                 [--override]
//
// --windows-program (first) makes the process look as Wine makes a Windows program look: its
// executable stays this file (the loader), argv[0] is the program's Windows path and the
// command name that path's file name, cut by the kernel to 15 bytes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "x_server.hpp"

namespace {

struct Options {
    std::optional<std::string> title;
    std::optional<std::string> wm_name;
    std::optional<long> pid = static_cast<long>(getpid());
    std::optional<std::string> client_machine;
    unsigned long color = 0x808080;
    std::optional<std::uint32_t> pattern_seed;
    unsigned width = 200, height = 150;
    int x = 0, y = 0;
    bool override_redirect = false;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc || (i < argc && !std::strcmp(argv[i], "--override")); ++i) {
        const std::string key = argv[i];
        if (key == "--override") {
            options.override_redirect = true;
            continue;
        }
        const char* value = argv[++i];
        if (key == "--title")
            options.title = value;
        else if (key == "--wm-name")
            options.wm_name = value;
        else if (key == "--pid")
            options.pid =
                std::strcmp(value, "none") ? std::optional<long>(std::atol(value)) : std::nullopt;
        else if (key == "--client-machine")
            options.client_machine = value;
        else if (key == "--color")
            options.color = std::strtoul(value, nullptr, 16);
        else if (key == "--pattern")
            options.pattern_seed = std::strtoul(value, nullptr, 10);
        else if (key == "--geometry")
            std::sscanf(value, "%ux%u+%d+%d", &options.width, &options.height, &options.x,
                        &options.y);
    }
    return options;
}

void set_text(Display* display, Window window, const char* property, const char* type,
              const std::string& text) {
    XChangeProperty(display, window, XInternAtom(display, property, False),
                    XInternAtom(display, type, False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
}

// The picture is the window's background, so the server repaints it by itself.
void set_pattern(Display* display, Window window, const Options& options) {
    const int screen = DefaultScreen(display);
    Pixmap pixmap = XCreatePixmap(display, window, options.width, options.height,
                                  DefaultDepth(display, screen));
    auto* data = static_cast<char*>(std::malloc(std::size_t{options.width} * options.height * 4));
    XImage* image =
        XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                     ZPixmap, 0, data, options.width, options.height, 32, 0);
    for (unsigned y = 0; y < options.height; ++y) {
        for (unsigned x = 0; x < options.width; ++x) {
            const auto rgb = quorvane::xtest::pattern_rgb(*options.pattern_seed, x, y);
            XPutPixel(image, static_cast<int>(x), static_cast<int>(y),
                      (static_cast<unsigned long>(rgb[0]) << 16) | (rgb[1] << 8) | rgb[2]);
        }
    }
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, options.width, options.height);
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, window, pixmap);
    XFreePixmap(display, pixmap);
}

// Runs again with the Windows path as argv[0], then names itself after the path's file name.
void become_windows_program(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--windows-program") != 0)
        return;
    const char* path = argv[2];
    if (std::strcmp(argv[0], path) != 0) {
        std::vector<char*> args(argv, argv + argc + 1);
        args[0] = const_cast<char*>(path);
        execv("/proc/self/exe", args.data());
        std::_Exit(127);
    }
    const char* separator = std::strrchr(path, '\\');
    prctl(PR_SET_NAME, separator ? separator + 1 : path);
}

}  // namespace

int main(int argc, char** argv) {
    become_windows_program(argc, argv);
    const Options options = parse(argc, argv);
    // A server going away is part of some tests: end quietly.
    XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const Window root = DefaultRootWindow(display);

    XSetWindowAttributes attributes{};
    attributes.background_pixel = options.color;
    attributes.override_redirect = options.override_redirect;
    attributes.event_mask = StructureNotifyMask | ExposureMask;
    const Window window = XCreateWindow(
        display, root, options.x, options.y, options.width, options.height, 0, CopyFromParent,
        InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);

    char host[HOST_NAME_MAX + 1] = "";
    gethostname(host, sizeof host - 1);
    set_text(display, window, "WM_CLIENT_MACHINE", "STRING", options.client_machine.value_or(host));
    if (options.title)
        set_text(display, window, "_NET_WM_NAME", "UTF8_STRING", *options.title);
    if (options.wm_name)
        set_text(display, window, "WM_NAME", "STRING", *options.wm_name);
    if (options.pid) {
        const long pid = *options.pid;
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL,
                        32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (options.pattern_seed)
        set_pattern(display, window, options);
    if (!options.override_redirect) {
        // Keep the window where it was asked to be.
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = options.x;
        hints.y = options.y;
        hints.width = static_cast<int>(options.width);
        hints.height = static_cast<int>(options.height);
        XSetWMNormalHints(display, window, &hints);
    }
    XMapRaised(display, window);

    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window)
            break;
    }
    XSync(display, False);
    std::printf("%lu\n", window);
    std::fflush(stdout);

    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    while (poll(fds, 2, -1) >= 0) {
        if (fds[0].revents) {
            char byte;
            if (read(0, &byte, 1) <= 0)
                break;
        }
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
    }
    XCloseDisplay(display);
    return 0;
}
