// Owning pointers for GLib, GObject, JSC and WebKit objects, so every early return frees what it
// took: the platform layer's, and what only the shell needs.
#pragma once

#include "platform/linux/glib_ptr.hpp"

namespace quorvane::shell::gtk {

using platform::glib::GBytesPtr;
using platform::glib::GCharPtr;
using platform::glib::GErrorPtr;
using platform::glib::GObjectPtr;
using platform::glib::GUriPtr;
using platform::glib::GVariantPtr;
using platform::glib::message_of;
using platform::glib::Releaser;

// Takes our own strong reference, sinking a floating one (fresh GtkWidgets are floating).
template <typename T>
GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

}  // namespace quorvane::shell::gtk
