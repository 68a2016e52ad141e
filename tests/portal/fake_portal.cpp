// A stand-in for the desktop portal's Screenshot interface on the test's session bus, to reach
// what a real desktop does only now and then: a refusal, a portal that never answers, a picture
// of a desktop of several monitors.
//
//   fake_portal picture PNG    answers each call with a fresh copy of PNG (code 0)
//   fake_portal refuse         answers each call with code 1, as a player's "Deny" does
//   fake_portal stall          returns the Request and never answers it
//
// Prints "ready" once it owns the portal's name, then for each call a line
// "call interactive=<true|false> token=<handle_token> file=<path>" (file only when there is one).
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

struct Portal {
    std::string mode;
    std::string picture;
    std::string folder;
    unsigned calls = 0;
};

struct PendingResponse {
    GDBusConnection* bus;
    std::string destination;
    std::string path;
    guint32 code;
    std::string uri;
};

gboolean send_response(gpointer data) {
    auto* pending = static_cast<PendingResponse*>(data);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!pending->uri.empty())
        g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(pending->uri.c_str()));
    g_dbus_connection_emit_signal(pending->bus, pending->destination.c_str(), pending->path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", pending->code, &results), nullptr);
    delete pending;
    return G_SOURCE_REMOVE;
}

std::string copy_picture(Portal& portal) {
    gchar* bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(portal.picture.c_str(), &bytes, &size, nullptr))
        return {};
    const std::string path =
        portal.folder + "/screenshot-" + std::to_string(++portal.calls) + ".png";
    const bool written =
        g_file_set_contents(path.c_str(), bytes, static_cast<gssize>(size), nullptr);
    g_free(bytes);
    return written ? path : std::string();
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& portal = *static_cast<Portal*>(data);
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
    const gchar* token = "none";
    gboolean interactive = FALSE;
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "interactive", "b", &interactive);

    std::string unique = sender + 1;  // without the leading ':'
    for (auto& c : unique)
        c = c == '.' ? '_' : c;
    const std::string path =
        "/org/freedesktop/portal/desktop/request/" + unique + "/" + std::string(token);
    std::string file;
    if (portal.mode == "picture")
        file = copy_picture(portal);
    std::printf("call interactive=%s token=%s%s%s\n", interactive ? "true" : "false", token,
                file.empty() ? "" : " file=", file.c_str());
    std::fflush(stdout);
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    if (portal.mode == "stall")
        return;
    // The answer comes after the call returns, as a real portal's does.
    auto* pending = new PendingResponse{bus, sender, path, portal.mode == "refuse" ? 1u : 0u, {}};
    if (!file.empty()) {
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        pending->uri = uri;
        g_free(uri);
    } else if (portal.mode == "picture") {
        pending->code = 2;
    }
    g_timeout_add(50, send_response, pending);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                 gpointer) {
    return g_variant_new_uint32(1);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "picture") == 0 && argc < 3)) {
        std::fprintf(stderr, "usage: fake_portal picture PNG | refuse | stall\n");
        return 2;
    }
    Portal portal{argv[1], argc > 2 ? argv[2] : "", {}, 0};
    gchar* folder = g_dir_make_tmp("fake-portal-XXXXXX", nullptr);
    portal.folder = folder;
    g_free(folder);

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return 1;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                      &vtable, &portal, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 on_name_acquired, on_name_lost, loop, nullptr);
    // Ended by the test: the pictures' folder goes with us.
    g_unix_signal_add(SIGTERM, quit_loop, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    for (unsigned call = 1; call <= portal.calls; ++call)
        g_unlink((portal.folder + "/screenshot-" + std::to_string(call) + ".png").c_str());
    g_rmdir(portal.folder.c_str());
    return 0;
}
