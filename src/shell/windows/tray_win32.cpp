#include "shell/windows/tray_win32.hpp"

#include "shell/shell_parts.hpp"

#include "platform/windows/win32.hpp"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::shell::win32 {

namespace {

using platform::win32::last_error_text;
using platform::win32::wide_of;

// The icon's messages come to the window as this one.
constexpr UINT TRAY_CALLBACK = WM_APP + 1;
// Menu command ids start here; 0 is what a dismissed menu answers.
constexpr UINT FIRST_COMMAND = 1;

// A handle released by `Release` when its owner goes.
template <typename T, auto Release>
class Owned {
  public:
    Owned() = default;
    explicit Owned(T handle) : handle_(handle) {}
    Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    T get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset(T handle = nullptr) {
        if (handle_ != nullptr)
            Release(handle_);
        handle_ = handle;
    }

  private:
    T handle_ = nullptr;
};

using IconHandle = Owned<HICON, DestroyIcon>;
using BitmapHandle = Owned<HBITMAP, DeleteObject>;
using MenuHandle = Owned<HMENU, DestroyMenu>;
using WindowHandle = Owned<HWND, DestroyWindow>;

// Straight-alpha RGBA as an icon: a 32-bit top-down BGRA colour bitmap, whose alpha the system
// uses, and a mask that says the same for whatever draws icons without alpha.
Expected<IconHandle> icon_from(const Image& image) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = image.width;
    header.bV5Height = -image.height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    BitmapHandle color(CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&header),
                                        DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!color || bits == nullptr)
        return fail("Failed to create the tray icon: " + last_error_text());

    // Monochrome rows are padded to 16 bits; a set bit lets the background through.
    const std::size_t mask_stride = (static_cast<std::size_t>(image.width) + 15) / 16 * 2;
    std::vector<std::uint8_t> mask(mask_stride * static_cast<std::size_t>(image.height), 0);
    auto* out = static_cast<std::uint8_t*>(bits);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
            out[i] = image.rgba[i + 2];
            out[i + 1] = image.rgba[i + 1];
            out[i + 2] = image.rgba[i];
            out[i + 3] = image.rgba[i + 3];
            if (image.rgba[i + 3] < 128)
                mask[y * mask_stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    }
    GdiFlush();
    BitmapHandle mask_bitmap(CreateBitmap(image.width, image.height, 1, 1, mask.data()));
    if (!mask_bitmap)
        return fail("Failed to create the tray icon: " + last_error_text());

    // The icon copies both bitmaps; ours go when this returns.
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask_bitmap.get();
    info.hbmColor = color.get();
    IconHandle icon(CreateIconIndirect(&info));
    if (!icon)
        return fail("Failed to create the tray icon: " + last_error_text());
    return icon;
}

// The modifiers and key as a Windows menu shows them: "Ctrl+Shift+S".
std::string windows_notation(const Accelerator& accelerator) {
    std::string text;
    if (accelerator.ctrl)
        text += "Ctrl+";
    if (accelerator.alt)
        text += "Alt+";
    if (accelerator.shift)
        text += "Shift+";
    if (accelerator.super)
        text += "Win+";
    return text + accelerator.key;
}

// Menus take "&" for the access key; our texts have none, so their ampersands are literal.
std::wstring menu_label(const std::string& text) {
    std::wstring label;
    for (const wchar_t unit : wide_of(text)) {
        label += unit;
        if (unit == L'&')
            label += L'&';
    }
    return label;
}

// The tip field holds 127 units and a terminator; a surrogate pair is never split.
template <std::size_t N>
void copy_tip(const std::string& tooltip, wchar_t (&field)[N]) {
    std::wstring tip = wide_of(tooltip);
    constexpr std::size_t room = N - 1;
    if (tip.size() > room) {
        const bool splits_pair = tip[room - 1] >= 0xD800 && tip[room - 1] <= 0xDBFF;
        tip.resize(splits_pair ? room - 1 : room);
    }
    std::copy(tip.begin(), tip.end(), field);
    field[tip.size()] = L'\0';
}

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

Expected<void> register_window_class() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = TRAY_WINDOW_CLASS;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail("Failed to create the tray icon: " + last_error_text());
    return {};
}

}  // namespace

