// quorvane.exe as it runs with a WebView2 runtime: the working fake loader beside it stands in
// for one, writes what the program did to its view into a log, and hands the program web
// messages written into a folder. So the program's real bridge, dispatch and command table
// answer calls posted as if from the site's page and from a page of another origin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "config/site.hpp"
#include "platform/windows/win32.hpp"
#include "program_with_fake_runtime.hpp"
#include "win_fixture.hpp"

namespace {

using nlohmann::json;
using quorvane::wintest::ProgramWithFakeRuntime;
using quorvane::wintest::wait_until;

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
