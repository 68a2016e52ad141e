// The shell core's own built-in functions ("plugin:app|...", "plugin:window|..."), beside those
// the facilities bring. Reached only through the permission checker.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace quorvane::shell {

// The version of this shell, reported by "plugin:app|shell_version".
inline constexpr const char* SHELL_VERSION = "1.0.0";

std::vector<std::pair<std::string, BuiltinFunction>> core_builtins();

// The string under `key` in a call's JSON argument object; nullopt when the page sent bytes,
// malformed JSON, something other than an object, or no string there.
std::optional<std::string> string_arg(const InvokeRequest& request, const char* key);

}  // namespace quorvane::shell
