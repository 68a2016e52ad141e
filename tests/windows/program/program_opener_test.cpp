// The link opener of quorvane.exe down to the system: calls posted through the fake runtime's
// inbox reach the real ShellExecuteW, which finds a recorder registered as the current user's
// handler of each address scheme, so what the desktop would have been asked to open is seen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/site.hpp"
#include "platform/windows/win32.hpp"
#include "program_with_fake_runtime.hpp"
#include "win_fixture.hpp"

// After windows.h (through win32.hpp).
#include <shellapi.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::wintest::built;
using quorvane::wintest::ProgramWithFakeRuntime;
using quorvane::wintest::TempDir;
using quorvane::wintest::wait_until;

// The recorder as the handler of `scheme` addresses, for as long as this lives. On Windows that
// is the current user's own classes key, which shadows the machine's. Wine's view of the classes
// is the machine's key alone, so there the machine's command is replaced and put back after.
class SchemeHandler {
  public:
    SchemeHandler(const std::wstring& scheme, const fs::path& handler)
        : root_(quorvane::wintest::running_under_wine() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER),
          key_(L"Software\\Classes\\" + scheme) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition) != ERROR_SUCCESS)
            return;
        created_ = disposition == REG_CREATED_NEW_KEY;
        HKEY command = nullptr;
        if (RegCreateKeyExW(key, L"shell\\open\\command", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &command, nullptr) == ERROR_SUCCESS) {
            if (!created_)
                previous_ = read_string(command);
            ok_ = (!created_ || set_string(key, L"URL Protocol", L"")) &&
                  set_string(command, nullptr, L"\"" + handler.wstring() + L"\" \"%1\"");
            RegCloseKey(command);
        }
        RegCloseKey(key);
    }
    ~SchemeHandler() {
        if (created_) {
            RegDeleteTreeW(root_, key_.c_str());
            return;
        }
        HKEY command = nullptr;
        const std::wstring path = key_ + L"\\shell\\open\\command";
        if (RegOpenKeyExW(root_, path.c_str(), 0, KEY_SET_VALUE, &command) != ERROR_SUCCESS)
            return;
        previous_ ? (void)set_string(command, nullptr, *previous_)
                  : (void)RegDeleteValueW(command, nullptr);
        RegCloseKey(command);
    }
    SchemeHandler(const SchemeHandler&) = delete;
    SchemeHandler& operator=(const SchemeHandler&) = delete;
    bool ok() const { return ok_; }

  private:
    static std::optional<std::wstring> read_string(HKEY key) {
        wchar_t value[2048] = L"";
        DWORD size = sizeof value;
        if (RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        return std::wstring(value);
    }
    static bool set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
        return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
               ERROR_SUCCESS;
    }

    HKEY root_;
    std::wstring key_;
    bool created_ = false;
    bool ok_ = false;
    std::optional<std::wstring> previous_;
};

