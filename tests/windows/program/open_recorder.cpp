// Stands in for the desktop's default handler of an address: appends each argument it was
// started with, as one UTF-8 line, to "opened.txt" beside itself (a start without any as an
// empty line), then ends. One write per
// start, to a file opened for appending, so handlers started close together do not mix lines.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH] = L"";
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring log(self, length);
    log.erase(log.find_last_of(L'\\') + 1);
    log += L"opened.txt";
    std::string lines = argc < 2 ? "\n" : "";
    for (int i = 1; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string line(size > 0 ? size - 1 : 0, '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line.data(), size, nullptr, nullptr);
        lines += line + '\n';
    }
    HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
    CloseHandle(file);
    return ok ? 0 : 1;
}
