// quorvane.exe as it runs with a WebView2 runtime: the working fake loader beside it stands in
// for one, writes what the program did to its view into a log, and hands the program web
// messages written into a folder. So the program's real bridge, dispatch and command table
// answer calls posted as if from the site's page and from a page of another origin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/site.hpp"
#include "log_digest.hpp"
#include "platform/windows/win32.hpp"
#include "program_with_fake_runtime.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"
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

std::string call(const std::string& doc, const std::string& id, const std::string& name,
                 const json& args = json::object()) {
    return json{{"doc", doc}, {"id", id}, {"name", name}, {"args", args.dump()}}.dump();
}

// The log's line on the fetch of `address`, once there is one.
std::optional<std::string> fetch_line(const ProgramWithFakeRuntime& run, const std::string& address,
                                      std::size_t nth = 0) {
    for (const auto& line : run.log()) {
        if ((line.starts_with("fetched " + address + " ") ||
             line.starts_with("fetch-failed " + address + " ")) &&
            nth-- == 0)
            return line;
    }
    return std::nullopt;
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
    run.navigate("https://evil.example/");
    run.send("https://evil.example/", json{{"doc", "d2"}}.dump());
    run.send("https://evil.example/", call("d2", "c3", "read_audit_zip"));
    ASSERT_TRUE(wait_until([&] { return run.answer("c3").has_value(); }));
    EXPECT_EQ(*run.answer("c3"),
              json::parse(
                  R"({"id":"c3","ok":false,"error":"Command read_audit_zip not allowed by ACL"})"));
    EXPECT_TRUE(run.running());
}

// A finished match's archive at about the size a short match leaves, read back by the page: the
// program's command, dispatch and web host, down to the address the page fetches once.
TEST(ProgramWithFakeRuntime, ReadsBackALargeArchiveThroughAOneTimeAddress) {
    ProgramWithFakeRuntime run;
    ASSERT_TRUE(run.started()) << quorvane::platform::win32::last_error_text();
    const std::string site(quorvane::config::SITE_URL);
    ASSERT_TRUE(wait_until(
        [&] { return run.logged("navigate " + site) || run.logged("navigate " + site + "/"); },
        std::chrono::seconds(30)));
    const std::string page = site + "/matches";
    const std::string match = "readback-" + std::to_string(GetCurrentProcessId());
    run.send(page, json{{"doc", "d1"}}.dump());
    run.send(page, call("d1", "start", "start_match_monitor",
                        {{"matchId", match},
                         {"game", "Valorant"},
                         {"username", "player"},
                         {"durationMinutes", 1}}));
    ASSERT_TRUE(wait_until([&] { return run.answer("start").has_value(); }));
    ASSERT_EQ(run.answer("start")->value("ok", false), true) << *run.answer("start");
    // No service here: the upload fails at once, and the archive is recorded all the same.
    run.send(page, call("d1", "stop", "stop_match_monitor"));
    ASSERT_TRUE(
        wait_until([&] { return run.answer("stop").has_value(); }, std::chrono::seconds(60)));
    const json stopped = *run.answer("stop");
    ASSERT_EQ(stopped.value("ok", false), true) << stopped;
    const auto archive = quorvane::path_from_utf8(stopped.value("value", ""));
    struct Cleanup {
        std::filesystem::path archive, match;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove(archive, ignored);
            std::filesystem::remove_all(match, ignored);
        }
    } const cleanup{archive, archive.parent_path().parent_path() / "matches" / match};

    // Put in its place: 100 MB that do not compress, as screenshots are.
    std::string bytes(std::size_t{100} << 20, '\0');
    std::uint32_t seed = 1;
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    const std::string text = quorvane::base64_encode(bytes);
    std::string().swap(bytes);

    run.send(page, call("d1", "read", "read_audit_zip"));
    ASSERT_TRUE(
        wait_until([&] { return run.answer("read").has_value(); }, std::chrono::seconds(60)));
    const json answer = *run.answer("read");
    ASSERT_EQ(answer.value("ok", false), true) << answer;
    EXPECT_EQ(answer.value("string", false), true) << answer;
    const std::string address = answer.value("bulk", "");
    ASSERT_TRUE(address.starts_with("https://quorvane.localhost/answer/")) << answer;

    run.fetch(page, address);
    run.fetch(page, address);
    ASSERT_TRUE(wait_until([&] { return fetch_line(run, address, 1).has_value(); },
                           std::chrono::seconds(60)));
    EXPECT_EQ(*fetch_line(run, address), "fetched " + address + " 200 " +
                                             std::to_string(text.size()) + " chars fnv1a64 " +
                                             quorvane::test_support::fnv1a64(text));
    EXPECT_TRUE(fetch_line(run, address, 1)->starts_with("fetch-failed " + address))
        << "read twice";
    EXPECT_TRUE(run.running());
}

}  // namespace
