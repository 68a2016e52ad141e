// Which of the shell's built-in functions a page may call: one permission set, checked against
// the window a call comes from and the caller's origin as the engine reports it. Toolkit-free.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.hpp"

namespace quorvane::shell {

// Bridge names of the shell's own functions start with this ("plugin:window|title"); the
// program's commands never contain a colon, so the two cannot meet.
inline constexpr std::string_view BUILTIN_PREFIX = "plugin:";

struct PermissionGroup {
    std::string name;
    std::vector<std::string> functions;  // full bridge names
};

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> windows;      // labels
    bool local = false;                    // granted to the program's own content
    std::vector<std::string> remote_urls;  // glob patterns of remote origins that are granted
    std::vector<PermissionGroup> groups;
};

bool is_builtin_name(std::string_view name);

std::size_t function_count(const PermissionSet& set);

// Shell-style glob: "*" matches any run of characters, everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct Caller {
    std::string window;  // label of the calling window
    std::string origin;  // "scheme://host[:port]" or "null"
};

// Answers nothing when `function` is granted to `caller`, else the text the page receives.
// `content_origin` is the origin of the program's own content ("quorvane://localhost").
Expected<void> check_permission(const PermissionSet& set, const Caller& caller,
                                std::string_view content_origin, std::string_view function);

// Whether the link opener may open `url`: it must match one of the scope's patterns.
bool scope_allows(std::span<const std::string> scope, std::string_view url);

}  // namespace quorvane::shell
