// Starts a program the way Explorer does: from a process without a console and with no
// standard handles to inherit. Waits for it and exits with its exit code (or 200 when it could
// not be started).
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 200;
    FreeConsole();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Explicitly none: left unset, Wine would hand ours (the test's output) on.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info{};
    std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
    if (!CreateProcessW(argv[1], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return 200;
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 200;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}
