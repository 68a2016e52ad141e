// A stand-in for the desktop portal on the test's session bus, to reach what a real desktop
// does only now and then: a refusal, a portal that never answers, a picture of a desktop of
// several monitors, a screen-sharing session granted or refused.
//
//   fake_portal [--screencast grant|refuse [--node N]] picture PNG | refuse | stall
//
// The last word is how Screenshot answers: a fresh copy of PNG (code 0), code 1 as a player's
// "Deny" gives, or never. ScreenCast is offered only with --screencast: "grant" starts a
// session (answering a restore token "token-<n>"), "refuse" answers its Start with code 1.
// With --node the session's stream is PipeWire node N and its remote a connection to the
// PipeWire daemon of XDG_RUNTIME_DIR, as a desktop hands over its compositor's stream; without,
// the remote cannot be opened.
//
// Prints "ready" once it owns the portal's name, then a line for each call:
//   screenshot interactive=<b> token=<handle_token> [file=<path>]
//   create-session token=<session_handle_token>
//   select types=<u> multiple=<b> persist=<u|none> restore=<token|none>
//   start
//   remote
//   close-session
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The order of the interfaces matters: they are looked up by position, [0] Screenshot and [1]
// ScreenCast in main, [2] Session in screencast. GDBus checks incoming calls against this
// description and rejects unknown methods and wrong argument types itself, so the handlers read
// their parameters unchecked.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

// One instance lives in main and reaches the D-Bus callbacks as their user data. They all run on
// the main loop's thread, so the counters need no lock.
struct Portal {
    std::string screenshot;  // picture, refuse, stall
    std::string picture;
    std::string screencast;  // grant, refuse, or empty: not offered
    guint32 node = 0;        // the stream's PipeWire node; 0: no PipeWire
    std::string folder;
    // Copies numbered so far; main deletes screenshot-1.png up to this number when it ends.
    unsigned pictures = 0;
    // Counts granted Starts, not CreateSession calls, and numbers the restore tokens.
    unsigned sessions = 0;
    GDBusNodeInfo* info = nullptr;
};

// Flushed per line because stdout is block-buffered when it is a pipe, and a test waiting for the
// line would otherwise not see it.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Turns a bus name into a path element, in which ':' and '.' are not allowed: ":1.42" becomes
// "1_42".
std::string unique_part(const gchar* sender) {
    std::string unique = sender + 1;  // without the leading ':'
    for (auto& c : unique)
        c = c == '.' ? '_' : c;
    return unique;
}

// "&s" lends a pointer into the variant, and the returned string is a copy that outlives it. A
// missing key and a value of another type both give "none".
std::string text_option(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? value : "none";
}

// An option present with value 0 gives "0", so the log tells it apart from an absent one.
std::string number_option(GVariant* options, const char* key) {
    guint32 value = 0;
    return g_variant_lookup(options, key, "u", &value) ? std::to_string(value) : "none";
}

std::string flag_option(GVariant* options, const char* key) {
    gboolean value = FALSE;
    if (!g_variant_lookup(options, key, "b", &value))
        return "none";
    return value ? "true" : "false";
}

// What a delayed Response needs once the method handler has returned. Sender and path are copied
// because the handler's strings may be gone by then; the connection is borrowed from main, which
// holds it until the loop has ended.
struct PendingResponse {
    GDBusConnection* bus;
    std::string destination;
    std::string path;
    guint32 code;
    GVariant* results;  // floating until sent
};

// Timer callback that sends the signal to the caller alone, not as a broadcast. The "@a{sv}" takes
// over the floating results, so deleting the struct is all that remains, and G_SOURCE_REMOVE keeps
// the timer from firing again on freed memory.
gboolean send_response(gpointer data) {
    auto* pending = static_cast<PendingResponse*>(data);
    g_dbus_connection_emit_signal(pending->bus, pending->destination.c_str(), pending->path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", pending->code, pending->results),
                                  nullptr);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Returns the Request's path to the caller now and its Response a moment later, as a real
// portal does.
void answer(GDBusConnection* bus, const gchar* sender, GDBusMethodInvocation* invocation,
            GVariant* options, guint32 code, GVariant* results) {
    // Built from the sender and its token so that the caller can work out the path and subscribe
    // before it calls: sender ":1.42" with token "t7" gives ".../request/1_42/t7". Without a token
    // the last element is "none".
    const std::string path = "/org/freedesktop/portal/desktop/request/" + unique_part(sender) +
                             "/" + text_option(options, "handle_token");
    // Replying gives up the invocation, so it must not be touched after this.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    g_timeout_add(50, send_response, new PendingResponse{bus, sender, path, code, results});
}

// The element type is spelled out because an empty array has no element to infer it from. The
// result is floating, for the variant or answer it is passed to.
GVariant* empty_results() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

// Copies the picture so that the caller can delete the file it is handed while the original serves
// the next call. Returns an empty path if reading or writing fails.
std::string copy_picture(Portal& portal) {
    gchar* bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(portal.picture.c_str(), &bytes, &size, nullptr))
        return {};
    // The number is used up even if the write fails; the first copy is screenshot-1.png.
    const std::string path =
        portal.folder + "/screenshot-" + std::to_string(++portal.pictures) + ".png";
    const bool written =
        g_file_set_contents(path.c_str(), bytes, static_cast<gssize>(size), nullptr);
    g_free(bytes);
    return written ? path : std::string();
}

