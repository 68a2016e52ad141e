// The real quorvane.exe under Wine with the working fake loader: its main window as the desktop
// sees it, the close button and the tray icon driven with real pointer events from xdotool,
// and Quit from the tray menu while a match is watched against the stand-in service.
#include <gtest/gtest.h>

#include "platform/windows/win32.hpp"

#include <curl/curl.h>
#include <shlobj.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/site.hpp"
#include "fake_webview2.hpp"
#include "program_with_fake_runtime.hpp"
#include "support/text.hpp"
#include "win_fixture.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using platform::win32::UniqueHandle;
using platform::win32::wide_of;
using wintest::ProgramWithFakeRuntime;
using wintest::wait_until;
using wintest::xdotool;

constexpr int BASE_DPI = 96;

// The program's main window: its class and title, in the program's own process.
HWND main_window_of(DWORD pid) {
    HWND found = nullptr;
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"QuorvaneWindow", L"Quorvane")) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid)
            found = window;
    }
    return found;
}

struct Size {
    LONG cx = 0;
    LONG cy = 0;
    bool operator==(const Size&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Size& size) {
    return out << size.cx << "x" << size.cy;
}

Size client_size(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return {client.right, client.bottom};
}

// A client area of `width` x `height` logical pixels, at the window's DPI.
Size logical(HWND window, int width, int height) {
    const int dpi = static_cast<int>(GetDpiForWindow(window));
    return {MulDiv(width, dpi, BASE_DPI), MulDiv(height, dpi, BASE_DPI)};
}

std::string at(POINT point) {
    return std::to_string(point.x) + " " + std::to_string(point.y);
}

// The task bar's icon slots are squares as high as the bar, filled from its right end; the
// program's is the only icon, so it sits in the last one.
RECT icon_slot(int from_right = 0) {
    RECT bar{};
    GetWindowRect(FindWindowW(L"Shell_TrayWnd", nullptr), &bar);
    const LONG side = bar.bottom - bar.top;
    const LONG right = bar.right - from_right * side;
    return {right - side, bar.top, right, bar.bottom};
}
POINT centre(const RECT& rect) {
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// The screen's pixels in `rect`, as 0x00RRGGBB.
std::vector<std::uint32_t> screen_pixels(const RECT& rect) {
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    const auto* first = static_cast<const std::uint32_t*>(bits);
    std::vector<std::uint32_t> pixels(first, first + static_cast<std::size_t>(width) * height);
    for (auto& pixel : pixels)
        pixel &= 0xFFFFFF;
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// Whether the slot shows anything but the bar's own colour, taken far left of the slots.
bool slot_shows_an_icon(int from_right = 0) {
    const RECT slot = icon_slot(from_right);
    const POINT bare = centre(icon_slot(8));
    const auto bar = screen_pixels({bare.x, bare.y, bare.x + 1, bare.y + 1});
    for (const auto pixel : screen_pixels(slot)) {
        if (pixel != bar[0])
            return true;
    }
    return false;
}

// The program's popup menu once it is up and tracking the pointer.
HWND open_menu_of(DWORD pid) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    DWORD owner = 0;
    const DWORD thread = menu != nullptr ? GetWindowThreadProcessId(menu, &owner) : 0;
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    return owner == pid && IsWindowVisible(menu) && GetGUIThreadInfo(thread, &gui) &&
                   (gui.flags & GUI_INMENUMODE) != 0
               ? menu
               : nullptr;
}

enum class MenuItem { ShowHide, Quit };

// The tray menu, opened with a real right click on the icon; null if it did not open.
HWND open_tray_menu(DWORD pid) {
    EXPECT_TRUE(xdotool("mousemove " + at(centre(icon_slot())) + " click 3"));
    HWND menu = nullptr;
    EXPECT_TRUE(wait_until([&] { return (menu = open_menu_of(pid)) != nullptr; }))
        << "no menu opened";
    return menu;
}

// Clicks an item of the open menu. Wine keeps a menu's items from other processes
// (GetMenuItemCount answers -1), so the item is found by its place: the menu is "Show/Hide",
// a separator, "Quit", and a text row is more than a fifth of its height.
void choose(DWORD pid, HWND menu, MenuItem item) {
    ASSERT_NE(menu, nullptr);
    // Where it settles: two reads alike, 10 ms apart.
    RECT shown{};
    EXPECT_TRUE(wait_until([&] {
        RECT now{};
        GetWindowRect(menu, &now);
        const bool settled = EqualRect(&now, &shown) && now.bottom > now.top;
        shown = now;
        return settled;
    }));
    const LONG fifth = (shown.bottom - shown.top) / 5;
    const POINT target{(shown.left + shown.right) / 2,
                       item == MenuItem::ShowHide ? shown.top + fifth : shown.bottom - fifth};
    // On the item first, so the menu has it selected when the button comes.
    ASSERT_TRUE(xdotool("mousemove " + at(target) + " sleep 0.1 click 1"));
    EXPECT_TRUE(wait_until([&] { return open_menu_of(pid) == nullptr; }))
        << "the click at " << at(target) << " left the menu open";
}

void choose_from_tray_menu(DWORD pid, MenuItem item) {
    choose(pid, open_tray_menu(pid), item);
}

// The body of a GET on the stand-in, empty when it did not answer 200.
std::string http_get(const std::string& url) {
    std::string body;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t size, void* out) -> size_t {
            static_cast<std::string*>(out)->append(data, size);
            return size;
        });
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        body.clear();
    curl_easy_cleanup(curl);
    return body;
}

