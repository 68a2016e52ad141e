// How a running program tells an installer of its folder that it is there, and how that
// installer asks it to end (packaging/windows/installer.nsi builds the same names):
//   Local\<identifier>.running:<folder key>   a mutex, held from start-up to the end
//   Local\<identifier>.quit:<folder key>      a manual-reset event; set, it asks the program to
//                                             end as the tray's Quit does
// The folder key is the program folder's long form, lower-cased by CharLowerBuffW, with '/'
// for '\' (object names may not hold one), at most its last 200 characters.
#pragma once

#include "platform/windows/win32.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/expected.hpp"

namespace quorvane::shell::win32 {

std::wstring folder_key(const std::filesystem::path& folder);
std::wstring running_mutex_name(std::string_view identifier, const std::filesystem::path& folder);
std::wstring quit_event_name(std::string_view identifier, const std::filesystem::path& folder);

// A registration of a callback for the quit requests; the destructor waits for a call under
// way, so what the callback uses must outlive this.
class QuitRequests {
  public:
    QuitRequests() = default;
    QuitRequests(QuitRequests&& other) noexcept;
    QuitRequests& operator=(QuitRequests&& other) noexcept;
    QuitRequests(const QuitRequests&) = delete;
    QuitRequests& operator=(const QuitRequests&) = delete;
    ~QuitRequests();

  private:
    friend class RunningMark;
    void reset();

    HANDLE wait_ = nullptr;
    std::unique_ptr<std::function<void()>> callback_;
};

// The mutex and the event of the program in `folder`, held while this lives.
class RunningMark {
  public:
    static Expected<RunningMark> create(std::string_view identifier,
                                        const std::filesystem::path& folder);

    // `on_request` runs on a thread of the system's pool, once per request, while the answer
    // lives.
    Expected<QuitRequests> on_quit_request(std::function<void()> on_request) const;

  private:
    RunningMark(platform::win32::UniqueHandle mutex, platform::win32::UniqueHandle quit)
        : mutex_(std::move(mutex)), quit_(std::move(quit)) {}

    platform::win32::UniqueHandle mutex_;
    platform::win32::UniqueHandle quit_;
};

}  // namespace quorvane::shell::win32