void screenshot(Portal& portal, GDBusConnection* bus, const gchar* sender, GVariant* options,
                GDBusMethodInvocation* invocation) {
    std::string file;
    if (portal.screenshot == "picture")
        file = copy_picture(portal);
    // Logged before any reply, so the line is already out when the caller learns the outcome.
    say("screenshot interactive=" + flag_option(options, "interactive") +
        " token=" + text_option(options, "handle_token") + (file.empty() ? "" : " file=" + file));
    // The method call itself succeeds and returns a Request path; it is the Response signal that
    // never follows, so the caller waits on that.
    if (portal.screenshot == "stall") {
        const std::string path = "/org/freedesktop/portal/desktop/request/" + unique_part(sender) +
                                 "/" + text_option(options, "handle_token");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        return;
    }
    // Code 1 is the player's refusal. Code 2 covers the rest that has no file, such as a PNG that
    // could not be read or copied.
    if (portal.screenshot == "refuse" || file.empty()) {
        answer(bus, sender, invocation, options, portal.screenshot == "refuse" ? 1 : 2,
               empty_results());
        return;
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
    g_free(uri);
    answer(bus, sender, invocation, options, 0, g_variant_builder_end(&results));
}

// Returns a connected socket that the caller owns, or -1 if the variable is unset, the path is too
// long or nothing accepts the connection.
int pipewire_connection() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr)
        return -1;
    const std::string path = std::string(runtime) + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // ">=" keeps room for the terminating NUL: with a sun_path of 108 bytes the longest path
    // accepted has 107.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Session has Close as its single method, so the name is not looked at. A null value replies with
// an empty tuple.
void on_session_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    say("close-session");
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void screencast(Portal& portal, GDBusConnection* bus, const gchar* sender, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation) {
    // The options are the last argument of each ScreenCast method, at index 0 for CreateSession, 1
    // for SelectSources and OpenPipeWireRemote, 2 for Start. This is a new reference, released at
    // the end.
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    if (std::strcmp(method, "CreateSession") == 0) {
        const std::string token = text_option(options, "session_handle_token");
        say("create-session token=" + token);
        const std::string session =
            "/org/freedesktop/portal/desktop/session/" + unique_part(sender) + "/" + token;
        static const GDBusInterfaceVTable session_vtable{on_session_call, nullptr, nullptr, {}};
        // Registered before the answer, so that Close finds an object as soon as the caller knows
        // the handle.
        g_dbus_connection_register_object(bus, session.c_str(), portal.info->interfaces[2],
                                          &session_vtable, &portal, nullptr, nullptr);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // The handle is sent as a string ("s"), not as an object path ("o"), and a reader must
        // look it up with that type.
        g_variant_builder_add(&results, "{sv}", "session_handle",
                              g_variant_new_string(session.c_str()));
        answer(bus, sender, invocation, options, 0, g_variant_builder_end(&results));
    } else if (std::strcmp(method, "SelectSources") == 0) {
        // The tests compare this whole line, so the order and spelling of its fields are part of
        // the contract.
        say("select types=" + number_option(options, "types") +
            " multiple=" + flag_option(options, "multiple") +
            " persist=" + number_option(options, "persist_mode") +
            " restore=" + text_option(options, "restore_token"));
        answer(bus, sender, invocation, options, 0, empty_results());
    } else if (std::strcmp(method, "Start") == 0) {
        say("start");
        if (portal.screencast == "refuse") {
            answer(bus, sender, invocation, options, 1, empty_results());
        } else {
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            GVariantBuilder streams;
            g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
            // One stream, with no properties. Without --node the 42 merely fills the field, since
            // opening the remote then fails.
            g_variant_builder_add(&streams, "(u@a{sv})", portal.node ? portal.node : 42u,
                                  empty_results());
            g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
            // The first granted Start gives "token-1", the next "token-2". A restore token
            // presented in SelectSources is logged but does not change this.
            const std::string token = "token-" + std::to_string(++portal.sessions);
            g_variant_builder_add(&results, "{sv}", "restore_token",
                                  g_variant_new_string(token.c_str()));
            answer(bus, sender, invocation, options, 0, g_variant_builder_end(&results));
        }
    } else {
        // OpenPipeWireRemote is the one method left. It replies directly with a descriptor or an
        // error, with no Request and Response.
        say("remote");
        const int fd = portal.node ? pipewire_connection() : -1;
        if (fd < 0) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "no PipeWire here");
        } else {
            GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the fd
            // The 0 in "(h)" is an index into the descriptor list, not a descriptor. The reply
            // keeps its own reference to the list, hence the unref after it.
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                                    g_variant_new("(h)", 0), fds);
            g_object_unref(fds);
        }
    }
    g_variant_unref(options);
}

