// quorvane.exe as it runs with a WebView2 runtime: the working fake loader beside it stands in
// for one, writes what the program did to its view into a log, and hands the program web
// messages written into a folder. So the program's real bridge, dispatch and command table
// answer calls posted as if from the site's page and from a page of another origin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/site.hpp"
#include "platform/windows/win32.hpp"
#include "support/text.hpp"
#include "win_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::platform::win32::UniqueHandle;
using quorvane::wintest::TempDir;
using quorvane::wintest::wait_until;

// Built files, found from this test's own place in the build folder.
fs::path built(const char* relative_to_test) {
    wchar_t self[MAX_PATH] = L"";
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (fs::path(std::wstring(self, length)).parent_path() /
            quorvane::path_from_utf8(relative_to_test))
        .lexically_normal();
}

// The program in a folder of its own with the working fake loader, started with the fake's log
// and inbox in that folder; ended by force when the test is done.
class ProgramWithFakeRuntime {
  public:
    ProgramWithFakeRuntime() {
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
        if (process_) {
            TerminateProcess(process_.get(), 0);
            WaitForSingleObject(process_.get(), 10000);
        }
    }
    ProgramWithFakeRuntime(const ProgramWithFakeRuntime&) = delete;
    ProgramWithFakeRuntime& operator=(const ProgramWithFakeRuntime&) = delete;

    bool started() const { return static_cast<bool>(process_); }
    bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    DWORD pid() const { return pid_; }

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
    std::optional<json> answer(const std::string& id) const {
        for (const auto& line : log()) {
            if (line.rfind("post ", 0) != 0)
                continue;
            json posted = json::parse(line.substr(5), nullptr, false);
            if (posted.is_object() && posted.value("id", "") == id)
                return posted;
        }
        return std::nullopt;
    }
    // A message from the document at `source`. Written under another name first: the fake
    // takes only complete files.
    void send(const std::string& source, const std::string& message) {
        const std::string name = std::to_string(++sent_);
        const fs::path partial = inbox() / (name + ".part");
        {
            std::ofstream out(partial, std::ios::binary);
            out << source << '\n' << message;
        }
        fs::rename(partial, inbox() / (name + ".msg"));
    }

  private:
    fs::path log_path() const { return dir_.path() / "webview.log"; }
    fs::path inbox() const { return dir_.path() / "inbox"; }

    TempDir dir_;
    UniqueHandle process_;
    DWORD pid_ = 0;
    int sent_ = 0;
};

bool has_visible_window(DWORD pid) {
    struct Search {
        DWORD pid;
        bool found = false;
    } search{pid};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* search = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == search->pid && IsWindowVisible(window))
                search->found = true;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string call(const std::string& doc, const std::string& id, const std::string& name) {
    return json{{"doc", doc}, {"id", id}, {"name", name}, {"args", "{}"}}.dump();
}

TEST(ProgramWithFakeRuntime, ShowsTheSiteAndAnswersItsCallsThroughTheBridge) {
    ProgramWithFakeRuntime run;
    ASSERT_TRUE(run.started()) << quorvane::platform::win32::last_error_text();
    const std::string site(quorvane::config::SITE_URL);
    ASSERT_TRUE(wait_until(
        [&] { return run.logged("navigate " + site) || run.logged("navigate " + site + "/"); },
        std::chrono::seconds(30)))
        << "never went to the site; still running: " << run.running();
    EXPECT_TRUE(wait_until([&] { return has_visible_window(run.pid()); })) << "no window on screen";

    // The page's side of the bridge, by hand: a document announces itself, then calls.
    const std::string page = site + "/matches";
    run.send(page, json{{"doc", "d1"}}.dump());
    run.send(page, call("d1", "c1", "is_monitoring_supported"));
    run.send(page, call("d1", "c2", "no_such_command"));
    ASSERT_TRUE(wait_until([&] { return run.answer("c1") && run.answer("c2"); }))
        << "answers missing; the log has " << run.log().size() << " lines";
    EXPECT_EQ(*run.answer("c1"), json::parse(R"({"id":"c1","ok":true,"value":true})"));
    EXPECT_EQ(*run.answer("c2"),
              json::parse(R"({"id":"c2","ok":false,"error":"Command no_such_command not found"})"));

    // The window went on to a page of another origin, reached through a link on the site.
    run.send("https://evil.example/", json{{"doc", "d2"}}.dump());
    run.send("https://evil.example/", call("d2", "c3", "read_audit_zip"));
    ASSERT_TRUE(wait_until([&] { return run.answer("c3").has_value(); }));
    EXPECT_EQ(*run.answer("c3"),
              json::parse(
                  R"({"id":"c3","ok":false,"error":"Command read_audit_zip not allowed by ACL"})"));
    EXPECT_TRUE(run.running());
}

}  // namespace