// The recorder in a folder of its own, and the addresses it was started with so far.
class Recorder {
  public:
    Recorder() { fs::copy_file(built(QUORVANE_OPEN_RECORDER), exe()); }
    fs::path exe() const { return dir_.path() / "open_recorder.exe"; }
    std::vector<std::string> opened() const {
        std::ifstream in(dir_.path() / "opened.txt", std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    TempDir dir_;
};

// The command the merged view of the classes gives `scheme`, as ShellExecuteW would read it.
std::string class_command(const wchar_t* scheme) {
    wchar_t value[1024] = L"";
    DWORD size = sizeof value;
    const std::wstring key = std::wstring(scheme) + L"\\shell\\open\\command";
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS)
        return "(none)";
    return quorvane::platform::win32::utf8_of(value, std::wcslen(value));
}

std::string open_url(const std::string& doc, const std::string& id, const std::string& url) {
    return json{{"doc", doc},
                {"id", id},
                {"name", "plugin:opener|open_url"},
                {"args", json{{"url", url}}.dump()}}
        .dump();
}

std::string log_text(const ProgramWithFakeRuntime& run) {
    std::string text;
    for (const auto& line : run.log())
        text += line + '\n';
    return text;
}

struct OpenCase {
    const char* source;  // the document the call comes from
    std::string url;
    json answer;  // what the program answers, beside the call's id
    bool opened;  // whether the desktop is asked to open it
};

TEST(ProgramOpener, OpensAllowedAddressesOfItsOwnContentThroughTheDesktopOnly) {
    Recorder recorder;
    std::vector<std::unique_ptr<SchemeHandler>> handlers;
    for (const wchar_t* scheme : {L"http", L"https", L"mailto", L"tel"}) {
        handlers.push_back(std::make_unique<SchemeHandler>(scheme, recorder.exe()));
        ASSERT_TRUE(handlers.back()->ok()) << "could not register a handler for a scheme";
    }
    // The route itself, without the program: the system must start the recorder for an address.
    const std::string probe = "https://probe.example/route";
    const auto started = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", L"https://probe.example/route", nullptr, nullptr, SW_SHOWNORMAL));
    ASSERT_TRUE(wait_until([&] { return !recorder.opened().empty(); }))
        << "ShellExecuteW did not start the registered handler; it answered " << started
        << ", the merged classes give https the command \"" << class_command(L"https") << '"';
    ASSERT_EQ(recorder.opened(), std::vector<std::string>{probe});

    ProgramWithFakeRuntime run;
    ASSERT_TRUE(run.started()) << quorvane::platform::win32::last_error_text();
    const std::string site(quorvane::config::SITE_URL);
    ASSERT_TRUE(wait_until(
        [&] { return run.logged("navigate " + site) || run.logged("navigate " + site + "/"); },
        std::chrono::seconds(30)))
        << "never went to the site; still running: " << run.running();

    const char* own = "https://quorvane.localhost/index.html";
    const std::string from_site = site + "/matches";
    const json opened = {{"ok", true}, {"value", nullptr}};
    const auto refused = [](const std::string& error) {
        return json{{"ok", false}, {"error", error}};
    };
    const std::string https = "https://example.com/news?id=7&lang=en#top";
    // The recorder itself: opened by mistake, it would show up among the opened addresses.
    const std::string file = "file:///" + recorder.exe().generic_string();
    const std::string script = "javascript:alert(document.cookie)";
    const OpenCase cases[] = {
        {own, "mailto:team@example.com?subject=Hello%20there", opened, true},
        {own, "tel:+15551234567", opened, true},
        {own, "http://example.com/a b", opened, true},
        {own, https, opened, true},
        {own, file, refused("Not allowed to open url " + file), false},
        {own, script, refused("Not allowed to open url " + script), false},
        {from_site.c_str(), https,
         refused("Built-in function plugin:opener|open_url not allowed for " + site +
                 " in window main"),
         false},
    };
    // One call at a time: an answer reaches only the document that spoke last, as in a window,
    // so a document announces itself again when the calls move to another.
    std::vector<std::string> expected_opened{probe};
    std::string doc;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = std::to_string(i);
        if (doc != cases[i].source) {
            doc = cases[i].source;
            run.navigate(doc);
            run.send(doc, json{{"doc", doc}}.dump());
        }
        run.send(doc, open_url(doc, id, cases[i].url));
        ASSERT_TRUE(wait_until([&] { return run.answer(id).has_value(); }))
            << "no answer to " << cases[i].url << "; the log:\n"
            << log_text(run);
        json expected = cases[i].answer;
        expected["id"] = id;
        EXPECT_EQ(*run.answer(id), expected) << cases[i].source << " -> " << cases[i].url;
        if (cases[i].opened)
            expected_opened.push_back(cases[i].url);
    }
    std::sort(expected_opened.begin(), expected_opened.end());
    const auto sorted_opened = [&] {
        auto lines = recorder.opened();
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_TRUE(wait_until([&] { return sorted_opened().size() >= expected_opened.size(); }));
    // Handlers start on their own time: give a wrongly started one the chance to show up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(sorted_opened(), expected_opened);
    EXPECT_TRUE(run.running());
}

}  // namespace
