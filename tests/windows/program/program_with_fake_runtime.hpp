// quorvane.exe started in a folder of its own with the working fake loader beside it: the
// fake's log says what the program did to its view, and its inbox hands the program web
// messages as if posted by a page, and fetches as if made by one. Shared by the tests that drive
// the real program this way; each test program defines QUORVANE_PROGRAM and
// QUORVANE_FAKE_LOADER_WORKING.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/win32.hpp"
#include "support/text.hpp"
#include "win_fixture.hpp"

namespace quorvane::wintest {

// Ended by force when the test is done, unless it ended by itself.
class ProgramWithFakeRuntime {
  public:
    ProgramWithFakeRuntime() {
        namespace fs = std::filesystem;
        const fs::path exe = dir_.path() / "quorvane.exe";
        fs::copy_file(built(QUORVANE_PROGRAM), exe);
        fs::copy_file(built(QUORVANE_FAKE_LOADER_WORKING), dir_.path() / "WebView2Loader.dll");
        fs::create_directory(inbox());
        // Inherited by the program; the fake loader reads them there.
        SetEnvironmentVariableW(L"QUORVANE_FAKE_WEBVIEW_LOG", log_path().c_str());
        SetEnvironmentVariableW(L"QUORVANE_FAKE_WEBVIEW_INBOX", inbox().c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command = L"\"" + exe.wstring() + L"\"";
        const std::wstring folder = dir_.path().wstring();
        PROCESS_INFORMATION info{};
        if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           folder.c_str(), &startup, &info)) {
            process_.reset(info.hProcess);
            CloseHandle(info.hThread);
            pid_ = info.dwProcessId;
        }
        SetEnvironmentVariableW(L"QUORVANE_FAKE_WEBVIEW_LOG", nullptr);
        SetEnvironmentVariableW(L"QUORVANE_FAKE_WEBVIEW_INBOX", nullptr);
    }
    ~ProgramWithFakeRuntime() {
        if (process_ && running()) {
            TerminateProcess(process_.get(), 0);
            WaitForSingleObject(process_.get(), 10000);
        }
    }
    ProgramWithFakeRuntime(const ProgramWithFakeRuntime&) = delete;
    ProgramWithFakeRuntime& operator=(const ProgramWithFakeRuntime&) = delete;

    bool started() const { return static_cast<bool>(process_); }
    bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    DWORD pid() const { return pid_; }
    // Its exit code once it ended within `timeout`.
    std::optional<DWORD> exit_code_within(std::chrono::milliseconds timeout) const {
        if (WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) !=
            WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code))
            return std::nullopt;
        return code;
    }

    std::vector<std::string> log() const {
        std::ifstream in(log_path(), std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool logged(const std::string& line) const {
        const auto lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The answer posted to the page for call `id`, once there is one.
    std::optional<nlohmann::json> answer(const std::string& id) const {
        for (const auto& line : log()) {
            if (line.rfind("post ", 0) != 0)
                continue;
            auto posted = nlohmann::json::parse(line.substr(5), nullptr, false);
            if (posted.is_object() && posted.value("id", "") == id)
                return posted;
        }
        return std::nullopt;
    }
    // A message from the document at `source`. Written under another name first: the fake
    // takes only complete files.
    void send(const std::string& source, const std::string& message) {
        drop(".msg", source + '\n' + message);
    }
    // The view navigates to `address` (the page followed a link there).
    void navigate(const std::string& address) { drop(".nav", address + '\n'); }
    // The document at `document` fetches `address`; the log says what it got.
    void fetch(const std::string& document, const std::string& address) {
        drop(".fetch", document + '\n' + address);
    }

  private:
    void drop(const char* extension, const std::string& content) {
        const std::string name = std::to_string(++sent_);
        const std::filesystem::path partial = inbox() / (name + ".part");
        {
            std::ofstream out(partial, std::ios::binary);
            out << content;
        }
        std::filesystem::rename(partial, inbox() / (name + extension));
    }
    std::filesystem::path log_path() const { return dir_.path() / "webview.log"; }
    std::filesystem::path inbox() const { return dir_.path() / "inbox"; }

    TempDir dir_;
    platform::win32::UniqueHandle process_;
    DWORD pid_ = 0;
    int sent_ = 0;
};

}  // namespace quorvane::wintest