// The program's data folder, as the user's roaming application data holds it.
fs::path data_folder() {
    PWSTR roaming = nullptr;
    fs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)))
        folder = fs::path(roaming) / "com.quorvane.desktop";
    CoTaskMemFree(roaming);
    return folder;
}

std::string call(const std::string& id, const std::string& name, const json& args) {
    return json{{"doc", "d1"}, {"id", id}, {"name", name}, {"args", args.dump()}}.dump();
}

bool session_ready() {
    EXPECT_TRUE(wintest::running_under_wine()) << "drives Wine's virtual desktop";
    EXPECT_NE(GetFileAttributesW(L"Z:\\usr\\bin\\xdotool"), INVALID_FILE_ATTRIBUTES)
        << "xdotool is needed for the pointer";
    return !::testing::Test::HasFailure();
}

// The program up with its window on screen and its icon in the task bar.
HWND wait_for_start(const ProgramWithFakeRuntime& run) {
    HWND window = nullptr;
    EXPECT_TRUE(wait_until([&] {
        window = main_window_of(run.pid());
        return window != nullptr && IsWindowVisible(window);
    })) << "no main window; still running: "
        << run.running();
    EXPECT_TRUE(wait_until([] { return slot_shows_an_icon(); })) << "no tray icon";
    return window;
}

TEST(ProgramWindow, OpensCentredAtItsSizeAndKeepsItsMinimum) {
    if (!session_ready())
        return;
    // The work area the program centres on. Taken before it starts: Wine's virtual desktop
    // shows its task bar only with a first icon, the program's own, added after the window is
    // placed.
    RECT area{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    ProgramWithFakeRuntime run;
    ASSERT_TRUE(run.started()) << platform::win32::last_error_text();
    HWND window = wait_for_start(run);
    ASSERT_NE(window, nullptr);

    EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == window; }))
        << "not in front at start";
    EXPECT_EQ(client_size(window), logical(window, 1280, 800));
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    EXPECT_TRUE(style & WS_THICKFRAME) << "not resizable";
    EXPECT_TRUE(style & WS_MAXIMIZEBOX) << "cannot be maximised";

    RECT placed{};
    GetWindowRect(window, &placed);
    // Twice the centres, so an odd leftover pixel is one unit of rounding.
    EXPECT_LE(std::abs((placed.left + placed.right) - (area.left + area.right)), 2)
        << "window " << placed.left << ".." << placed.right << ", work area " << area.left << ".."
        << area.right;
    EXPECT_LE(std::abs((placed.top + placed.bottom) - (area.top + area.bottom)), 2)
        << "window " << placed.top << ".." << placed.bottom << ", work area " << area.top << ".."
        << area.bottom;

    // Taller than it opened (no wider: it fills the desktop's width already, and the system
    // stops a frame at the screen), then smaller than allowed, as another program could ask.
    const Size opened = client_size(window);
    SetWindowPos(window, nullptr, 0, 0, placed.right - placed.left, placed.bottom - placed.top + 40,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(client_size(window), (Size{opened.cx, opened.cy + 40}));
    SetWindowPos(window, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const Size least = logical(window, 900, 600);
    EXPECT_EQ(client_size(window), least) << "SetWindowPos to 400x300";

    // The user drags the bottom-right corner far up and left: the frame stops at the minimum.
    const Size start = {least.cx + 150, least.cy + 100};
    RECT frame{0, 0, start.cx, start.cy};
    AdjustWindowRectExForDpi(&frame, style, FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)),
                             GetDpiForWindow(window));
    SetWindowPos(window, nullptr, 50, 50, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_EQ(client_size(window), start);
    RECT before{};
    GetWindowRect(window, &before);
    const POINT corner{before.right - 2, before.bottom - 2};
    ASSERT_EQ(SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(corner.x, corner.y)), HTBOTTOMRIGHT);
    ASSERT_TRUE(xdotool("mousemove " + at(corner) +
                        " mousedown 1 sleep 0.1 mousemove_relative -- -200 -150" +
                        " sleep 0.1 mousemove_relative -- -200 -150 sleep 0.1 mouseup 1"));
    EXPECT_TRUE(wait_until([&] { return client_size(window) == least; }, 5s))
        << "after the drag: " << client_size(window);
    EXPECT_TRUE(wait_until([&] { return GetCapture() == nullptr; }, 5s));
}

