// The shell core's own built-in functions ("plugin:app|...", "plugin:window|..."), beside those
// the facilities bring. Reached only through the permission checker.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace quorvane::shell {

// The version of this shell, reported by "plugin:app|shell_version".
inline constexpr const char* SHELL_VERSION = "1.0.0";

std::vector<std::pair<std::string, BuiltinFunction>> core_builtins();

}  // namespace quorvane::shell
