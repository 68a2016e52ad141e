// How an answer travels back to the page, for each engine's transport. A success is the
// command's JSON text, passed through untouched and parsed only in the page (a value handed
// over as an object would lose the answer's key order); an error is a text, made valid UTF-8
// here; an answer too large for one message waits in the bulk store and the page is told how
// to read it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shell/bridge/bulk_answer.hpp"

namespace quorvane::shell {

// The texts the bridge itself answers with.
inline constexpr std::string_view NOT_ANSWERED = "Command was not answered";
inline constexpr std::string_view NOT_HANDED_OVER = "Command answer could not be handed over";

// Whether an answer of `text_bytes` takes the bulk road rather than one message.
constexpr bool takes_bulk_road(bool ok, std::size_t text_bytes) {
    return ok && text_bytes >= BULK_ANSWER_MIN_BYTES;
}

// An error text as the page receives it: every ill-formed UTF-8 sequence, and every NUL,
// becomes U+FFFD.
std::string page_text(std::string_view text);

// --- WebKitGTK: every answer is the reply's error message, marked for the relay -------------

// "ok:" and the JSON text, or "error:" and the error text.
std::string marked_answer(bool ok, std::string_view text);
// "bulk:" and how the relay reads a waiting answer: its token, how many pieces, and whether
// the page takes the text as it is (a JSON string's contents) or parses it.
std::string marked_bulk(std::string_view token, std::size_t pieces, bool is_string);
// What starts piece `index` of a waiting answer.
std::string piece_mark(std::size_t index);

// --- WebView2: every answer is a JSON message for the document that asked --------------------

// {"id", "ok": true, "value"} or {"id", "ok": false, "error"}.
std::string json_answer(std::string_view id, bool ok, std::string_view text);
// {"id", "ok": true, "bulk": address, "string"}: the page fetches the waiting answer there.
std::string json_bulk_answer(std::string_view id, std::string_view address, bool is_string);

}  // namespace quorvane::shell
