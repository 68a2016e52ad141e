// The tray icon in the task bar of Wine's virtual desktop: real pointer and key events from
// xdotool on the icon and its menu, the icon's pixels and tooltip read back from the task bar,
// the menu read back from its own window.
#include <gtest/gtest.h>

#include "platform/windows/win32.hpp"

#include <commctrl.h>
#include <shellapi.h>

#include <array>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shell/windows/tray_win32.hpp"
#include "win_fixture.hpp"

namespace quorvane {
namespace {

using namespace wintest;
using platform::win32::UniqueHandle;
using platform::win32::wide_of;
using shell::MouseButton;
using shell::TrayEvent;
using shell::TrayEventKind;

using Rgb = std::array<int, 3>;

// 32 x 32: the left half opaque red, the right half fully transparent blue. Swapped channels
// show blue, an ignored alpha shows the blue half, an inverted mask hides the red one.
shell::Image half_red_icon() {
    shell::Image image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * 32 + x) * 4;
            const bool left = x < 16;
            image.rgba[i] = left ? 255 : 0;
            image.rgba[i + 1] = 0;
            image.rgba[i + 2] = left ? 0 : 255;
            image.rgba[i + 3] = left ? 255 : 0;
        }
    }
    return image;
}

// "Quorvane \u2713 \u00dcberwachung", as UTF-8.
const std::string TOOLTIP =
    "Quorvane \xE2\x9C\x93 \xC3\x9C"
    "berwachung";
const std::wstring TOOLTIP_WIDE = L"Quorvane \u2713 \u00dcberwachung";

// What the handlers saw, from the UI thread.
struct Recorder {
    std::mutex mutex;
    std::vector<TrayEvent> events;
    std::vector<std::string> chosen;

    int count(TrayEventKind kind, MouseButton button) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& event : events)
            n += event.kind == kind && (kind == TrayEventKind::Move || event.button == button);
        return n;
    }
    int clicks() {
        return count(TrayEventKind::Click, MouseButton::Left) +
               count(TrayEventKind::Click, MouseButton::Right) +
               count(TrayEventKind::Click, MouseButton::Middle);
    }
    std::vector<std::string> menu_choices() {
        std::lock_guard lock(mutex);
        return chosen;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
        chosen.clear();
    }
};

shell::TrayConfig config_for(Recorder& recorder) {
    shell::Menu menu;
    menu.entries = {
        shell::MenuItem{"toggle", "Show/Hide", "CmdOrCtrl+Shift+S"},
        shell::MenuSeparator{},
        shell::MenuItem{"quit", "Quit", "CmdOrCtrl+Q"},
        shell::MenuItem{"pause", "Pause & resume", "Alt+F5", false},
    };
    return shell::TrayConfig{
        half_red_icon(),
        std::move(menu),
        TOOLTIP,
        std::string(),
        [&recorder](shell::App&, const std::string& id) {
            std::lock_guard lock(recorder.mutex);
            recorder.chosen.push_back(id);
        },
        [&recorder](shell::App&, const TrayEvent& event) {
            {
                std::lock_guard lock(recorder.mutex);
                recorder.events.push_back(event);
            }
            // A handler that throws must cost the program nothing.
            if (event.kind == TrayEventKind::Move)
                throw std::runtime_error("moved");
        },
    };
}

// A UI thread of its own: creates the tray, runs the message loop, destroys the tray on stop.
class TrayThread {
  public:
    explicit TrayThread(shell::TrayConfig config) {
        std::promise<std::string> created;
        auto result = created.get_future();
        thread_ = std::thread([this, &created, config = std::move(config)]() mutable {
            thread_id_ = GetCurrentThreadId();
            auto tray = shell::win32::Tray::create(app_, std::move(config));
            if (!tray) {
                created.set_value(tray.error());
                return;
            }
            tray_ = std::move(*tray);
            created.set_value("");
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                if (message.hwnd == nullptr && message.message == RUN) {
                    (*reinterpret_cast<std::function<void()>*>(message.lParam))();
                    continue;
                }
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            tray_.reset();
        });
        error_ = result.get();
    }
    ~TrayThread() { stop(); }

    const std::string& error() const { return error_; }

    bool has_host() {
        bool host = false;
        run([&] { host = tray_ && tray_->has_host(); });
        return host;
    }
    // Ends the loop; the tray goes with it.
    void stop() {
        if (!thread_.joinable())
            return;
        // A menu left open by a failed check would keep the loop from seeing the quit.
        if (HWND window = FindWindowW(shell::win32::TRAY_WINDOW_CLASS, nullptr))
            PostMessageW(window, WM_CANCELMODE, 0, 0);
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }

