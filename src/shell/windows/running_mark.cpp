/*
 * Turns a program folder into a key, puts the key into the names of a mutex and an event, and
 * holds both objects. A RunningMark exists only if both could be made. Its on_quit_request() has
 * the system's thread pool wait on the event and pass the stored function's address to on_signal.
 * QuitRequests owns that wait and the function together, and ends the wait before it frees the
 * function.
 */
#include "shell/windows/running_mark.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::shell::win32 {

namespace {

using platform::win32::last_error_text;
using platform::win32::UniqueHandle;
using platform::win32::wide_of;

// Windows limits object names to MAX_PATH (260) characters, which the key shares with the prefix,
// identifier and kind.
constexpr std::size_t KEY_CHARACTERS = 200;

// The long form of an existing path; the path as given when there is none.
std::wstring long_form(const std::wstring& path) {
    // With no buffer the answer counts the terminating null, with one it does not: C:\Apps gives
    // 8, then 7.
    const DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0)
        return path;
    std::wstring buffer(size, L'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), buffer.data(), size);
    if (length == 0 || length >= size)
        return path;
    buffer.resize(length);
    return buffer;
}

std::wstring object_name(std::string_view identifier, std::wstring_view kind,
                         const std::filesystem::path& folder) {
    return L"Local\\" + wide_of(identifier) + L"." + std::wstring(kind) + L":" + folder_key(folder);
}

VOID CALLBACK on_signal(PVOID context, BOOLEAN /*timed_out*/) {
    (*static_cast<std::function<void()>*>(context))();
}

}  // namespace

std::wstring folder_key(const std::filesystem::path& folder) {
    std::wstring key = long_form(folder.wstring());
    if (!key.empty())
        CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
    std::replace(key.begin(), key.end(), L'\\', L'/');
    while (key.size() > 1 && key.back() == L'/')
        key.pop_back();
    // Cut from the front, as the end tells sibling folders apart: 230 characters lose their first
    // 30.
    if (key.size() > KEY_CHARACTERS)
        key.erase(0, key.size() - KEY_CHARACTERS);
    return key;
}

std::wstring running_mutex_name(std::string_view identifier, const std::filesystem::path& folder) {
    return object_name(identifier, L"running", folder);
}

std::wstring quit_event_name(std::string_view identifier, const std::filesystem::path& folder) {
    return object_name(identifier, L"quit", folder);
}

QuitRequests::QuitRequests(QuitRequests&& other) noexcept
    : wait_(std::exchange(other.wait_, nullptr)), callback_(std::move(other.callback_)) {}

QuitRequests& QuitRequests::operator=(QuitRequests&& other) noexcept {
    if (this != &other) {
        // The old wait must end before its function is replaced, or on_signal could call a freed
        // one.
        reset();
        wait_ = std::exchange(other.wait_, nullptr);
        callback_ = std::move(other.callback_);
    }
    return *this;
}

QuitRequests::~QuitRequests() {
    reset();
}

// Not to be reached from the callback itself, which would then wait for its own end.
void QuitRequests::reset() {
    // INVALID_HANDLE_VALUE: returns once a callback under way has finished.
    if (wait_ != nullptr)
        UnregisterWaitEx(std::exchange(wait_, nullptr), INVALID_HANDLE_VALUE);
    callback_.reset();
}

Expected<RunningMark> RunningMark::create(std::string_view identifier,
                                          const std::filesystem::path& folder) {
    const std::wstring mutex_name = running_mutex_name(identifier, folder);
    // Not owned: its being there is the mark, however many copies of the program hold it.
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
    if (!mutex)
        return fail("cannot create the running mark: " + last_error_text());
    const std::wstring event_name = quit_event_name(identifier, folder);
    // Manual-reset, so one signal reaches every running copy; an event that exists already is
    // opened with its state unchanged.
    UniqueHandle quit(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    if (!quit)
        return fail("cannot create the quit request event: " + last_error_text());
    return RunningMark(std::move(mutex), std::move(quit));
}

// The wait uses this mark's event handle, so the mark must outlive the answer.
Expected<QuitRequests> RunningMark::on_quit_request(std::function<void()> on_request) const {
    QuitRequests requests;
    // On the heap, so the address given to the pool stays valid when the answer is moved.
    requests.callback_ = std::make_unique<std::function<void()>>(std::move(on_request));
    // Once: the event stays set until the installer resets it, and one request is enough.
    if (!RegisterWaitForSingleObject(&requests.wait_, quit_.get(), &on_signal,
                                     requests.callback_.get(), INFINITE,
                                     WT_EXECUTEONLYONCE | WT_EXECUTEDEFAULT)) {
        requests.wait_ = nullptr;
        return fail("cannot wait for quit requests: " + last_error_text());
    }
    return requests;
}

}  // namespace quorvane::shell::win32