TEST(ProgramWindow, ClosingHidesItAndTheTrayBringsItBack) {
    if (!session_ready())
        return;
    ProgramWithFakeRuntime run;
    ASSERT_TRUE(run.started()) << platform::win32::last_error_text();
    HWND window = wait_for_start(run);
    ASSERT_NE(window, nullptr);
    const auto icon = screen_pixels(icon_slot());

    // The close button of the title bar, where the frame metrics put it.
    RECT placed{};
    GetWindowRect(window, &placed);
    const UINT dpi = GetDpiForWindow(window);
    const int frame = GetSystemMetricsForDpi(SM_CXSIZEFRAME, dpi) +
                      GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
    const POINT close{placed.right - frame - GetSystemMetricsForDpi(SM_CXSIZE, dpi) / 2,
                      placed.top + GetSystemMetricsForDpi(SM_CYSIZEFRAME, dpi) +
                          GetSystemMetricsForDpi(SM_CYCAPTION, dpi) / 2};
    ASSERT_EQ(SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(close.x, close.y)), HTCLOSE);
    ASSERT_TRUE(xdotool("mousemove " + at(close) + " click 1"));
    ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(window); })) << "the close left it shown";
    std::this_thread::sleep_for(1s);  // what is checked: still there a second later
    EXPECT_TRUE(run.running());
    EXPECT_TRUE(IsWindow(window)) << "the window was destroyed, not hidden";
    EXPECT_EQ(screen_pixels(icon_slot()), icon) << "the tray icon went with the window";

    // A left click on the icon brings it back. The menu opens too, and takes the foreground
    // for the tray's own window; a click beside the menu closes it.
    ASSERT_TRUE(xdotool("mousemove " + at(centre(icon_slot())) + " click 1"));
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }));
    EXPECT_TRUE(wait_until([&] { return open_menu_of(run.pid()) != nullptr; }));
    ASSERT_TRUE(xdotool("mousemove 640 5 click 1"));
    EXPECT_TRUE(wait_until([&] { return open_menu_of(run.pid()) == nullptr; }));
    EXPECT_TRUE(IsWindowVisible(window));

    // Show/Hide on the shown window hides it.
    choose_from_tray_menu(run.pid(), MenuItem::ShowHide);
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); })) << "Show/Hide did not hide";
    // With it hidden, the right click that opens the menu brings it forward already; so
    // Show/Hide then finds it shown and hides it again.
    HWND menu = open_tray_menu(run.pid());
    EXPECT_TRUE(IsWindowVisible(window)) << "the right click did not bring it forward";
    choose(run.pid(), menu, MenuItem::ShowHide);
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); }))
        << "Show/Hide did not hide the window the click had shown";

    // A close asked for by message, as the task bar's Close does, hides it the same way.
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(run.running());
    EXPECT_TRUE(IsWindow(window));
}