  private:
    static constexpr UINT RUN = WM_APP + 50;
    void run(std::function<void()> work) {
        std::promise<void> done;
        std::function<void()> task = [&] {
            work();
            done.set_value();
        };
        PostThreadMessageW(thread_id_, RUN, 0, reinterpret_cast<LPARAM>(&task));
        done.get_future().wait();
    }

    shell::App app_{nullptr};  // the handlers here never call it
    std::unique_ptr<shell::win32::Tray> tray_;
    std::thread thread_;
    DWORD thread_id_ = 0;
    std::string error_;
};

std::string at(POINT point) {
    return std::to_string(point.x) + " " + std::to_string(point.y);
}

// The task bar's icon slots are squares as high as the bar, filled from its right end; ours is
// the only icon, so it sits in the last one.
struct Slot {
    POINT center{};
    POINT red{};          // in the icon's left half
    POINT transparent{};  // in its right half
    POINT bare{};         // the bar left of the slot
};
Slot icon_slot() {
    Slot slot;
    HWND bar = FindWindowW(L"Shell_TrayWnd", nullptr);
    RECT rect{};
    if (bar == nullptr || !GetWindowRect(bar, &rect)) {
        ADD_FAILURE() << "no task bar";
        return slot;
    }
    const LONG side = rect.bottom - rect.top;
    slot.center = {rect.right - side / 2, rect.top + side / 2};
    slot.red = {slot.center.x - side / 5, slot.center.y};
    slot.transparent = {slot.center.x + side / 5, slot.center.y};
    slot.bare = {rect.right - 2 * side, slot.center.y};
    return slot;
}

Rgb screen_pixel(POINT point) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 1;
    info.bmiHeader.biHeight = -1;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, 1, 1, screen, point.x, point.y, SRCCOPY);
    GdiFlush();
    const auto* bgra = static_cast<const std::uint8_t*>(bits);
    const Rgb rgb{bgra[2], bgra[1], bgra[0]};
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return rgb;
}

// The texts of the task bar's tooltip tools. They live in another process, so the tool record
// and the text buffer go into its memory for the control to fill.
std::vector<std::wstring> taskbar_tooltips() {
    std::vector<std::wstring> texts;
    DWORD bar_process = 0;
    GetWindowThreadProcessId(FindWindowW(L"Shell_TrayWnd", nullptr), &bar_process);
    UniqueHandle process(
        OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, bar_process));
    if (!process)
        return texts;
    constexpr SIZE_T TEXT_OFFSET = 1024;
    constexpr SIZE_T TEXT_UNITS = 1024;
    auto* remote = static_cast<char*>(VirtualAllocEx(process.get(), nullptr,
                                                     TEXT_OFFSET + TEXT_UNITS * sizeof(wchar_t),
                                                     MEM_COMMIT, PAGE_READWRITE));
    if (remote == nullptr)
        return texts;
    HWND tip = nullptr;
    while ((tip = FindWindowExW(nullptr, tip, TOOLTIPS_CLASSW, nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(tip, &owner);
        if (owner != bar_process)
            continue;
        const auto tools = SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0);
        for (LRESULT i = 0; i < tools; ++i) {
            TOOLINFOW tool{};
            tool.cbSize = sizeof tool;
            tool.lpszText = reinterpret_cast<wchar_t*>(remote + TEXT_OFFSET);
            const std::wstring blank(TEXT_UNITS, L'\0');
            SIZE_T moved = 0;
            WriteProcessMemory(process.get(), remote + TEXT_OFFSET, blank.data(),
                               TEXT_UNITS * sizeof(wchar_t), &moved);
            WriteProcessMemory(process.get(), remote, &tool, sizeof tool, &moved);
            if (!SendMessageW(tip, TTM_ENUMTOOLSW, i, reinterpret_cast<LPARAM>(remote)))
                continue;
            std::wstring text(TEXT_UNITS, L'\0');
            ReadProcessMemory(process.get(), remote + TEXT_OFFSET, text.data(),
                              TEXT_UNITS * sizeof(wchar_t), &moved);
            text.resize(text.find(L'\0'));
            texts.push_back(text);
        }
    }
    VirtualFreeEx(process.get(), remote, 0, MEM_RELEASE);
    return texts;
}

