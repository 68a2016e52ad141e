/*
 * Starts programs as child processes with pipes on their stdin and stdout, and gives the tests
 * temp folders, polling and a few system queries. show_window goes through Child::start and then
 * read_line, because the window program prints its handle once the window is up. finish closes the
 * child's stdin, which that program takes as the order to quit, and the destructor turns to force
 * when this has no effect. Pipe ends and process handles of a Child sit in UniqueHandle, so an
 * early return closes what was already opened.
 */
#include "win_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/windows/win32.hpp"
#include "support/text.hpp"

namespace quorvane::wintest {

namespace fs = std::filesystem;
using platform::win32::UniqueHandle;

TempDir::TempDir() {
    wchar_t base[MAX_PATH + 1] = L"";
    GetTempPathW(MAX_PATH + 1, base);
    static std::atomic<int> counter{0};
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // folders of one process apart. Process ids are reused, so a folder left by an earlier run is
    // removed first.
    path_ = fs::path(base) / ("quorvane-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a file that is still in use; an exception
    // leaving a destructor would end the test program.
    fs::remove_all(path_, ignored);
}

fs::path built(const char* relative_to_test) {
    wchar_t self[MAX_PATH] = L"";
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // lexically_normal folds ".." in the text alone, so the file does not have to exist.
    return (fs::path(std::wstring(self, length)).parent_path() / path_from_utf8(relative_to_test))
        .lexically_normal();
}

fs::path window_program() {
    wchar_t self[MAX_PATH] = L"";
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, length)).parent_path() / "quorvane_win_window.exe";
}

fs::path window_program_named(const fs::path& dir, const std::string& name) {
    const fs::path copy = dir / path_from_utf8(name);
    fs::copy_file(window_program(), copy, fs::copy_options::overwrite_existing);
    return copy;
}

// Defined here so that the header needs no Windows types; ~Child has to live in this file too,
// where the type is complete.
struct Child::Handles {
    UniqueHandle process;
    UniqueHandle stdin_write;
    UniqueHandle stdout_read;
};

namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote: one backslash and a quote become
        // three backslashes and a quote, while the one in C:\dir stays single.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

std::unique_ptr<Child> Child::start(const fs::path& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr, our_in = nullptr, our_out = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &our_in, &inheritable, 0))
        return nullptr;
    // The child's ends are closed when start returns. Otherwise our own copy of its stdout would
    // keep the pipe open and read_line could not notice that the child is gone.
    UniqueHandle child_in_owner(child_in), our_in_owner(our_in);
    if (!CreatePipe(&our_out, &child_out, &inheritable, 0))
        return nullptr;
    UniqueHandle our_out_owner(our_out), child_out_owner(child_out);
    // Our ends stay ours.
    SetHandleInformation(our_in, HANDLE_FLAG_INHERIT, 0);
    // A child that inherited our_in would itself hold its stdin open, and closing ours in finish
    // would not bring that stdin to its end.
    SetHandleInformation(our_out, HANDLE_FLAG_INHERIT, 0);

    std::wstring command = quoted(program.native());
    for (const auto& arg : args)
        command += L" " + quoted(platform::win32::wide_of(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // Handle inheritance is switched on for the pipe ends. CreateProcessW may write into the
    // command line, hence the mutable buffer.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info))
        return nullptr;
    CloseHandle(info.hThread);
    std::unique_ptr<Child> child(new Child());
    child->handles_ = std::make_unique<Handles>();
    child->handles_->process.reset(info.hProcess);
    child->handles_->stdin_write = std::move(our_in_owner);
    child->handles_->stdout_read = std::move(our_out_owner);
    child->pid_ = info.dwProcessId;
    return child;
}

Child::~Child() {
    if (finish(std::chrono::seconds(10)) == -1)
        TerminateProcess(handles_->process.get(), 1);
}

std::string Child::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // pending_ keeps what was read past the line: after "12 34\nab" the call returns "12 34"
        // and "ab" waits for the next one.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        // Anonymous pipes cannot be waited on: peek, and sleep a little when empty.
        DWORD available = 0;
        // Fails once the child has closed its end and the pipe is drained. A last piece without a
        // line end stays in pending_ and is not returned.
        if (!PeekNamedPipe(handles_->stdout_read.get(), nullptr, 0, nullptr, &available, nullptr))
            return {};
        if (available == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        char buffer[256];
        DWORD got = 0;
        // Asks for no more than the peek reported, so the read cannot block past the deadline.
        if (!ReadFile(handles_->stdout_read.get(), buffer,
                      std::min<DWORD>(available, sizeof buffer), &got, nullptr))
            return {};
        pending_.append(buffer, got);
    }
}

int Child::finish(std::chrono::milliseconds timeout) {
    // Has to come before the wait, since the child runs until its stdin ends.
    handles_->stdin_write.reset();
    if (WaitForSingleObject(handles_->process.get(), static_cast<DWORD>(timeout.count())) !=
        WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(handles_->process.get(), &code);
    return static_cast<int>(code);
}

ShownWindow show_window(const fs::path& program, const std::vector<std::string>& args) {
    ShownWindow shown;
    shown.child = Child::start(program, args);
    if (!shown.child)
        return {};
    const std::string line = shown.child->read_line();
    if (line.empty())
        return {};
    // The line is the handle, a space and the process id: "65870 4242" gives 65870.
    shown.window = static_cast<std::uintptr_t>(std::stoull(line.substr(0, line.find(' '))));
    return shown;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it is evaluated at least once even with a
    // timeout of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::uintptr_t handle_high_water() {
    std::vector<UniqueHandle> batch;
    std::uintptr_t highest = 0;
    for (int i = 0; i < 64; ++i) {
        // A real handle, unlike the constant that GetCurrentProcess returns. The batch keeps all
        // 64 open until the end, so each one needs a slot of its own.
        batch.emplace_back(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
        highest = std::max(highest, reinterpret_cast<std::uintptr_t>(batch.back().get()));
    }
    return highest;
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and that of Windows does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string environment(const char* name) {
    const std::wstring wide_name = platform::win32::wide_of(name);
    // Without a buffer the size includes the terminator, while the second call returns the length
    // without it: "abc" gives 4 and then 3.
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    return platform::win32::utf8_of(value.data(), length);
}

bool xdotool(const std::string& args) {
    // Z: is Wine's usual drive for the Unix root. The arguments are appended unquoted, so they
    // split at their spaces.
    std::wstring command = L"Z:\\usr\\bin\\xdotool " + platform::win32::wide_of(args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace quorvane::wintest
