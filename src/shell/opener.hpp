// The link opener: a page script that sends links meant for a new window to the desktop's
// default handler instead, and the built-in functions it calls, limited to a scope of URL
// patterns. Whether a page may use it at all is the permission set's call.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace quorvane::shell {

struct OpenerSettings {
    std::vector<std::string> scope;  // glob patterns, e.g. "https://*"
};

inline constexpr const char* OPEN_URL_FUNCTION = "plugin:opener|open_url";
inline constexpr const char* REVEAL_FUNCTION = "plugin:opener|reveal_item_in_dir";

// The click rules, as put into every page.
const std::string& opener_page_script();

Facility opener_facility(OpenerSettings settings);

}  // namespace quorvane::shell
