/*
 * Holds large answers in one map under random tokens until they are read, expire or lose their
 * view. add sweeps out old entries before it files a new one. take hands over the whole answer and
 * removes it, while next_piece moves a read position forward and removes the entry with the last
 * piece. Both compare the reader's origin and view, and a mismatch removes the entry too.
 */
#include "shell/bulk_answer.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace quorvane::shell {
namespace {

// A page that asked and never read (its script broken, its reader gone) must not pin hundreds
// of MB until the next navigation.
constexpr auto UNREAD_ANSWER_LIFETIME = std::chrono::minutes(2);
constexpr std::size_t TOKEN_BYTES = 32;

std::optional<std::string> random_token() {
    // sodium_init gives 1 when it has run before, so only a negative result is a failure.
    if (sodium_init() < 0)
        return std::nullopt;
    unsigned char bytes[TOKEN_BYTES];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * TOKEN_BYTES);
    for (unsigned char byte : bytes) {
        token += HEX[byte >> 4];
        token += HEX[byte & 15];
    }
    return token;
}

}  // namespace

bool is_plain_json_string(std::string_view json_text) {
    // The size test comes first: a lone quote would be both front and back, and size - 2 would
    // wrap around.
    if (json_text.size() < 2 || json_text.front() != '"' || json_text.back() != '"')
        return false;
    const std::string_view inside = json_text.substr(1, json_text.size() - 2);
    // Compact JSON from our own writer: a quote inside would be escaped, so a backslash is the
    // one sign of an escape.
    return std::memchr(inside.data(), '\\', inside.size()) == nullptr &&
           std::memchr(inside.data(), '"', inside.size()) == nullptr;
}

std::optional<std::string> BulkAnswers::add(std::string json_text, std::string origin,
                                            std::string view) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(waiting_, [now](const auto& entry) {
        return now - entry.second.made > UNREAD_ANSWER_LIFETIME;
    });
    auto token = random_token();
    if (!token)
        return std::nullopt;
    BulkAnswer answer;
    answer.is_string = is_plain_json_string(json_text);
    // Offset 1 skips the opening quote and the length drops both: "abcd" is 6 bytes, served as 4
    // from offset 1; {"a":1} is served whole, 7 from 0.
    answer.offset = answer.is_string ? 1 : 0;
    answer.length = json_text.size() - 2 * answer.offset;
    answer.text = std::make_shared<const std::string>(std::move(json_text));
    answer.origin = std::move(origin);
    answer.view = std::move(view);
    answer.made = now;
    waiting_.insert_or_assign(*token, std::move(answer));
    return token;
}

std::optional<BulkAnswer> BulkAnswers::take(std::string_view token, std::string_view origin,
                                            std::string_view view) {
    const auto found = waiting_.find(std::string(token));
    if (found == waiting_.end())
        return std::nullopt;
    BulkAnswer answer = std::move(found->second);
    // Erased before the check, so a wrong reader uses the token up as well.
    waiting_.erase(found);
    if (answer.origin != origin || answer.view != view)
        return std::nullopt;
    return answer;
}

std::optional<BulkAnswers::Piece> BulkAnswers::next_piece(std::string_view token,
                                                          std::string_view origin,
                                                          std::string_view view,
                                                          std::size_t max_bytes) {
    const auto found = waiting_.find(std::string(token));
    if (found == waiting_.end())
        return std::nullopt;
    BulkAnswer& answer = found->second;
    // A limit under 4 could not hold the longest UTF-8 sequence, and backing off might then reach
    // 0 and never move on.
    if (answer.origin != origin || answer.view != view || max_bytes < 4) {
        waiting_.erase(found);
        return std::nullopt;
    }
    const std::size_t left = answer.length - answer.read;
    std::size_t length = std::min(left, max_bytes);
    // Back off to the start of a UTF-8 sequence, so each piece is text on its own.
    const char* data = answer.text->data() + answer.offset + answer.read;
    // For ab€ (5 bytes) and a limit of 4, bytes 4 and 3 are continuation bytes, so the piece
    // shrinks to 2 and the next holds the remaining 3. The test against left keeps data[length]
    // inside the answer.
    while (length < left && length > 0 && (static_cast<unsigned char>(data[length]) & 0xC0) == 0x80)
        --length;
    Piece piece{answer.text, answer.offset + answer.read, length, length == left};
    answer.read += length;
    // The erase ends the life of answer, so nothing may use that reference after it.
    if (piece.last)
        waiting_.erase(found);
    return piece;
}

void BulkAnswers::forget_view(std::string_view view) {
    std::erase_if(waiting_, [view](const auto& entry) { return entry.second.view == view; });
}

bool BulkAnswers::holds(std::string_view token) const {
    return waiting_.contains(std::string(token));
}

}  // namespace quorvane::shell