bool taskbar_shows_tooltip(const std::wstring& text = TOOLTIP_WIDE) {
    const auto texts = taskbar_tooltips();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Our popup menu's window once it is up and tracking the pointer: a click that comes before
// the menu loop has the capture goes past the menu.
HWND open_menu() {
    HWND menu = FindWindowW(L"#32768", nullptr);
    DWORD owner = 0;
    const DWORD thread = menu != nullptr ? GetWindowThreadProcessId(menu, &owner) : 0;
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    return owner == GetCurrentProcessId() && IsWindowVisible(menu) &&
                   GetGUIThreadInfo(thread, &gui) && (gui.flags & GUI_INMENUMODE) != 0
               ? menu
               : nullptr;
}

struct ShownItem {
    std::wstring text;  // empty for a separator
    bool separator = false;
    bool grayed = false;
    bool operator==(const ShownItem&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ShownItem& item) {
    return out << platform::win32::utf8_of(item.text.data(), item.text.size())
               << (item.separator ? " [separator]" : "") << (item.grayed ? " [grayed]" : "");
}

std::vector<ShownItem> items_of(HWND menu_window) {
    std::vector<ShownItem> items;
    auto* menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
    const int count = menu ? GetMenuItemCount(menu) : 0;
    for (int i = 0; i < count; ++i) {
        wchar_t text[128] = {};
        const UINT state = GetMenuState(menu, i, MF_BYPOSITION);
        GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
        const bool separator = (state & MF_SEPARATOR) != 0;
        // Separators count as greyed under Wine.
        items.push_back({text, separator, !separator && (state & MF_GRAYED) != 0});
    }
    return items;
}

const std::vector<ShownItem> SHOWN_MENU = {
    {L"Show/Hide\tCtrl+Shift+S", false, false},
    {L"", true, false},
    {L"Quit\tCtrl+Q", false, false},
    {L"Pause && resume\tAlt+F5", false, true},
};

bool session_ready() {
    if (!running_under_wine()) {
        return false;
    }
    EXPECT_NE(GetFileAttributesW(L"Z:\\usr\\bin\\xdotool"), INVALID_FILE_ATTRIBUTES)
        << "xdotool is needed to click the icon";
    // The desktop, and its task bar, start with the first window of the session.
    EXPECT_TRUE(wait_until([] { return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }))
        << "no task bar: the session needs Wine's virtual desktop";
    return !::testing::Test::HasFailure();
}

TEST(Win32Tray, RefusesWhatItCannotShow) {
    struct Row {
        const char* name;
        int width;
        int height;
        std::size_t pixels;  // RGBA quadruples handed over
        std::string accelerator;
        std::string error;
    };
    const std::string bad_image =
        "Failed to create the tray icon: the image is not 8-bit RGBA of its size";
    const Row rows[] = {
        {"pixels short of the size", 32, 32, 32 * 31, "Ctrl+Q", bad_image},
        {"no size", 0, 0, 0, "Ctrl+Q", bad_image},
        {"unknown modifier", 32, 32, 32 * 32, "Hyper+Q",
         "Failed to create the menu item quit: Invalid accelerator Hyper+Q: unknown modifier "
         "Hyper"},
        {"no key", 32, 32, 32 * 32, "Ctrl+",
         "Failed to create the menu item quit: Invalid accelerator Ctrl+: no key"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        shell::TrayConfig config;
        config.icon.width = row.width;
        config.icon.height = row.height;
        config.icon.rgba.assign(row.pixels * 4, 0xFF);
        config.menu.entries = {shell::MenuItem{"quit", "Quit", row.accelerator}};
        TrayThread ui(std::move(config));
        EXPECT_EQ(ui.error(), row.error);
    }
}

TEST(Win32Tray, LongTooltipIsCutToTheTipFieldWithoutSplittingAPair) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    const std::wstring wide_emoji = L"\U0001F600";
    struct Row {
        const char* name;
        std::string tooltip;
        std::wstring shown;
    };
    // The field holds 127 units and its terminator.
    const Row rows[] = {
        {"pair ends on the last unit", std::string(125, 'a') + emoji + "tail",
         std::wstring(125, L'a') + wide_emoji},
        {"pair would straddle the end", std::string(126, 'b') + emoji + "tail",
         std::wstring(126, L'b')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder recorder;
        auto config = config_for(recorder);
        config.tooltip = row.tooltip;
        TrayThread ui(std::move(config));
        ASSERT_EQ(ui.error(), "");
        if (!session_ready())
            GTEST_SKIP() << "needs Wine's task bar and xdotool";
        EXPECT_TRUE(wait_until([&] { return taskbar_shows_tooltip(row.shown); }));
    }
}

TEST(Win32Tray, IconInTheTaskBarOpensItsMenuOnEitherClick) {
    Recorder recorder;
    TrayThread ui(config_for(recorder));
    ASSERT_EQ(ui.error(), "");
    if (!session_ready())
        GTEST_SKIP() << "needs Wine's task bar and xdotool";
    EXPECT_TRUE(ui.has_host());
    const Slot slot = icon_slot();

    // The icon and its tooltip as the task bar shows them.
    EXPECT_TRUE(wait_until([] { return taskbar_shows_tooltip(); }));
    EXPECT_TRUE(wait_until([&] {
        return screen_pixel(slot.red) == Rgb{255, 0, 0};
    })) << "the icon's left half is not red";
    EXPECT_EQ(screen_pixel(slot.transparent), screen_pixel(slot.bare))
        << "the icon's transparent half is not see-through";

    ASSERT_TRUE(xdotool("mousemove " + at(slot.center)));
    EXPECT_TRUE(wait_until([&] { return recorder.count(TrayEventKind::Move, {}) > 0; }));
    EXPECT_EQ(recorder.clicks(), 0);

    struct Row {
        const char* name;
        int xbutton;
        MouseButton button;
        int position;  // of the item then chosen
        std::string item;
    };
    const Row rows[] = {
        {"left click", 1, MouseButton::Left, 0, "toggle"},
        {"right click", 3, MouseButton::Right, 2, "quit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        recorder.clear();
        ASSERT_TRUE(
            xdotool("mousemove " + at(slot.center) + " click " + std::to_string(row.xbutton)));
        HWND menu = nullptr;
        ASSERT_TRUE(wait_until([&] { return (menu = open_menu()) != nullptr; }))
            << "no menu opened";
        EXPECT_EQ(items_of(menu), SHOWN_MENU);
        // One click, told once, though the task bar also passes on the raw button messages.
        EXPECT_TRUE(
            wait_until([&] { return recorder.count(TrayEventKind::Click, row.button) > 0; }));
        EXPECT_EQ(recorder.clicks(), 1);
        EXPECT_EQ(recorder.count(TrayEventKind::Click, row.button), 1);
        EXPECT_TRUE(recorder.menu_choices().empty());

        RECT item{};
        ASSERT_TRUE(GetMenuItemRect(nullptr,
                                    reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0)),
                                    row.position, &item));
        ASSERT_TRUE(xdotool("mousemove " +
                            at({(item.left + item.right) / 2, (item.top + item.bottom) / 2}) +
                            " click 1"));
        EXPECT_TRUE(wait_until([&] { return !recorder.menu_choices().empty(); }));
        EXPECT_EQ(recorder.menu_choices(), std::vector<std::string>{row.item});
        EXPECT_TRUE(wait_until([] { return open_menu() == nullptr; }));
    }
}

TEST(Win32Tray, ComesBackWhenTheTaskBarDoesAndLeavesWithItsOwner) {
    Recorder recorder;
    TrayThread ui(config_for(recorder));
    ASSERT_EQ(ui.error(), "");
    if (!session_ready())
        GTEST_SKIP() << "needs Wine's task bar and xdotool";
    const Slot slot = icon_slot();
    ASSERT_TRUE(wait_until([] { return taskbar_shows_tooltip(); }));

    // A task bar that starts afresh knows no icons: take ours away behind the tray's back, then
    // announce a new task bar to every top-level window. (Wine's task bar keeps a removed icon's
    // tooltip, so only the pixels tell.)
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = FindWindowW(shell::win32::TRAY_WINDOW_CLASS, nullptr);
    data.uID = shell::win32::TRAY_ICON_ID;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    ASSERT_TRUE(wait_until([&] { return screen_pixel(slot.red) == screen_pixel(slot.bare); }));
    PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(wait_until([&] { return screen_pixel(slot.red) == Rgb{255, 0, 0}; }));
    EXPECT_TRUE(ui.has_host());

    // Clicks still reach it: the version was set again with the icon.
    ASSERT_TRUE(xdotool("mousemove " + at(slot.center) + " click 3"));
    EXPECT_TRUE(wait_until([] { return open_menu() != nullptr; }));
    EXPECT_TRUE(
        wait_until([&] { return recorder.count(TrayEventKind::Click, MouseButton::Right) > 0; }));
    // A click elsewhere dismisses it. (Under Wine the keys do not reach a menu opened away from
    // the pointer.)
    ASSERT_TRUE(xdotool("mousemove 100 100 click 1"));
    EXPECT_TRUE(wait_until([] { return open_menu() == nullptr; }));
    EXPECT_TRUE(recorder.menu_choices().empty());

    ui.stop();
    EXPECT_TRUE(wait_until([&] { return screen_pixel(slot.red) == screen_pixel(slot.bare); }));
    EXPECT_EQ(FindWindowW(shell::win32::TRAY_WINDOW_CLASS, nullptr), nullptr);
}

}  // namespace
}  // namespace quorvane
