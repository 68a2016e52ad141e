/*
 * Puts a tray icon with a menu on the desktop, over D-Bus as a StatusNotifierItem where a watcher
 * accepts it and as a GtkStatusIcon otherwise. Tray::create checks the image and accelerators,
 * builds the GTK popup, exports the item and its dbusmenu tree, tries to register with the watcher
 * and then follows the watcher's name for later changes. Clicks and menu choices from either route
 * end in report or activate_item, which run the handlers held in the config. registered_with is
 * the shared state: empty means no watcher holds the item and the status icon is wanted. C
 * callbacks receive a raw Impl pointer, so the name watch and the signal handlers have to be gone
 * before the Impl is.
 */
#include "shell/gtk/tray_gtk.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/shell_parts.hpp"

namespace quorvane::shell {

namespace gtk {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
// Used twice and must agree: export_item registers the object here, and register_with_watcher
// tells the watcher to look for it here.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// The same path goes to the dbusmenu server and into the item's Menu property, which is how a host
// finds the menu.
constexpr const char* MENU_PATH = "/MenuBar";
// Long enough for a busy host, short enough that a hung one cannot freeze the window for long.
constexpr int BUS_TIMEOUT_MS = 1000;
// Key under which both popup widgets and dbusmenu items carry a copy of their menu id; the two
// activation callbacks read it back to learn which entry was chosen.
constexpr const char* ITEM_ID_KEY = "quorvane-menu-item-id";

// Introspection data that export_item parses to register the object. Tray::Impl::property must
// answer each property declared here, with a value of the declared type, so a property added in
// one place needs adding in the other.
constexpr const char* ITEM_XML = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>
)xml";

using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, Releaser<g_dbus_node_info_unref>>;

// An object exported on a connection, unexported when this goes.
class ObjectExport {
  public:
    ObjectExport() = default;
    // Takes its own reference on the connection, so the connection still exists when the object is
    // unregistered. The id is the non-zero value returned by g_dbus_connection_register_object.
    ObjectExport(GDBusConnection* bus, guint id)
        : bus_(static_cast<GDBusConnection*>(g_object_ref(bus))), id_(id) {}
    // Leaves the source with id 0, which release() treats as nothing to do, so the object is
    // unregistered exactly once.
    ObjectExport(ObjectExport&& other) noexcept
        : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}
    // Unregisters what this object held before taking over the other export; overwriting id_ first
    // would lose the only handle to the old registration. Self-assignment is skipped, as it would
    // release the export being kept.
    ObjectExport& operator=(ObjectExport&& other) noexcept {
        if (this != &other) {
            release();
            bus_ = std::move(other.bus_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~ObjectExport() { release(); }

  private:
    // Clears the id afterwards, so a second call does nothing. GLib uses 0 for a failed
    // registration, which makes it usable as the empty state.
    void release() {
        if (id_ != 0) {
            g_dbus_connection_unregister_object(bus_.get(), id_);
            id_ = 0;
        }
    }
    GObjectPtr<GDBusConnection> bus_;
    guint id_ = 0;
};

// A bus name watch, ended when this goes.
class NameWatch {
  public:
    NameWatch() = default;
    explicit NameWatch(guint id) : id_(id) {}
    NameWatch(NameWatch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    NameWatch& operator=(NameWatch&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~NameWatch() { reset(); }
    // Public because the Impl destructor ends the watch ahead of its other teardown, rather than
    // waiting for member destruction. Repeated calls are harmless, since the id is zeroed after
    // the first.
    void reset() {
        if (id_ != 0) {
            g_bus_unwatch_name(id_);
            id_ = 0;
        }
    }

  private:
    guint id_ = 0;
};

// Menu labels use "_" for the access key; our texts have none, so their underscores are literal.
std::string menu_label(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') {
            out += '_';
        }
    }
    return out;
}

// Builds dbusmenu's shortcut value, an array of key presses where each press is an array of
// modifier names ending with the key. Ctrl+Shift+Q gives [["Control", "Shift", "Q"]], so the outer
// array has one element here. The result is a floating reference for the caller to pass on.
GVariant* shortcut_variant(const Accelerator& accelerator) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    if (accelerator.ctrl) {
        g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_CONTROL);
    }
    if (accelerator.alt) {
        g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_ALT);
    }
    if (accelerator.shift) {
        g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_SHIFT);
    }
    if (accelerator.super) {
        g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_SUPER);
    }
    g_variant_builder_add(&keys, "s", accelerator.key.c_str());
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE("aas"));
    g_variant_builder_add_value(&shortcut, g_variant_builder_end(&keys));
    return g_variant_builder_end(&shortcut);
}

