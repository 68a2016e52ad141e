/*
 * Runs a private headless desktop for the screen cast tests and records its monitor over D-Bus.
 * MutterDesktop::start points the process's environment at a folder of its own, then brings up
 * PipeWire, WirePlumber and mutter, waiting where a later step needs an earlier one. open_window
 * can then put a plain window on that desktop. MutterScreenCast::record_monitor asks mutter for a
 * session and yields the PipeWire node to read from, so the desktop must be up first and has to
 * outlast the cast.
 */
#include "mutter_desktop.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/linux/glib_ptr.hpp"

namespace quorvane::screencast_test {
namespace {

using namespace std::chrono_literals;
using platform::glib::GErrorPtr;
using platform::glib::GObjectPtr;
using platform::glib::GVariantPtr;
using platform::glib::message_of;

// mutter on a software renderer takes a few seconds to come up on a busy machine.
constexpr auto PATIENCE = 30s;
constexpr const char* SCREENCAST_NAME = "org.gnome.Mutter.ScreenCast";
constexpr const char* SCREENCAST_PATH = "/org/gnome/Mutter/ScreenCast";
constexpr const char* SESSION_INTERFACE = "org.gnome.Mutter.ScreenCast.Session";
// Applies to one D-Bus call, in milliseconds; the overall waits go by PATIENCE.
constexpr gint CALL_TIMEOUT_MS = 10'000;

bool wait_until(const std::function<bool()>& condition) {
    return xtest::wait_until(condition, PATIENCE, 20ms);
}

// The pointer is borrowed: the static keeps its reference for the life of the process, so callers
// must not release it.
Expected<GDBusConnection*> session_bus() {
    GError* raw = nullptr;
    // The process's shared connection: mutter ties a ScreenCast session to the connection that
    // made it, so it has to outlive every session.
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    GErrorPtr error(raw);
    if (bus == nullptr)
        return fail(std::string("no session bus: ") + message_of(error));
    return bus;
}

// Takes over a floating parameters value, so callers pass g_variant_new results directly, or null
// for a method without arguments. A reply of another type than reply_type comes back as an error,
// which lets callers unpack it unchecked.
Expected<GVariantPtr> call(const char* path, const char* interface, const char* method,
                           GVariant* parameters, const char* reply_type) {
    auto bus = session_bus();
    if (!bus)
        return fail(bus.error());
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        *bus, SCREENCAST_NAME, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw));
    GErrorPtr error(raw);
    if (!reply)
        return fail(std::string(interface) + "." + method + ": " + message_of(error));
    return reply;
}

