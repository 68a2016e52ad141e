// The tray facility of the shell: one icon in the desktop's notification area with a menu.
// Toolkit-free; the backend (src/shell/gtk/tray_gtk.cpp) puts it on the desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/expected.hpp"

namespace quorvane::shell {

class App;

// 8-bit RGBA pixels, straight alpha, rows top to bottom without padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes a PNG into 8-bit RGBA whatever its colour type or depth.
Expected<Image> decode_png(std::span<const std::uint8_t> png);

struct MenuItem {
    std::string id;
    std::string text;
    // In the menu notation: "CmdOrCtrl+Shift+S". Shown beside the item; never a global shortcut.
    std::string accelerator;
    bool enabled = true;
};
struct MenuSeparator {};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

struct Menu {
    std::vector<MenuEntry> entries;
};

// An accelerator taken apart. CmdOrCtrl (and Cmd, Ctrl, Control, CommandOrControl) mean Ctrl
// here; Super is the logo key.
struct Accelerator {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;  // "S", "Q", "F5", "Space"...
};
Expected<Accelerator> parse_accelerator(const std::string& text);

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };

struct TrayEvent {
    std::string tray_id;
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
};

using MenuHandler = std::function<void(App&, const std::string& item_id)>;
using TrayEventHandler = std::function<void(App&, const TrayEvent&)>;

struct TrayConfig {
    Image icon;
    Menu menu;
    std::string tooltip;
    std::string title;  // empty: none
    MenuHandler on_menu;
    TrayEventHandler on_event;
};

}  // namespace quorvane::shell
