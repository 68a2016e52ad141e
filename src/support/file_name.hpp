// The file name of an executable's path, as the observers name programs.
#pragma once

#include <string_view>

namespace quorvane {

// The last component of `path`, "/" or "\" separated (a Windows program run by a loader such as
// Wine shows a Windows path), trailing separators ignored; empty when the path names no file (a
// root such as "/" or "C:\", or a folder reference). Header-only: the platform layer uses it.
inline std::string_view file_name_of(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    const auto separator = path.find_last_of("/\\");
    const std::string_view name =
        separator == std::string_view::npos ? path : path.substr(separator + 1);
    if (name == "." || name == ".." || name.ends_with(':'))
        return {};
    return name;
}

}  // namespace quorvane