// Asks the bus itself whether the name has an owner, so the question doesn't depend on mutter
// answering. A failed call counts as "not yet", since start polls this.
bool screencast_offered() {
    auto bus = session_bus();
    if (!bus)
        return false;
    GVariantPtr reply(g_dbus_connection_call_sync(
        *bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", SCREENCAST_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

void set_env(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

}  // namespace

Expected<std::unique_ptr<MutterDesktop>> MutterDesktop::start(std::uint32_t width,
                                                              std::uint32_t height) {
    // Owns each process as soon as it is started, so the early returns below also shut down what
    // is already running.
    std::unique_ptr<MutterDesktop> desktop(new MutterDesktop());
    const std::filesystem::path root = desktop->folder_.path();
    const std::filesystem::path runtime = root / "runtime";
    std::filesystem::create_directories(runtime);
    // A runtime directory must be open to its owner only, and create_directories leaves the mode
    // to the umask.
    chmod(runtime.c_str(), 0700);
    // Nothing of the machine's own user leaks in, and nothing is written to its home.
    set_env("XDG_RUNTIME_DIR", runtime.string());
    set_env("HOME", root.string());
    set_env("XDG_CONFIG_HOME", (root / "config").string());
    set_env("XDG_STATE_HOME", (root / "state").string());
    set_env("XDG_CACHE_HOME", (root / "cache").string());
    set_env("GSETTINGS_BACKEND", "memory");
    // These would take precedence over the new runtime folder: with PIPEWIRE_REMOTE set, for
    // example, clients would look for another daemon than the pipewire-0 awaited below.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PIPEWIRE_REMOTE");

    desktop->pipewire_ = xtest::Child::start({"pipewire"}, std::nullopt, true);
    // The socket must exist before the next two processes start, as both are clients of this
    // daemon.
    if (!wait_until([&] { return std::filesystem::exists(runtime / "pipewire-0"); }))
        return fail("the PipeWire daemon did not start");
    // Links a stream to the node it names: PipeWire itself links nothing.
    desktop->session_manager_ = xtest::Child::start({"wireplumber"}, std::nullopt, true);
    // mutter takes the monitor's size as one word, such as 1280x720.
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    desktop->mutter_ = xtest::Child::start(
        {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", size}, std::nullopt,
        true);
    if (!wait_until(screencast_offered))
        return fail("mutter did not offer its ScreenCast interface within " +
                    std::to_string(PATIENCE.count()) + " s");
    if (!wait_until([&] { return std::filesystem::exists(runtime / "wayland-0"); }))
        return fail("mutter opened no Wayland socket");
    // Set only now, for clients started later such as the one in open_window; mutter itself was
    // started without it.
    set_env("WAYLAND_DISPLAY", "wayland-0");
    return desktop;
}

// Ends the processes in reverse order of their start, so that each client goes before the server
// it uses. The resets are explicit to keep this order independent of how the members are declared;
// folder_ is destroyed after them.
MutterDesktop::~MutterDesktop() {
    window_.reset();
    mutter_.reset();
    session_manager_.reset();
    pipewire_.reset();
}

// Returns only once the client reports "drawn", so a recording begun afterwards doesn't race the
// window's first paint. Anything else it prints, or silence for 30000 ms, is a failure.
Expected<void> MutterDesktop::open_window(const std::string& rrggbb, int width, int height) {
    set_env("GDK_BACKEND", "wayland");
    window_ = xtest::Child::start(
        {QUORVANE_SOLID_WINDOW, rrggbb, std::to_string(width), std::to_string(height)},
        std::nullopt, true);
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(PATIENCE);
    if (window_->read_line(static_cast<int>(deadline.count())) != "drawn")
        return fail("the window client did not paint its window");
    return {};
}

// The order of calls matters: create the session, add the monitor to it, subscribe to the stream's
// signal, and only then start.
Expected<std::unique_ptr<MutterScreenCast>> MutterScreenCast::record_monitor() {
    std::unique_ptr<MutterScreenCast> cast(new MutterScreenCast());
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    auto session = call(SCREENCAST_PATH, "org.gnome.Mutter.ScreenCast", "CreateSession",
                        g_variant_new("(a{sv})", &none), "(o)");
    if (!session)
        return fail(session.error());
    const gchar* path = nullptr;
    g_variant_get(session->get(), "(&o)", &path);
    // Kept in the object at once, so that from here on each early return stops the session through
    // the destructor.
    cast->session_ = path;

    // "" is the primary monitor; the cursor is left out of the picture (cursor-mode 0).
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    auto stream = call(cast->session_.c_str(), SESSION_INTERFACE, "RecordMonitor",
                       g_variant_new("(sa{sv})", "", &properties), "(o)");
    if (!stream)
        return fail(stream.error());
    // Borrowed from the reply, so stream has to stay alive while path is used below.
    g_variant_get(stream->get(), "(&o)", &path);

    // The node is announced once the session starts: listen on a context of this thread's.
    GMainContext* context = g_main_context_new();
    // GDBus delivers a signal to the context that was the thread's default at the time of
    // subscribing, so this must come before the subscription.
    g_main_context_push_thread_default(context);
    struct Added {
        bool arrived = false;
        guint32 node = 0;
    } added;
    auto bus = session_bus();
    // Subscribed before Start, or an announcement sent right away would be missed. The object path
    // limits it to this stream. The connection needs no check, as the calls above already went
    // through it.
    const guint watch = g_dbus_connection_signal_subscribe(
        *bus, SCREENCAST_NAME, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", path,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            // Runs inside the iteration below, on this same thread, so added needs no lock.
            auto* added = static_cast<Added*>(data);
            g_variant_get(parameters, "(u)", &added->node);
            added->arrived = true;
        },
        &added, nullptr);
    auto started = call(cast->session_.c_str(), SESSION_INTERFACE, "Start", nullptr, "()");
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (started && !added.arrived && std::chrono::steady_clock::now() < deadline) {
        // Doesn't block, so the deadline is checked even if no signal ever comes; the sleep keeps
        // the loop from spinning.
        if (!g_main_context_iteration(context, FALSE))
            std::this_thread::sleep_for(10ms);
    }
    // Has to happen before added goes out of scope, since the callback holds its address.
    g_dbus_connection_signal_unsubscribe(*bus, watch);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!started)
        return fail(started.error());
    if (!added.arrived)
        return fail("mutter announced no PipeWire stream");
    cast->node_id_ = added.node;
    return cast;
}

Expected<void> MutterScreenCast::stop() {
    if (stopped_)
        return {};
    // Set before the call, so the destructor sends no second Stop after an explicit one, whether
    // or not that succeeded.
    stopped_ = true;
    auto reply = call(session_.c_str(), SESSION_INTERFACE, "Stop", nullptr, "()");
    if (!reply)
        return fail(reply.error());
    return {};
}

// A destructor has no way to report an error, so the result is dropped; a test that cares calls
// stop() itself first.
MutterScreenCast::~MutterScreenCast() {
    (void)stop();
}

}  // namespace quorvane::screencast_test