struct Tray::Impl {
    Impl(App& owner, TrayConfig tray) : app(owner), config(std::move(tray)) {}
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    void on_icon_message(UINT event, WPARAM anchor);
    void report(TrayEventKind kind, MouseButton button);
    void pop_up_menu(WPARAM anchor);
    void choose(UINT command);
    void add_icon();
    NOTIFYICONDATAW icon_data(UINT flags) const;

    App& app;
    TrayConfig config;
    std::string tray_id = "tray-" + std::to_string(TRAY_ICON_ID);
    UINT taskbar_created = 0;
    IconHandle icon;
    MenuHandle menu;
    // Item ids by command id, from FIRST_COMMAND on.
    std::vector<std::string> commands;
    WindowHandle window;
    bool added = false;
    // Version 4 tells a click by NIN_SELECT and WM_CONTEXTMENU; older shells by the button.
    bool version_4 = false;
    bool menu_open = false;
};

namespace {

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<Tray::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray == nullptr || tray->window.get() != window)
        return DefWindowProcW(window, message, wparam, lparam);
    return tray->handle(message, wparam, lparam);
}

}  // namespace

Tray::Impl::~Impl() {
    // Also when the add looked failed: a busy Explorer may time out yet keep the icon.
    if (window) {
        NOTIFYICONDATAW data = icon_data(0);
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
    // The window first: nothing may reach the handlers once the rest is gone.
    if (window)
        SetWindowLongPtrW(window.get(), GWLP_USERDATA, 0);
    window.reset();
}

NOTIFYICONDATAW Tray::Impl::icon_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window.get();
    data.uID = TRAY_ICON_ID;
    data.uFlags = flags;
    data.uCallbackMessage = TRAY_CALLBACK;
    data.hIcon = icon.get();
    copy_tip(config.tooltip, data.szTip);
    return data;
}

void Tray::Impl::add_icon() {
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (!added) {
        // A task bar that still shows our icon refuses a second one: bring it up to date.
        added = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    }
    if (added) {
        data.uVersion = NOTIFYICON_VERSION_4;
        version_4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    }
}

LRESULT Tray::Impl::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == TRAY_CALLBACK) {
        // Version 4 puts the event in the low word and the anchor point in wparam.
        on_icon_message(version_4 ? LOWORD(lparam) : static_cast<UINT>(lparam), wparam);
        return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0 && lparam == 0) {
        choose(LOWORD(wparam));
        return 0;
    }
    if (taskbar_created != 0 && message == taskbar_created) {
        // Explorer started (again): its notification area knows no icon of ours.
        add_icon();
        return 0;
    }
    return DefWindowProcW(window.get(), message, wparam, lparam);
}

void Tray::Impl::on_icon_message(UINT event, WPARAM anchor) {
    switch (event) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
            report(TrayEventKind::Click, MouseButton::Left);
            pop_up_menu(anchor);
            break;
        case WM_CONTEXTMENU:
            report(TrayEventKind::Click, MouseButton::Right);
            pop_up_menu(anchor);
            break;
        // With version 4 the same clicks also arrive as NIN_SELECT and WM_CONTEXTMENU.
        case WM_LBUTTONUP:
            if (!version_4) {
                report(TrayEventKind::Click, MouseButton::Left);
                pop_up_menu(anchor);
            }
            break;
        case WM_RBUTTONUP:
            if (!version_4) {
                report(TrayEventKind::Click, MouseButton::Right);
                pop_up_menu(anchor);
            }
            break;
        case WM_MBUTTONUP:
            report(TrayEventKind::Click, MouseButton::Middle);
            break;
        case WM_LBUTTONDBLCLK:
            report(TrayEventKind::DoubleClick, MouseButton::Left);
            break;
        case WM_RBUTTONDBLCLK:
            report(TrayEventKind::DoubleClick, MouseButton::Right);
            break;
        case WM_MOUSEMOVE:
            report(TrayEventKind::Move, MouseButton::Left);
            break;
        default:
            break;
    }
}

void Tray::Impl::report(TrayEventKind kind, MouseButton button) {
    if (!config.on_event)
        return;
    const TrayEvent event{tray_id, kind, button};
    run_guarded("tray event handler", [&] { config.on_event(app, event); });
}

