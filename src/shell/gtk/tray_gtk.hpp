// The tray icon on a Linux desktop. Where a StatusNotifierWatcher is on the session bus the icon
// is a StatusNotifierItem with a dbusmenu menu; where there is none it is an XEmbed icon
// (GtkStatusIcon) for X11 panels. The two swap when a watcher comes or goes.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace quorvane::shell::gtk {

class Tray {
  public:
    // `app_id` names the item to the desktop (the application identifier).
    static Expected<std::unique_ptr<Tray>> create(App& app, TrayConfig config,
                                                  const std::string& app_id);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Whether a host shows the icon now: a watcher with a host registered for the item, or an
    // XEmbed tray that has embedded the fallback icon.
    bool has_host() const;

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::shell::gtk