// Turns a key name into a GDK keysym for the popup's accelerator label. "Q" is looked up as "q",
// while longer names such as "F5" go through unchanged because their case matters. GDK returns
// GDK_KEY_VoidSymbol for a name it does not know.
guint keyval_of(const std::string& key) {
    std::string name = key;
    // Letters name their lower-case keysym; the label shows them in upper case anyway.
    if (name.size() == 1) {
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    }
    return gdk_keyval_from_name(name.c_str());
}

GdkModifierType modifiers_of(const Accelerator& accelerator) {
    unsigned mods = 0;
    mods |= accelerator.ctrl ? GDK_CONTROL_MASK : 0;
    mods |= accelerator.shift ? GDK_SHIFT_MASK : 0;
    // GTK 3 represents Alt as MOD1.
    mods |= accelerator.alt ? GDK_MOD1_MASK : 0;
    mods |= accelerator.super ? GDK_SUPER_MASK : 0;
    return static_cast<GdkModifierType>(mods);
}

// IconPixmap wants ARGB32 in network byte order: A, R, G, B per pixel.
GVariant* pixmaps_of(const Image& image) {
    // An image without a positive width and height yields an empty array, which is still a valid
    // value of the type. Otherwise the array holds a single pixmap at the image's own size.
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    if (image.width > 0 && image.height > 0) {
        std::vector<guint8> argb(image.rgba.size());
        // Moves alpha from last place to first: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20,
        // 30. Working byte by byte gives network order whatever the machine's endianness, and the
        // i + 3 bound keeps a trailing partial pixel from being read.
        for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
            argb[i] = image.rgba[i + 3];
            argb[i + 1] = image.rgba[i];
            argb[i + 2] = image.rgba[i + 1];
            argb[i + 3] = image.rgba[i + 2];
        }
        // The bytes are copied into the variant, so the local vector may go out of scope. The "@"
        // in the next format string then hands over this ready-made value instead of building one.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&pixmaps, "(ii@ay)", image.width, image.height, bytes);
    }
    return g_variant_builder_end(&pixmaps);
}

// The element type has to be spelled out, because GVariant cannot infer it from an array with no
// children.
GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// State and logic behind Tray. Its address is given to GLib as callback data, so it is neither
// copied nor moved; create moves only the unique_ptr that owns it.
struct Tray::Impl {
    Impl(App& owner, TrayConfig tray, std::string name)
        : app(owner), config(std::move(tray)), app_id(std::move(name)) {}
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void report(TrayEventKind kind, MouseButton button);
    void activate_item(const std::string& item_id);
    void build_popup();
    void popup_at_pointer(const GdkEvent* event);
    void popup_at(int x, int y);

    Expected<void> export_item(GDBusConnection* connection);
    void build_dbusmenu();
    bool register_with_watcher();
    void watcher_appeared(const char* owner);
    void watcher_vanished();
    bool watcher_has_host() const;

    void show_fallback(bool visible);
    GVariant* property(const char* name) const;

    App& app;
    // Owned copy, read again after construction: property() serves the title, tooltip and icon
    // from it on request, and the event handlers are called from it.
    TrayConfig config;
    std::string app_id;
    // Menu shown by this process, for clicks on the status icon and for a host's ContextMenu call.
    // Hosts that draw the menu themselves use the dbusmenu tree instead.
    GObjectPtr<GtkWidget> popup;
    // StatusNotifierItem
    GObjectPtr<GDBusConnection> bus;
    NodeInfoPtr node;
    // Unexports the item when destroyed, which happens after the destructor's body has run.
    ObjectExport item;
    GObjectPtr<DbusmenuServer> menu_server;
    GObjectPtr<DbusmenuMenuitem> menu_root;
    // Kept so that the destructor can reach each entry and disconnect its handlers.
    std::vector<GObjectPtr<DbusmenuMenuitem>> menu_items;
    NameWatch watch;
    std::string registered_with;  // the watcher's unique name while the item is registered
    // XEmbed fallback
    GObjectPtr<GtkStatusIcon> status_icon;
};