TEST(ProgramWindow, QuitFromTheTrayLeavesAWatchedMatchAsItIs) {
    if (!session_ready())
        return;
    const std::string stand_in = wintest::environment("QUORVANE_TEST_STAND_IN");
    ASSERT_EQ(stand_in, config::SITE_URL) << "the program is built for another site";
    const std::string match = "quit-while-watched";
    const fs::path data = data_folder();
    ASSERT_FALSE(data.empty());
    std::error_code ignored;
    fs::remove_all(data / "audits", ignored);
    fs::remove_all(data / "matches", ignored);

    ProgramWithFakeRuntime run;
    ASSERT_TRUE(run.started()) << platform::win32::last_error_text();
    ASSERT_NE(wait_for_start(run), nullptr);
    ASSERT_TRUE(wait_until([&] {
        return run.logged("navigate " + stand_in) || run.logged("navigate " + stand_in + "/");
    }));
    const std::string page = stand_in + "/";
    run.send(page, json{{"doc", "d1"}}.dump());
    run.send(page, call("start", "start_match_monitor",
                        {{"matchId", match},
                         {"game", "Valorant"},
                         {"username", "player"},
                         {"durationMinutes", 90}}));
    run.send(page, call("data", "get_app_data_path", json::object()));
    ASSERT_TRUE(wait_until([&] { return run.answer("start") && run.answer("data"); }));
    ASSERT_EQ(*run.answer("start"),
              json::parse(R"({"id":"start","ok":true,"value":"Monitoring started"})"));
    // The folder cleaned above is the one the program writes to, and the match is under way.
    const auto data_answer = *run.answer("data");
    ASSERT_TRUE(data_answer.value("ok", false)) << data_answer.dump();
    EXPECT_TRUE(fs::equivalent(path_from_utf8(data_answer.value("value", "")), data, ignored));
    EXPECT_TRUE(fs::is_directory(data / "matches" / match));

    choose_from_tray_menu(run.pid(), MenuItem::Quit);
    EXPECT_EQ(run.exit_code_within(5s), std::optional<DWORD>(0));

    // Nothing of the match was finalised: no archive written, none sent.
    EXPECT_TRUE(!fs::exists(data / "audits") || fs::is_empty(data / "audits"));
    const json seen = json::parse(http_get(stand_in + "/control/match/" + match), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << "the stand-in did not answer";
    EXPECT_EQ(seen.value("match_id", ""), match);
    EXPECT_EQ(seen.value("uploads", json::array()), json::array());
}

// Where the keyboard focus of `window`'s thread is.
HWND focus_of(HWND window) {
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &gui) ? gui.hwndFocus
                                                                             : nullptr;
}

// Runs this thread's messages while waiting, for a window of ours that takes part in activation.
bool wait_pumping(const std::function<bool()>& done) {
    return wait_until([&] {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        return done();
    });
}

// Another program's window, for the main window to lose the foreground to.
class OtherWindow {
  public:
    OtherWindow() {
        WNDCLASSEXW type{};
        type.cbSize = sizeof type;
        type.lpfnWndProc = DefWindowProcW;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"QuorvaneFocusTestOther";
        RegisterClassExW(&type);
        handle_ = CreateWindowExW(0, type.lpszClassName, L"other", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                  100, nullptr, nullptr, type.hInstance, nullptr);
        ShowWindow(handle_, SW_SHOWNORMAL);
    }
    ~OtherWindow() { DestroyWindow(handle_); }
    OtherWindow(const OtherWindow&) = delete;
    OtherWindow& operator=(const OtherWindow&) = delete;
    HWND handle() const { return handle_; }

  private:
    HWND handle_ = nullptr;
};

// The fake runtime's view window inside `window`, once there is one; null if none comes.
HWND view_in(HWND window) {
    HWND view = nullptr;
    wait_until([&] {
        return (view = FindWindowExW(window, nullptr, fakewv::VIEW_WINDOW_CLASS, nullptr));
    });
    return view;
}

