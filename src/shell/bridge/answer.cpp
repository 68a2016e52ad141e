#include "shell/bridge/answer.hpp"

#include "support/json.hpp"
#include "support/text.hpp"

namespace quorvane::shell {
namespace {

std::string json_string(std::string_view text) {
    return Json(page_text(text)).dump();
}

}  // namespace

std::string page_text(std::string_view text) {
    std::string valid = lossy_utf8(text);
    // A NUL would end the text where an engine takes it as a C string; it is shown instead.
    for (auto at = valid.find('\0'); at != std::string::npos; at = valid.find('\0', at)) {
        valid.replace(at, 1, "\xEF\xBF\xBD");
    }
    return valid;
}

std::string marked_answer(bool ok, std::string_view text) {
    // The engine takes the message as a C string of UTF-8.
    std::string marked(ok ? "ok:" : "error:");
    marked += page_text(text);
    return marked;
}

std::string marked_bulk(std::string_view token, std::size_t pieces, bool is_string) {
    // The token is hex digits, so it needs no escaping inside the JSON string.
    std::string marked("bulk:{\"bulk\":\"");
    marked += token;
    marked += "\",\"pieces\":";
    marked += std::to_string(pieces);
    marked += ",\"string\":";
    marked += is_string ? "true}" : "false}";
    return marked;
}

std::string piece_mark(std::size_t index) {
    std::string mark("piece ");
    mark += std::to_string(index);
    mark += ':';
    return mark;
}

std::string json_answer(std::string_view id, bool ok, std::string_view text) {
    std::string json("{\"id\":");
    json += json_string(id);
    if (ok) {
        json += ",\"ok\":true,\"value\":";
        json += text;
    } else {
        json += ",\"ok\":false,\"error\":";
        json += json_string(text);
    }
    json += '}';
    return json;
}

std::string json_bulk_answer(std::string_view id, std::string_view address, bool is_string) {
    std::string json("{\"id\":");
    json += json_string(id);
    json += ",\"ok\":true,\"bulk\":";
    json += json_string(address);
    json += ",\"string\":";
    json += is_string ? "true}" : "false}";
    return json;
}

}  // namespace quorvane::shell
