// Handing addresses, files and update packages to the desktop through GIO.
#include <gio/gio.h>

#include <memory>

#include "shell/desktop.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/installer.hpp"

namespace quorvane::shell {

using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

Expected<void> open_with_default_handler(const std::string& uri) {
    GError* raw_error = nullptr;
    const bool launched =
        g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error) != FALSE;
    GErrorPtr error(raw_error);
    if (!launched) {
        return fail("Failed to open " + uri + ": " + gtk::message_of(error));
    }
    return {};
}

Expected<void> open_path_with_default_handler(const std::filesystem::path& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    return open_with_default_handler(uri.get());
}

// A Linux package (.deb, AppImage...) goes to the desktop's handler for its type, a package
// installer; Windows' install modes mean nothing here.
Expected<void> run_update_package(const std::filesystem::path& package, std::string_view) {
    return open_path_with_default_handler(package);
}

Expected<void> reveal_in_file_manager(const std::filesystem::path& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    // The file manager interface selects the item; where no file manager offers it, the folder
    // alone is the next best thing.
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (bus) {
        const gchar* uris[] = {uri.get(), nullptr};
        raw_error = nullptr;
        gtk::GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw_error));
        error.reset(raw_error);
        if (reply) {
            return {};
        }
    }
    GObjectPtr<GFile> parent(g_file_get_parent(file.get()));
    if (!parent) {
        return fail("Failed to reveal " + path.string() + ": it has no folder");
    }
    GCharPtr folder(g_file_get_uri(parent.get()));
    return open_with_default_handler(folder.get());
}

// A package manager replaces the files of a running program without harm.
bool update_ends_program() {
    return false;
}

}  // namespace quorvane::shell
