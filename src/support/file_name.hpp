// File names: the name of an executable's path, as the observers name programs, and the names
// Windows keeps for itself.
#pragma once

#include <string_view>

namespace quorvane {

// The last component of `path`, "/" or "\" separated (a Windows program run by a loader such as
// Wine shows a Windows path), trailing separators ignored; empty when the path names no file (a
// root such as "/" or "C:\", or a folder reference).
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

// The characters Windows refuses in any file name besides the separators "/", "\" and ":" and
// the control characters.
inline constexpr std::string_view WINDOWS_RESERVED_CHARACTERS = "<>\"|?*";

// Whether `name` holds any of WINDOWS_RESERVED_CHARACTERS.
bool has_windows_reserved_character(std::string_view name);

// Whether Windows takes `name` for a device in any folder: CON, PRN, AUX, NUL, or COM and LPT
// with a digit or a superscript 1, 2 or 3, in any case, judged on the part before the first
// dot with trailing blanks dropped ("nul.txt" and "CON .log" are devices too).
bool names_windows_device(std::string_view name);

}  // namespace quorvane