void Tray::Impl::pop_up_menu(WPARAM anchor) {
    // A click while the menu is up (the menu loop dispatches it) must not open a second one.
    if (menu_open || !menu)
        return;
    POINT at{};
    if (version_4) {
        at.x = static_cast<short>(LOWORD(anchor));
        at.y = static_cast<short>(HIWORD(anchor));
    } else {
        GetCursorPos(&at);
    }
    // Without the foreground the menu would not close on a click elsewhere, and the posted
    // message makes the switch stick (the long-standing rule for notification menus).
    HWND before = GetForegroundWindow();
    SetForegroundWindow(window.get());
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    menu_open = true;
    // Bottom-aligned so the menu stands above the point and never covers the icon itself.
    TrackPopupMenuEx(menu.get(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y,
                     window.get(), nullptr);
    menu_open = false;
    // Dismissed with nothing else taking the foreground: our window that had it (the one the
    // click just brought forward) gets it back, or the keys would go to this hidden one.
    if (GetForegroundWindow() == window.get() && before != nullptr && IsWindowVisible(before) &&
        GetWindowThreadProcessId(before, nullptr) == GetCurrentThreadId())
        SetForegroundWindow(before);
    PostMessageW(window.get(), WM_NULL, 0, 0);
}

void Tray::Impl::choose(UINT command) {
    if (command < FIRST_COMMAND || command - FIRST_COMMAND >= commands.size() || !config.on_menu)
        return;
    const std::string& item_id = commands[command - FIRST_COMMAND];
    run_guarded("menu handler", [&] { config.on_menu(app, item_id); });
}

// --- Tray -------------------------------------------------------------------------------------

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

Expected<std::unique_ptr<Tray>> Tray::create(App& app, TrayConfig config) {
    const Image& image = config.icon;
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return fail("Failed to create the tray icon: the image is not 8-bit RGBA of its size");
    }
    auto impl = std::make_unique<Impl>(app, std::move(config));

    impl->menu.reset(CreatePopupMenu());
    if (!impl->menu)
        return fail("Failed to create the tray menu: " + last_error_text());
    for (const auto& entry : impl->config.menu.entries) {
        const auto* item = std::get_if<MenuItem>(&entry);
        if (item == nullptr) {
            if (!AppendMenuW(impl->menu.get(), MF_SEPARATOR, 0, nullptr))
                return fail("Failed to create the tray menu: " + last_error_text());
            continue;
        }
        std::wstring label = menu_label(item->text);
        if (!item->accelerator.empty()) {
            auto accelerator = parse_accelerator(item->accelerator);
            if (!accelerator)
                return fail("Failed to create the menu item " + item->id + ": " +
                            accelerator.error());
            // After a tab the text is shown in the menu's shortcut column; nothing is bound.
            label += L'\t' + wide_of(windows_notation(*accelerator));
        }
        const auto command = static_cast<UINT>(FIRST_COMMAND + impl->commands.size());
        const UINT flags = MF_STRING | (item->enabled ? MF_ENABLED : MF_GRAYED);
        if (!AppendMenuW(impl->menu.get(), flags, command, label.c_str()))
            return fail("Failed to create the menu item " + item->id + ": " + last_error_text());
        impl->commands.push_back(item->id);
    }

    auto icon = icon_from(impl->config.icon);
    if (!icon)
        return fail(icon.error());
    impl->icon = std::move(*icon);

    if (auto registered = register_window_class(); !registered)
        return fail(registered.error());
    impl->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    // Top-level though never shown: Explorer announces a restart to top-level windows only.
    // Not every failure sets an error code; a stale one (the class being known) would mislead.
    SetLastError(ERROR_SUCCESS);
    impl->window.reset(CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0,
                                       0, nullptr, nullptr, GetModuleHandleW(nullptr), impl.get()));
    if (!impl->window)
        return fail("Failed to create the tray icon: " +
                    (GetLastError() != ERROR_SUCCESS ? last_error_text()
                                                     : std::string("the system made no window")));
    if (impl->taskbar_created != 0) {
        // Also for a program run elevated, which lower processes may not otherwise message.
        ChangeWindowMessageFilterEx(impl->window.get(), impl->taskbar_created, MSGFLT_ALLOW,
                                    nullptr);
    }
    impl->add_icon();
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

bool Tray::has_host() const {
    return impl_->added;
}

}  // namespace quorvane::shell::win32
