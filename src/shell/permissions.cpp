/*
 * Decides whether a page may call a built-in function and whether a URL lies within the opener's
 * scope. check_permission requires the window label, the caller's origin and the function name to
 * be granted by the same set. Origins and URLs go through glob_match, while labels and function
 * names are compared exactly.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace quorvane::shell {

bool is_builtin_name(std::string_view name) {
    return name.starts_with(BUILTIN_PREFIX);
}

// A function listed in two groups counts twice.
std::size_t function_count(const PermissionSet& set) {
    std::size_t count = 0;
    for (const auto& group : set.groups) {
        count += group.functions.size();
    }
    return count;
}

// The pattern must cover the whole text. With "a*bc" and "abbc", the star first takes nothing, "b"
// matches, then "c" meets the second "b"; the star grows by one character and the rest matches.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point: linear enough for URLs and never recursive.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a star in the pattern stays a wildcard even
        // where the text holds a star too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Retries from just after the latest star, which now swallows one more character.
            // Earlier stars need no second try, as the latest one can take up any extra text.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest. An empty pattern therefore matches only empty text.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

namespace {

// The "null" test has to come before the patterns, or a pattern of "*" would grant sandboxed
// frames as well.
bool grants_origin(const PermissionSet& set, const std::string& origin,
                   std::string_view content_origin) {
    if (set.local && origin == content_origin) {
        return true;
    }
    // A sandboxed frame has no origin of its own and is never anyone's.
    if (origin == "null") {
        return false;
    }
    return std::any_of(set.remote_urls.begin(), set.remote_urls.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, origin); });
}

bool lists_function(const PermissionSet& set, std::string_view function) {
    return std::any_of(set.groups.begin(), set.groups.end(), [&](const PermissionGroup& group) {
        return std::find(group.functions.begin(), group.functions.end(), function) !=
               group.functions.end();
    });
}

}  // namespace

// An empty list of windows or groups refuses every call.
Expected<void> check_permission(const PermissionSet& set, const Caller& caller,
                                std::string_view content_origin, std::string_view function) {
    const bool window_ok =
        std::find(set.windows.begin(), set.windows.end(), caller.window) != set.windows.end();
    if (window_ok && grants_origin(set, caller.origin, content_origin) &&
        lists_function(set, function)) {
        return {};
    }
    // One text for every refusal: a page learns nothing about which functions exist.
    return fail("Built-in function " + std::string(function) + " not allowed for " + caller.origin +
                " in window " + caller.window);
}

// An empty scope allows nothing.
bool scope_allows(std::span<const std::string> scope, std::string_view url) {
    return std::any_of(scope.begin(), scope.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, url); });
}

}  // namespace quorvane::shell
