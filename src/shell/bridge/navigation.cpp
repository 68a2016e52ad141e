/*
 * Works on addresses as plain text, with no shared state. check_navigation reduces an address to
 * its scheme and decides on that alone. content_path matches the origin, cuts and decodes the
 * rest, and mime_type_of picks a type by the extension of such a path.
 */
#include "shell/bridge/navigation.hpp"

#include <array>
#include <utility>

namespace quorvane::shell {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme of `url` as a URL parser reads it, in lower case; empty when there is none.
std::string scheme_of(std::string_view url) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count
    // as a control.
    auto blank_or_control = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && blank_or_control(url.front()))
        url.remove_prefix(1);
    std::string scheme;
    // Letters are lowered and line breaks skipped on the way, so JAVA, a line break, then Script:x
    // gives javascript.
    for (char c : url) {
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == ':')
            return scheme;
        // A scheme starts with a letter and may go on with digits, plus, minus or dot; the first
        // other character, as in /a:b, means there is none.
        const bool fits =
            is_alpha(c) ||
            (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!fits)
            return {};
        scheme += lower(c);
    }
    return {};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: for the text %4, i + 2 equals the size and the
        // whole text is refused.
        const bool whole = i + 2 < text.size();
        const int high = whole ? hex_value(text[i + 1]) : -1;
        const int low = whole ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        // Each escape is decoded once: %2541 yields % from %25, i moves past it, and 41 follows as
        // plain text.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

Expected<void> check_navigation(std::string_view url) {
    const std::string scheme = scheme_of(url);
    if (scheme.empty()) {
        return fail("Invalid URL " + std::string(url) + ": not an absolute address");
    }
    if (scheme == "javascript") {
        return fail("Invalid URL " + std::string(url) + ": script addresses cannot be opened");
    }
    return {};
}

std::optional<std::string> content_path(std::string_view content_origin, std::string_view uri) {
    if (uri.size() < content_origin.size() ||
        !equal_ignoring_case(uri.substr(0, content_origin.size()), content_origin)) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(content_origin.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
        return std::nullopt;  // another host or port that starts the same
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto path = percent_decoded(rest);
    if (!path) {
        return std::nullopt;
    }
    // Slashes are stripped after decoding, so %2Fa and //a both give a, and an empty or all-slash
    // path gives index.html.
    const auto first = path->find_first_not_of('/');
    return first == std::string::npos ? std::string("index.html") : path->substr(first);
}

std::string_view mime_type_of(std::string_view path) {
    // The size must equal the number of rows: a spare slot would hold two empty views and match a
    // path ending in a dot.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> KNOWN{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"wasm", "application/wasm"},
        {"woff2", "font/woff2"},
    }};
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot counts only in the last segment: in v1.2/readme the dot is at 2 and the slash at 4, so
    // the fallback type is used.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto extension = path.substr(dot + 1);
        for (const auto& [known, type] : KNOWN) {
            if (equal_ignoring_case(extension, known))
                return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace quorvane::shell