namespace {

Tray::Impl* impl_of(gpointer data) {
    return static_cast<Tray::Impl*>(data);
}

// --- StatusNotifierItem callbacks -----------------------------------------------------------

void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* tray = impl_of(data);
    // Answer first: a handler that shows the window must not keep the host waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string name = method;
    if (name == "Activate") {
        tray->report(TrayEventKind::Click, MouseButton::Left);
    } else if (name == "SecondaryActivate") {
        tray->report(TrayEventKind::Click, MouseButton::Middle);
    } else if (name == "ContextMenu") {
        gint x = 0;
        gint y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        tray->report(TrayEventKind::Click, MouseButton::Right);
        tray->popup_at(x, y);
    }
}

// GDBus requires an error to be set whenever a property getter returns null, so a name that
// property() does not know is turned into one here.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError** error, gpointer data) {
    GVariant* value = impl_of(data)->property(property);
    if (value == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    }
    return value;
}

// No setter is given, which fits the XML, where all properties are read-only.
const GDBusInterfaceVTable ITEM_VTABLE = {on_item_method, on_item_property, nullptr, {}};

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    impl_of(data)->watcher_appeared(owner);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    impl_of(data)->watcher_vanished();
}

void on_dbusmenu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
    if (id != nullptr) {
        impl_of(data)->activate_item(id);
    }
}

// A host opens our menu on a right click: for the program that is a click like any other.
gboolean on_dbusmenu_opened(DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer data) {
    impl_of(data)->report(TrayEventKind::Click, MouseButton::Right);
    return FALSE;
}

// --- GTK callbacks ----------------------------------------------------------------------------

void on_popup_item(GtkMenuItem* item, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
    if (id != nullptr) {
        impl_of(data)->activate_item(id);
    }
}

// Handles presses on the status icon. Buttons other than the secondary and middle ones count as
// left.
gboolean on_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = impl_of(data);
    const MouseButton button = event->button == GDK_BUTTON_SECONDARY ? MouseButton::Right
                               : event->button == GDK_BUTTON_MIDDLE  ? MouseButton::Middle
                                                                     : MouseButton::Left;
    // GDK sends the double and triple press events in addition to the plain presses, so
    // DoubleClick comes on top of Click events and does not replace them. Returning here also
    // keeps the menu from being opened again.
    if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
        tray->report(TrayEventKind::DoubleClick, button);
        return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS) {
        return FALSE;
    }
    tray->report(TrayEventKind::Click, button);
    // The menu opens on a left click as well as on a right one.
    if (button != MouseButton::Middle) {
        tray->popup_at_pointer(reinterpret_cast<const GdkEvent*>(event));
    }
    return TRUE;
}

}  // namespace

// --- Tray::Impl -------------------------------------------------------------------------------

Tray::Impl::~Impl() {
    // Stops watcher callbacks before anything they touch, such as status_icon, is taken apart.
    watch.reset();
    // These objects are reference counted and the menu server refers to them as well, so dropping
    // our references need not end them. Disconnecting by data removes the handlers that carry this
    // pointer.
    for (auto& entry : menu_items) {
        g_signal_handlers_disconnect_by_data(entry.get(), this);
    }
    if (menu_root) {
        g_signal_handlers_disconnect_by_data(menu_root.get(), this);
    }
    if (status_icon) {
        g_signal_handlers_disconnect_by_data(status_icon.get(), this);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon.get(), FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    if (popup) {
        gtk_widget_destroy(popup.get());
    }
    // Quit from the menu ends the process right after this: the answer to the host's menu
    // call, still queued on the bus's worker thread, must go out first.
    if (bus) {
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    }
}

// Common end of clicks from D-Bus, dbusmenu and the status icon. Without an event handler in the
// config, clicks are dropped.
void Tray::Impl::report(TrayEventKind kind, MouseButton button) {
    if (!config.on_event) {
        return;
    }
    const TrayEvent event{app_id, kind, button};
    run_guarded("tray event handler", [&] { config.on_event(app, event); });
}

// Both menus end here, so a choice behaves the same whether the host or GTK drew the menu. The
// argument is the id from the config, not dbusmenu's numeric one.
void Tray::Impl::activate_item(const std::string& item_id) {
    if (config.on_menu) {
        run_guarded("menu handler", [&] { config.on_menu(app, item_id); });
    }
}

// Builds the GTK version of the menu once, from the same entries as build_dbusmenu. A change to
// how an entry is presented usually belongs in both.
void Tray::Impl::build_popup() {
    popup = retain(gtk_menu_new());
    for (const auto& entry : config.menu.entries) {
        GtkWidget* widget = nullptr;
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            widget = gtk_menu_item_new_with_label(menu_label(item->text).c_str());
            // A menu item made with a plain label has underline parsing off. Turning it on is what
            // makes the doubled underscores from menu_label show as single ones.
            gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget), TRUE);
            gtk_widget_set_sensitive(widget, item->enabled ? TRUE : FALSE);
            // An entry without an accelerator is left without one. Bad non-empty texts do not get
            // this far, because create rejects them.
            if (auto accelerator = parse_accelerator(item->accelerator);
                accelerator && !item->accelerator.empty()) {
                // Shown beside the text only: no shortcut is bound.
                GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
                if (GTK_IS_ACCEL_LABEL(label)) {
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyval_of(accelerator->key),
                                              modifiers_of(*accelerator));
                }
            }
            // The widget owns a duplicate of the id and frees it with itself, so the callback does
            // not depend on where the config keeps its strings.
            g_object_set_data_full(G_OBJECT(widget), ITEM_ID_KEY, g_strdup(item->id.c_str()),
                                   g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(on_popup_item), this);
        } else {
            widget = gtk_separator_menu_item_new();
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(popup.get()), widget);
    }
}