// Serves both interfaces of the desktop object, told apart by interface name. Screenshot's options
// come second, after parent_window.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* interface,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer data) {
    auto& portal = *static_cast<Portal*>(data);
    if (std::strcmp(interface, "org.freedesktop.portal.Screenshot") == 0) {
        GVariant* options = g_variant_get_child_value(parameters, 1);
        screenshot(portal, bus, sender, options, invocation);
        g_variant_unref(options);
        return;
    }
    screencast(portal, bus, sender, method, parameters, invocation);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar*,
                 GError**, gpointer) {
    // A ScreenCast of version 4 and later remembers a granted session (persist_mode).
    return g_variant_new_uint32(
        std::strcmp(interface, "org.freedesktop.portal.ScreenCast") == 0 ? 4 : 1);
}

// Comes after main has registered the objects, so a test that has read "ready" can call at once.
void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
    say("ready");
}

// GDBus also calls this when the name is already taken or the connection closes; the program then
// cleans up and ends instead of waiting unseen.
void on_name_lost(GDBusConnection*, const gchar*, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// Runs from the main loop rather than inside the signal handler, where GLib calls would not be
// allowed.
gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    Portal portal;
    int arg = 1;
    // The options are recognised in this order only, --screencast before --node, and each needs a
    // word after it.
    if (arg + 1 < argc && std::strcmp(argv[arg], "--screencast") == 0) {
        portal.screencast = argv[arg + 1];
        arg += 2;
    }
    if (arg + 1 < argc && std::strcmp(argv[arg], "--node") == 0) {
        // Text that is not a number gives 0, which means no PipeWire.
        portal.node = static_cast<guint32>(std::strtoul(argv[arg + 1], nullptr, 10));
        arg += 2;
    }
    // "picture" needs its PNG: with "fake_portal picture", argc is 2 and arg 1, so arg + 1 reaches
    // argc and the usage is printed.
    if (arg >= argc || (std::strcmp(argv[arg], "picture") == 0 && arg + 1 >= argc)) {
        std::fprintf(stderr,
                     "usage: fake_portal [--screencast grant|refuse [--node N]] picture PNG | "
                     "refuse | stall\n");
        return 2;
    }
    portal.screenshot = argv[arg];
    portal.picture = arg + 1 < argc ? argv[arg + 1] : "";
    gchar* folder = g_dir_make_tmp("fake-portal-XXXXXX", nullptr);
    portal.folder = folder;
    g_free(folder);

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return 1;
    portal.info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                      portal.info->interfaces[0], &vtable, &portal, nullptr,
                                      nullptr);
    // Left unregistered, ScreenCast does not exist on the object and calls to it get a D-Bus
    // error, as on a desktop without screen sharing.
    if (!portal.screencast.empty())
        g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                          portal.info->interfaces[1], &vtable, &portal, nullptr,
                                          nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Comes last of the setup, because owning the name is what makes callers find the objects.
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 on_name_acquired, on_name_lost, loop, nullptr);
    // Ended by the test: the pictures' folder goes with us.
    g_unix_signal_add(SIGTERM, quit_loop, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(portal.info);
    g_object_unref(bus);
    // Copies the caller has already deleted just fail to unlink. The files must go first, as
    // g_rmdir removes only an empty folder.
    for (unsigned picture = 1; picture <= portal.pictures; ++picture)
        g_unlink((portal.folder + "/screenshot-" + std::to_string(picture) + ".png").c_str());
    g_rmdir(portal.folder.c_str());
    return 0;
}
