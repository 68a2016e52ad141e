// A minimal StatusNotifierWatcher for the tray tests: owns org.kde.StatusNotifierWatcher on the
// session bus, records the items that register and says so on stdout, one line each:
//   READY                      once the name is ours
//   REGISTERED <service><path> for every item, as a Plasma watcher records it
// With --no-host it reports that no host is there to show the items.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/glib_ptr.hpp"

namespace {

constexpr const char* NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* PATH = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before the handlers run, so on_method can
// unpack its argument without testing the signature, and on_property is asked only for the names
// listed here.
constexpr const char* XML = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
)xml";

// One instance lives on main's stack and reaches every callback that needs it as user data. The
// callbacks run from the main loop on one thread, so no lock is needed.
struct Watcher {
    bool host = true;
    // Kept in order of first registration, without duplicates.
    std::vector<std::string> items;
    // Borrowed from main's LoopPtr. It must be set before the name is requested, because on_lost
    // dereferences it.
    GMainLoop* loop = nullptr;
};

void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* interface,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
    auto* watcher = static_cast<Watcher*>(data);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the text from `parameters`, so it is not freed and must be copied to
        // outlive the call.
        g_variant_get(parameters, "(&s)", &service);
        // An item may send an object path or a bus name. "/Item" from sender ":1.42" becomes
        // ":1.42/Item", while "org.example.App" becomes "org.example.App/StatusNotifierItem".
        const std::string entry = service[0] == '/' ? std::string(sender) + service
                                                    : std::string(service) + "/StatusNotifierItem";
        bool known = false;
        for (const auto& item : watcher->items) {
            known = known || item == entry;
        }
        // A repeated registration leaves the list as it is, but is still printed and signalled
        // below.
        if (!known) {
            watcher->items.push_back(entry);
        }
        std::printf("REGISTERED %s\n", entry.c_str());
        // A piped stdout is block-buffered, so without the flush a test waiting for this line
        // would not see it in time.
        std::fflush(stdout);
        g_dbus_connection_emit_signal(bus, nullptr, PATH, interface, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", entry.c_str()), nullptr);
    }
    // Both methods end here with an empty reply; without it the caller would wait until its call
    // timed out. Registering a host changes no state: the host flag comes from the command line
    // alone.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError**, gpointer data) {
    auto* watcher = static_cast<Watcher*>(data);
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder items;
        // Naming the array type up front lets an empty list still end as a valid "as" value.
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const auto& item : watcher->items) {
            g_variant_builder_add(&items, "s", item.c_str());
        }
        return g_variant_builder_end(&items);
    }
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) {
        return g_variant_new_boolean(watcher->host);
    }
    // The one property left is ProtocolVersion.
    return g_variant_new_int32(0);
}

const GDBusInterfaceVTable VTABLE = {on_method, on_property, nullptr, {}};

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
    std::printf("READY\n");
    std::fflush(stdout);
}

// Also runs when the name already has an owner, since main asks for it without the replace flag.
// Quitting the loop lets main go on to its cleanup.
void on_lost(GDBusConnection*, const gchar*, gpointer data) {
    std::fprintf(stderr, "sni_watcher: lost or could not own %s\n", NAME);
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

}  // namespace

using quorvane::shell::gtk::Releaser;
using BusPtr = std::unique_ptr<GDBusConnection, Releaser<g_object_unref>>;
using NodePtr = std::unique_ptr<GDBusNodeInfo, Releaser<g_dbus_node_info_unref>>;
using LoopPtr = std::unique_ptr<GMainLoop, Releaser<g_main_loop_unref>>;
using ErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;

int main(int argc, char** argv) {
    Watcher watcher;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-host") == 0) {
            watcher.host = false;
        }
    }
    GError* raw_error = nullptr;
    BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!bus) {
        std::fprintf(stderr, "sni_watcher: no session bus: %s\n", error->message);
        return 1;
    }
    NodePtr node(g_dbus_node_info_new_for_xml(XML, nullptr));
    // GLib needs the error location to be null on entry.
    raw_error = nullptr;
    // The object is exported before the name is requested, so a client that sees the name, or a
    // test that reads READY, finds it answering.
    const guint object = g_dbus_connection_register_object(bus.get(), PATH, node->interfaces[0],
                                                           &VTABLE, &watcher, nullptr, &raw_error);
    error.reset(raw_error);
    if (object == 0) {
        std::fprintf(stderr, "sni_watcher: %s\n", error->message);
        return 1;
    }
    LoopPtr loop(g_main_loop_new(nullptr, FALSE));
    watcher.loop = loop.get();
    // The request is asynchronous: its outcome reaches on_acquired or on_lost once the loop runs.
    const guint owner = g_bus_own_name_on_connection(bus.get(), NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                     on_acquired, on_lost, &watcher, nullptr);
    // Runs until the test ends it, or until the name is lost.
    g_main_loop_run(loop.get());
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus.get(), object);
    // Only on_lost quits the loop, so getting here means the name is not held, hence the failure
    // status.
    return 1;
}