// However the window comes back, the page inside it has the keyboard focus, and keeps it once
// the window has handled its activation.
TEST(ProgramWindow, KeyboardFocusComesBackToThePage) {
    if (!session_ready())
        return;
    ProgramWithFakeRuntime run;
    ASSERT_TRUE(run.started()) << platform::win32::last_error_text();
    HWND window = wait_for_start(run);
    ASSERT_NE(window, nullptr);
    HWND view = view_in(window);
    ASSERT_NE(view, nullptr) << "the fake runtime made no view";
    OtherWindow other;

    struct Way {
        const char* name;
        std::function<void()> away;
        std::function<bool()> gone;
        std::function<void()> back;
    };
    const Way ways[] = {
        {"Alt+Tab", [&] { SetForegroundWindow(other.handle()); },
         [&] { return GetForegroundWindow() != window; }, [&] { SetForegroundWindow(window); }},
        {"the task bar's restore", [&] { PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0); },
         [&] { return IsIconic(window) != FALSE; },
         [&] { PostMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0); }},
        // Closed to the tray; a click on the icon shows it, and the menu that opens with it
        // is dismissed.
        {"the tray's Show", [&] { PostMessageW(window, WM_CLOSE, 0, 0); },
         [&] { return !IsWindowVisible(window); },
         [&] {
             ASSERT_TRUE(xdotool("mousemove " + at(centre(icon_slot())) + " click 1"));
             ASSERT_TRUE(wait_until([&] { return open_menu_of(run.pid()) != nullptr; }));
             ASSERT_TRUE(xdotool("key Escape"));
             ASSERT_TRUE(wait_until([&] { return open_menu_of(run.pid()) == nullptr; }));
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        way.away();
        ASSERT_TRUE(wait_pumping(way.gone)) << "the window did not go";
        way.back();
        ASSERT_TRUE(wait_pumping([&] { return GetForegroundWindow() == window; }))
            << "the window did not come back; the foreground is " << GetForegroundWindow();
        EXPECT_TRUE(wait_pumping([&] { return focus_of(window) == view; }));
        // The window's own handling of its activation is over by now.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(focus_of(window), view)
            << "the focus went back to " << focus_of(window) << " (the window is " << window << ")";
    }

    // The focus given to the window itself, as the system does to an activated window that
    // has none of its own, is passed on to the page too.
    const DWORD program_thread = GetWindowThreadProcessId(window, nullptr);
    ASSERT_TRUE(AttachThreadInput(GetCurrentThreadId(), program_thread, TRUE));
    SetFocus(window);
    AttachThreadInput(GetCurrentThreadId(), program_thread, FALSE);
    EXPECT_TRUE(wait_pumping([&] { return focus_of(window) == view; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(focus_of(window), view) << "the focus stayed with the window";
}

// Minimised, the page stops rendering (the view is hidden) and renders again once restored; a
// move of the window is passed on, so the runtime's pop-ups open where the page is.
TEST(ProgramWindow, MinimisedViewRestsAndMovesArePassedOn) {
    if (!session_ready())
        return;
    ProgramWithFakeRuntime run;
    ASSERT_TRUE(run.started()) << platform::win32::last_error_text();
    HWND window = wait_for_start(run);
    ASSERT_NE(window, nullptr);
    HWND view = view_in(window);
    ASSERT_NE(view, nullptr) << "the fake runtime made no view";
    ASSERT_TRUE(wait_until([&] { return IsWindowVisible(view) != FALSE; }));

    PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ASSERT_TRUE(wait_pumping([&] { return IsIconic(window) != FALSE; }));
    EXPECT_TRUE(wait_until([&] { return run.logged("visible 0"); })) << "the view still renders";
    PostMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    ASSERT_TRUE(wait_pumping([&] { return IsIconic(window) == FALSE; }));
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(view) != FALSE; }))
        << "the view stayed hidden after the restore";

    const auto moves = [&] {
        const auto lines = run.log();
        return std::count(lines.begin(), lines.end(), "parent-moved");
    };
    const auto before = moves();
    RECT placed{};
    GetWindowRect(window, &placed);
    SetWindowPos(window, nullptr, placed.left + 40, placed.top + 30, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(wait_until([&] { return moves() > before; })) << "the move was not passed on";
}

TEST(ProgramWindow, StartedTwiceRunsTwice) {
    if (!session_ready())
        return;
    ProgramWithFakeRuntime first;
    ASSERT_TRUE(first.started()) << platform::win32::last_error_text();
    HWND first_window = wait_for_start(first);
    ASSERT_NE(first_window, nullptr);
    ASSERT_FALSE(slot_shows_an_icon(1));
    ProgramWithFakeRuntime second;
    ASSERT_TRUE(second.started()) << platform::win32::last_error_text();
    HWND second_window = wait_for_start(second);
    EXPECT_NE(second_window, nullptr);
    EXPECT_NE(second_window, first_window);
    EXPECT_TRUE(wait_until([] { return slot_shows_an_icon(1); })) << "no second tray icon";
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
}

}  // namespace
}  // namespace quorvane
