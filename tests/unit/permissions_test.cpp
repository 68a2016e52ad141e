// The permission set as configured, the checker over it, and the link opener's scope.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app_assembly.hpp"
#include "config/permissions.hpp"
#include "shell/permissions.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* CONTENT = "quorvane://localhost";
constexpr const char* SITE = "https://play.quorvane.example";

TEST(PermissionSet, ElevenGroupsOf98FunctionsForTheMainWindowsOwnContentOnly) {
    const auto set = configured_permissions();
    const std::map<std::string, std::size_t> expected = {
        {"application", 8}, {"events", 4},   {"images", 5},    {"menus", 22},
        {"link opener", 2}, {"paths", 8},    {"resources", 1}, {"tray", 12},
        {"updater", 4},     {"web view", 4}, {"window", 28},
    };
    std::map<std::string, std::size_t> counted;
    std::set<std::string> names;
    for (const auto& group : set.groups) {
        counted[group.name] = group.functions.size();
        for (const auto& name : group.functions) {
            EXPECT_TRUE(is_builtin_name(name)) << name;
            EXPECT_TRUE(names.insert(name).second) << "listed twice: " << name;
        }
    }
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(function_count(set), 98u);
    EXPECT_EQ(names.size(), 98u);
    EXPECT_EQ(set.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(set.local);
    EXPECT_TRUE(set.remote_urls.empty());
}

TEST(PermissionSet, GrantsTheMainWindowsOwnContentAndNothingElse) {
    const auto set = configured_permissions();
    struct Case {
        const char* window;
        const char* origin;
        const char* function;
        bool granted;
    };
    const Case cases[] = {
        {"main", CONTENT, "plugin:window|title", true},
        {"main", CONTENT, "plugin:opener|open_url", true},
        {"main", CONTENT, "plugin:updater|download_and_install", true},
        // Not listed: nothing that moves, hides or closes a window.
        {"main", CONTENT, "plugin:window|hide", false},
        {"main", CONTENT, "plugin:window|close", false},
        {"main", CONTENT, "plugin:nothing|here", false},
        // Another window, the site, look-alikes of our origin, sandboxed frames.
        {"other", CONTENT, "plugin:window|title", false},
        {"main", SITE, "plugin:window|title", false},
        {"main", SITE, "plugin:opener|open_url", false},
        {"main", SITE, "plugin:updater|check", false},
        {"main", "quorvane://localhost.evil", "plugin:window|title", false},
        {"main", "quorvane://evil", "plugin:window|title", false},
        {"main", "null", "plugin:window|title", false},
        {"main", "", "plugin:window|title", false},
    };
    for (const auto& c : cases) {
        const auto decision = check_permission(set, {c.window, c.origin}, CONTENT, c.function);
        EXPECT_EQ(decision.has_value(), c.granted)
            << c.window << " " << c.origin << " " << c.function;
        if (!decision) {
            EXPECT_EQ(decision.error(), std::string("Built-in function ") + c.function +
                                            " not allowed for " + c.origin + " in window " +
                                            c.window);
        }
    }
}

TEST(PermissionSet, ARemotePatternWouldGrantItsOrigins) {
    // The checker reads remote addresses from the data; ours lists none.
    auto set = configured_permissions();
    set.remote_urls = {"https://*.quorvane.example"};
    EXPECT_TRUE(check_permission(set, {"main", SITE}, CONTENT, "plugin:window|title"));
    EXPECT_FALSE(check_permission(set, {"main", "https://quorvane.example.evil.test"}, CONTENT,
                                  "plugin:window|title"));
    EXPECT_FALSE(check_permission(set, {"main", "null"}, CONTENT, "plugin:window|title"));
}

TEST(OpenerScope, ConfiguredInOrderMailtoTelHttpHttps) {
    const std::vector<std::string> scope(std::begin(config::OPENER_SCOPE),
                                         std::end(config::OPENER_SCOPE));
    EXPECT_EQ(scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    const std::pair<const char*, bool> cases[] = {
        {"mailto:player@example.com", true},
        {"tel:+15550100", true},
        {"http://example.com/", true},
        {"https://example.com/a?b#c", true},
        {"https://", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"ftp://example.com/", false},
        {"quorvane://localhost/index.html", false},
        {"smb://host/share", false},
        {"http:example.com", false},
        {" https://example.com/", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(scope_allows(scope, url), allowed) << url;
    }
}

TEST(Glob, StarMatchesAnyRunEverythingElseItself) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*", "", true},      {"*", "anything", true},          {"a*c", "abbbc", true},
        {"a*c", "ac", true},  {"a*c", "abcd", false},           {"*.example", "x.example", true},
        {"a**b", "ab", true}, {"https://*", "http://x", false}, {"abc", "abc", true},
        {"abc", "ab", false}, {"a*b*c", "aXbYbZc", true},       {"a*b*c", "aXbYc", true},
    };
    for (const auto& [pattern, text, matches] : cases) {
        EXPECT_EQ(glob_match(pattern, text), matches) << pattern << " ~ " << text;
    }
}

}  // namespace
}  // namespace quorvane::shell
