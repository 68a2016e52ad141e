// A small Windows program for the observer tests: a window with the title, colour and place it
// is told to have, or no window at all. Prints "<window handle> <process id>" once the window
// is on screen (0 for no window), then lives until its stdin closes. Copied under other names
// (cs2.exe, ...) it is the "game" whose process and window the tests look for.
//
//   window_program [--title TEXT] [--title-units HEX,HEX,...] [--color RRGGBB]
//                  [--pattern SEED] [--geometry WxH+X+Y] [--no-window] [--no-focus]
//
// --pattern paints a game-like picture instead of one colour: smooth gradients with per-pixel
// grain, so a PNG of it costs what a PNG of a game does.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

// After <windows.h>, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>

namespace {

struct Options {
    std::wstring title;
    COLORREF color = RGB(128, 128, 128);
    int width = 200, height = 150, x = 0, y = 0;
    bool window = true;
    bool focus = true;
    unsigned pattern_seed = 0;  // 0: plain colour
};

// "0041,D800,..." as UTF-16 units, so a test can give a title that is not valid Unicode.
std::wstring units_of(const wchar_t* hex) {
    std::wstring units;
    for (const wchar_t* p = hex; *p;) {
        wchar_t* end = nullptr;
        units += static_cast<wchar_t>(std::wcstoul(p, &end, 16));
        p = *end == L',' ? end + 1 : end;
        if (end == p && *p)
            break;
    }
    return units;
}

Options parse() {
    Options options;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) {
        const std::wstring key = argv[i];
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : L"";
        if (key == L"--no-window") {
            options.window = false;
        } else if (key == L"--no-focus") {
            options.focus = false;
        } else if (key == L"--title") {
            options.title = value, ++i;
        } else if (key == L"--title-units") {
            options.title = units_of(value), ++i;
        } else if (key == L"--color") {
            const unsigned long rgb = std::wcstoul(value, nullptr, 16);
            options.color = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF), ++i;
        } else if (key == L"--pattern") {
            options.pattern_seed = static_cast<unsigned>(std::wcstoul(value, nullptr, 10)), ++i;
        } else if (key == L"--geometry") {
            std::swscanf(value, L"%dx%d+%d+%d", &options.width, &options.height, &options.x,
                         &options.y),
                ++i;
        }
    }
    LocalFree(argv);
    return options;
}

HBRUSH background = nullptr;
HBITMAP picture = nullptr;

// Gradients in each channel plus grain from a small hash: neither flat nor pure noise.
HBITMAP make_picture(HDC like, int width, int height, unsigned seed) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(like, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* pixel = static_cast<unsigned char*>(bits);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, pixel += 4) {
            unsigned h = (static_cast<unsigned>(x) * 73856093u) ^
                         (static_cast<unsigned>(y) * 19349663u) ^ (seed * 83492791u);
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            h ^= h >> 15;
            const int grain = static_cast<int>(h & 15) - 8;
            pixel[0] = static_cast<unsigned char>(std::clamp(x * 255 / width + grain, 0, 255));
            pixel[1] = static_cast<unsigned char>(std::clamp(y * 255 / height + grain, 0, 255));
            pixel[2] = static_cast<unsigned char>(
                std::clamp(((x + y + static_cast<int>(seed)) % 512) / 2 + grain, 0, 255));
            pixel[3] = 0;
        }
    }
    return bitmap;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_ERASEBKGND: {
            RECT area;
            GetClientRect(window, &area);
            const HDC dc = reinterpret_cast<HDC>(wparam);
            if (picture) {
                const HDC source = CreateCompatibleDC(dc);
                const HGDIOBJ previous = SelectObject(source, picture);
                BitBlt(dc, 0, 0, area.right, area.bottom, source, 0, 0, SRCCOPY);
                SelectObject(source, previous);
                DeleteDC(source);
            } else {
                FillRect(dc, &area, background);
            }
            return 1;
        }
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// Blocks until stdin reaches its end (the test closed its side, or died).
void wait_for_stdin_end() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char byte;
    DWORD read = 0;
    while (ReadFile(input, &byte, 1, &read, nullptr) && read > 0) {
    }
}

}  // namespace

int main() {
    const Options options = parse();
    if (!options.window) {
        std::printf("0 %lu\n", GetCurrentProcessId());
        std::fflush(stdout);
        wait_for_stdin_end();
        return 0;
    }

    background = CreateSolidBrush(options.color);
    if (options.pattern_seed) {
        const HDC screen = GetDC(nullptr);
        picture = make_picture(screen, options.width, options.height, options.pattern_seed);
        ReleaseDC(nullptr, screen);
    }
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuorvaneTestWindow";
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&window_class);
    // A borderless top-most popup: its client area is exactly the geometry asked for.
    const HWND window =
        CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, options.title.c_str(),
                        WS_POPUP | WS_VISIBLE, options.x, options.y, options.width, options.height,
                        nullptr, nullptr, window_class.hInstance, nullptr);
    if (!window)
        return 1;
    // The text set on its own, so units that are not valid Unicode arrive as they are.
    SetWindowTextW(window, options.title.c_str());
    if (options.focus)
        SetForegroundWindow(window);
    UpdateWindow(window);
    GdiFlush();
    std::printf("%llu %lu\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)),
                GetCurrentProcessId());
    std::fflush(stdout);

    std::thread watcher([window] {
        wait_for_stdin_end();
        PostMessageW(window, WM_CLOSE, 0, 0);
    });
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    watcher.join();
    DeleteObject(background);
    if (picture)
        DeleteObject(picture);
    return 0;
}
