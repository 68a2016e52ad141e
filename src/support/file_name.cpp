#include "support/file_name.hpp"

#include "support/text.hpp"

namespace quorvane {

bool has_windows_reserved_character(std::string_view name) {
    return name.find_first_of(WINDOWS_RESERVED_CHARACTERS) != std::string_view::npos;
}

bool names_windows_device(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (ascii_iequals(stem, device))
            return true;
    }
    if (stem.size() < 4 ||
        (!ascii_iequals(stem.substr(0, 3), "COM") && !ascii_iequals(stem.substr(0, 3), "LPT")))
        return false;
    const std::string_view number = stem.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace quorvane