void Tray::Impl::popup_at_pointer(const GdkEvent* event) {
    gtk_menu_popup_at_pointer(GTK_MENU(popup.get()), event);
}

// Opens the menu with its top-left corner at root window coordinates: the anchor is a 1 by 1
// rectangle and both gravities are north-west. A D-Bus call brings no GDK event, hence the null
// trigger event. Without a root window nothing opens.
void Tray::Impl::popup_at(int x, int y) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_screen_get_default());
    if (root == nullptr) {
        return;
    }
    const GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup.get()), root, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
}

// Answers property reads from the config at the time of the call. Each value is a new floating
// variant that GDBus takes over, and null means the name is unknown.
GVariant* Tray::Impl::property(const char* name) const {
    const std::string_view key = name;
    if (key == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (key == "Id") {
        return g_variant_new_string(app_id.c_str());
    }
    if (key == "Title") {
        return g_variant_new_string(config.title.c_str());
    }
    if (key == "Status") {
        return g_variant_new_string("Active");
    }
    if (key == "WindowId") {
        return g_variant_new_int32(0);
    }
    // No themed icons are named; the image travels as pixel data in IconPixmap instead.
    if (key == "IconName" || key == "IconThemePath" || key == "OverlayIconName" ||
        key == "AttentionIconName" || key == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (key == "IconPixmap") {
        return pixmaps_of(config.icon);
    }
    if (key == "OverlayIconPixmap" || key == "AttentionIconPixmap") {
        return no_pixmaps();
    }
    if (key == "ToolTip") {
        // The four fields are icon name, icon pixmaps, title and description. The tooltip text
        // goes in the title field, and the rest stay empty.
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), config.tooltip.c_str(), "");
    }
    if (key == "ItemIsMenu") {
        // Activate is how a host reports a primary click, which brings the window forward.
        return g_variant_new_boolean(FALSE);
    }
    if (key == "Menu") {
        return g_variant_new_object_path(MENU_PATH);
    }
    return nullptr;
}

// Exports the item and its menu on the given connection. It has to succeed before any watcher
// call, since those go through bus, which is set here only once registration has worked.
Expected<void> Tray::Impl::export_item(GDBusConnection* connection) {
    GError* raw_error = nullptr;
    node.reset(g_dbus_node_info_new_for_xml(ITEM_XML, &raw_error));
    GErrorPtr error(raw_error);
    if (!node) {
        return fail(std::string("Failed to describe the tray item: ") + message_of(error));
    }
    GDBusInterfaceInfo* interface = g_dbus_node_info_lookup_interface(node.get(), ITEM_INTERFACE);
    // GLib expects an error pointer to be null on entry, so it is cleared before being used for a
    // second call.
    raw_error = nullptr;
    const guint id = g_dbus_connection_register_object(connection, ITEM_PATH, interface,
                                                       &ITEM_VTABLE, this, nullptr, &raw_error);
    error.reset(raw_error);
    if (id == 0) {
        return fail(std::string("Failed to export the tray item: ") + message_of(error));
    }
    item = ObjectExport(connection, id);
    bus.reset(static_cast<GDBusConnection*>(g_object_ref(connection)));
    build_dbusmenu();
    return {};
}

