/*
 * Turns accelerator text such as "Ctrl+Shift+Q" into modifier flags and one key. The parser takes
 * a name off the front up to each plus sign, and the part left without a plus becomes the key.
 * Modifier names match in any letter case, while the key keeps the spelling it was given.
 */
#include <algorithm>
#include <cctype>
#include <string_view>

#include "shell/tray.hpp"

namespace quorvane::shell {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

Expected<Accelerator> parse_accelerator(const std::string& text) {
    Accelerator accelerator;
    std::string_view rest = text;
    while (true) {
        // "Ctrl++" names the plus key itself.
        if (rest == "+") {
            accelerator.key = "+";
            return accelerator;
        }
        const auto plus = rest.find('+');
        if (plus == std::string_view::npos) {
            // Only empty input gets here, since a trailing plus is refused at the end of the loop.
            if (rest.empty()) {
                return fail("Invalid accelerator " + text + ": no key");
            }
            accelerator.key = std::string(rest);
            return accelerator;
        }
        // "Ctrl+Shift+Q" gives "ctrl", then "shift", and leaves "Q". A leading plus, as in "+Q",
        // gives an empty name and fails as an unknown modifier.
        const std::string name = lower(rest.substr(0, plus));
        // This program runs where Ctrl plays the part of the Command key.
        if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" ||
            name == "control" || name == "cmd" || name == "command") {
            accelerator.ctrl = true;
        } else if (name == "shift") {
            accelerator.shift = true;
        } else if (name == "alt" || name == "option") {
            accelerator.alt = true;
        } else if (name == "super" || name == "meta") {
            accelerator.super = true;
        } else {
            return fail("Invalid accelerator " + text + ": unknown modifier " +
                        std::string(rest.substr(0, plus)));
        }
        rest.remove_prefix(plus + 1);
        if (rest.empty()) {
            return fail("Invalid accelerator " + text + ": no key");
        }
    }
}

}  // namespace quorvane::shell
