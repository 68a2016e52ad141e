// The tray icon on Windows: one icon in the task bar's notification area, owned by a hidden
// window of its own that receives the icon's messages and pops up its menu.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace quorvane::shell::win32 {

// The hidden window's class and the icon's id beside it, by which tools (and Explorer) tell our
// icon apart.
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"QuorvaneTrayWindow";
inline constexpr unsigned TRAY_ICON_ID = 1;

class Tray {
  public:
    // On the UI thread (a thread with a message loop). `app` is handed to the handlers.
    // A task bar that is not there yet is no error: the icon goes up when it announces itself.
    static Expected<std::unique_ptr<Tray>> create(App& app, TrayConfig config);
    // Removes the icon and destroys its window, icon and menu.
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Whether the notification area took the icon (the last time it was added).
    bool has_host() const;

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::shell::win32