// Publishes the menu in the form a host can fetch and draw itself, with one child per config
// entry.
void Tray::Impl::build_dbusmenu() {
    // dbusmenu exports itself on the shared session connection, the one the item is on.
    menu_server.reset(dbusmenu_server_new(MENU_PATH));
    menu_root.reset(dbusmenu_menuitem_new_with_id(0));
    // Marks the root as having a submenu, so that hosts look for its children.
    dbusmenu_menuitem_property_set(menu_root.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    g_signal_connect(menu_root.get(), "event::" DBUSMENU_MENUITEM_EVENT_OPENED,
                     G_CALLBACK(on_dbusmenu_opened), this);
    // 0 belongs to the root, so children count from 1. Separators use up a number too: item,
    // separator, item become 1, 2 and 3.
    gint next_id = 1;
    for (const auto& entry : config.menu.entries) {
        GObjectPtr<DbusmenuMenuitem> child(dbusmenu_menuitem_new_with_id(next_id++));
        if (const auto* menu_item = std::get_if<MenuItem>(&entry)) {
            dbusmenu_menuitem_property_set(child.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                           menu_label(menu_item->text).c_str());
            // Written only for disabled entries, because dbusmenu treats an item without this
            // property as enabled.
            if (!menu_item->enabled) {
                dbusmenu_menuitem_property_set_bool(child.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                                    FALSE);
            }
            if (auto accelerator = parse_accelerator(menu_item->accelerator);
                accelerator && !menu_item->accelerator.empty()) {
                dbusmenu_menuitem_property_set_variant(child.get(), DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                       shortcut_variant(*accelerator));
            }
            g_object_set_data_full(G_OBJECT(child.get()), ITEM_ID_KEY,
                                   g_strdup(menu_item->id.c_str()), g_free);
            g_signal_connect(child.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(on_dbusmenu_activated), this);
        } else {
            dbusmenu_menuitem_property_set(child.get(), DBUSMENU_MENUITEM_PROP_TYPE,
                                           DBUSMENU_CLIENT_TYPES_SEPARATOR);
        }
        dbusmenu_menuitem_child_append(menu_root.get(), child.get());
        menu_items.push_back(std::move(child));
    }
    // Set after the children are attached, so the server starts out with the complete tree.
    dbusmenu_server_set_root(menu_server.get(), menu_root.get());
}

// Blocks for at most BUS_TIMEOUT_MS and does not start a watcher that is not running. Only the
// object path is sent; no bus name is claimed for the item, so the sender of the call identifies
// the connection. The error text is dropped, since the caller needs only success or failure to
// choose an icon.
bool Tray::Impl::register_with_watcher() {
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), WATCHER_NAME, WATCHER_PATH, WATCHER_INTERFACE, "RegisterStatusNotifierItem",
        g_variant_new("(s)", ITEM_PATH), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_TIMEOUT_MS,
        nullptr, &raw_error));
    GErrorPtr error(raw_error);
    return reply != nullptr;
}

// Called by create directly and later by the name watch, so the same owner can be reported twice;
// the comparison stops a second registration. A restarted watcher has a new unique name, say
// ":1.57" after ":1.20", and gets a fresh registration. A failed attempt leaves registered_with
// empty, so the next report tries again even for the same owner.
void Tray::Impl::watcher_appeared(const char* owner) {
    if (owner == nullptr || registered_with == owner) {
        return;
    }
    if (register_with_watcher()) {
        registered_with = owner;
        show_fallback(false);
    } else {
        registered_with.clear();
        show_fallback(true);
    }
}

void Tray::Impl::watcher_vanished() {
    registered_with.clear();
    show_fallback(true);
}

// Asks the watcher whether a host is there to show its items, which registration alone does not
// tell. It makes a blocking call on each use. No reply, or a value that is not a boolean, counts
// as yes.
bool Tray::Impl::watcher_has_host() const {
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", WATCHER_INTERFACE, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_TIMEOUT_MS, nullptr,
        &raw_error));
    GErrorPtr error(raw_error);
    if (!reply) {
        // A watcher that does not say is taken at its word that it is there for hosts.
        return true;
    }
    // Properties.Get wraps its answer twice: the reply is a tuple holding a variant, and the
    // variant holds the boolean.
    GVariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    GVariantPtr value(g_variant_get_variant(boxed.get()));
    return !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) ||
           g_variant_get_boolean(value.get()) != FALSE;
}

namespace {

// An XEmbed icon lives in an X11 system tray; on any other display GTK cannot make one.
bool display_is_x11() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

}  // namespace

// Shows or hides the XEmbed icon. It is made on the first request to show it and afterwards only
// toggled, so a watcher that comes and goes reuses one icon. Hiding an icon that was never made,
// or asking for one off X11, does nothing.
void Tray::Impl::show_fallback(bool visible) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!status_icon) {
        if (!visible || !display_is_x11()) {
            return;
        }
        const Image& icon = config.icon;
        // Copies the pixels, so the pixbuf does not depend on the config's buffer. Rows are
        // tightly packed at width * 4 bytes, which matches the size that create has checked.
        GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
        status_icon.reset(pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf.get())
                                 : gtk_status_icon_new());
        gtk_status_icon_set_tooltip_text(status_icon.get(), config.tooltip.c_str());
        if (!config.title.empty()) {
            gtk_status_icon_set_title(status_icon.get(), config.title.c_str());
        }
        gtk_status_icon_set_name(status_icon.get(), app_id.c_str());
        g_signal_connect(status_icon.get(), "button-press-event", G_CALLBACK(on_icon_press), this);
    }
    gtk_status_icon_set_visible(status_icon.get(), visible ? TRUE : FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// --- Tray -------------------------------------------------------------------------------------

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Tray::~Tray() = default;

// Fails on a bad image, a bad accelerator or a failed export. A missing session bus, a missing
// watcher or a refused registration is no failure and leads to the status icon instead.
Expected<std::unique_ptr<Tray>> Tray::create(App& app, TrayConfig config,
                                             const std::string& app_id) {
    // Requires exactly four bytes per pixel: a 22 by 22 image needs 1936. The cast comes before
    // the multiplications, so they are done in std::size_t and not in int.
    if (config.icon.width <= 0 || config.icon.height <= 0 ||
        config.icon.rgba.size() !=
            static_cast<std::size_t>(config.icon.width) * config.icon.height * 4) {
        return fail("Failed to create the tray icon: the image is not 8-bit RGBA of its size");
    }
    // Accelerators are checked before anything is built, so the menu builders can skip an
    // unparsable one without an error going unnoticed.
    for (const auto& entry : config.menu.entries) {
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            if (auto parsed = parse_accelerator(item->accelerator);
                !parsed && !item->accelerator.empty()) {
                return fail("Failed to create the menu item " + item->id + ": " + parsed.error());
            }
        }
    }
    auto impl = std::make_unique<Impl>(app, std::move(config), app_id);
    impl->build_popup();

    // No session bus (a bare X session, a sandbox): the XEmbed icon is all there can be.
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (session) {
        if (auto exported = impl->export_item(session.get()); !exported) {
            return fail(exported.error());
        }
        raw_error = nullptr;
        // Asks for the watcher's current owner synchronously, because the name watch reports it
        // only later, from the main loop. Without this the fallback icon would be shown first even
        // where a watcher is running.
        GVariantPtr owner(g_dbus_connection_call_sync(
            session.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, &raw_error));
        error.reset(raw_error);
        if (owner) {
            const char* name = nullptr;
            // The "&s" format borrows the string from the reply, which stays alive for the call
            // below; watcher_appeared keeps its own copy.
            g_variant_get(owner.get(), "(&s)", &name);
            impl->watcher_appeared(name);
        }
        // Panels restart and extensions get switched on and off: follow the watcher.
        impl->watch = NameWatch(g_bus_watch_name_on_connection(
            session.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
            on_watcher_vanished, impl.get(), nullptr));
    }
    // Covers a missing bus and a missing watcher. After a refused registration watcher_appeared
    // has already asked for the icon, and asking again changes nothing.
    if (impl->registered_with.empty()) {
        impl->show_fallback(true);
    }
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// Tells whether the icon has somewhere to appear. A registered item depends on the watcher's
// answer; otherwise the status icon must exist, be visible and have been taken in by a system
// tray.
bool Tray::has_host() const {
    if (!impl_->registered_with.empty()) {
        return impl_->watcher_has_host();
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return impl_->status_icon && gtk_status_icon_get_visible(impl_->status_icon.get()) &&
           gtk_status_icon_is_embedded(impl_->status_icon.get());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace gtk
}  // namespace quorvane::shell
