#include "shell/bridge/bulk_answer.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvane::shell {
namespace {

// A page that asked and never read (its script broken, its reader gone) must not pin hundreds
// of MB until the next navigation.
constexpr auto UNREAD_ANSWER_LIFETIME = std::chrono::minutes(2);
constexpr std::size_t TOKEN_BYTES = 32;

std::optional<std::string> random_token() {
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
    return add(std::move(json_text), std::move(origin), std::move(view),
               std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> BulkAnswers::keep(BulkAnswer answer) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(waiting_, [now](const auto& entry) {
        return now - entry.second.made > UNREAD_ANSWER_LIFETIME;
    });
    auto token = random_token();
    if (!token)
        return std::nullopt;
    answer.piece_out.assign(answer.piece_starts.size(), false);
    answer.made = now;
    waiting_.insert_or_assign(*token, std::move(answer));
    return token;
}

std::optional<std::string> BulkAnswers::add_file(std::shared_ptr<Base64File> file,
                                                 std::string origin, std::string view,
                                                 std::size_t piece_bytes) {
    BulkAnswer answer;
    answer.is_string = true;
    answer.length = static_cast<std::size_t>(file->text_length());
    piece_bytes = std::max<std::size_t>(piece_bytes / 4 * 4, 4);
    for (std::size_t start = 0;; start += piece_bytes) {
        answer.piece_starts.push_back(start);
        if (answer.length - start <= piece_bytes)
            break;
    }
    answer.file = std::move(file);
    answer.origin = std::move(origin);
    answer.view = std::move(view);
    return keep(std::move(answer));
}

std::optional<std::string> BulkAnswers::add(std::string json_text, std::string origin,
                                            std::string view, std::size_t piece_bytes) {
    BulkAnswer answer;
    answer.is_string = is_plain_json_string(json_text);
    answer.offset = answer.is_string ? 1 : 0;
    answer.length = json_text.size() - 2 * answer.offset;
    // Each piece ends before a UTF-8 continuation byte, so every piece is text on its own.
    const char* served = json_text.data() + answer.offset;
    piece_bytes = std::max<std::size_t>(piece_bytes, 4);
    for (std::size_t start = 0;;) {
        answer.piece_starts.push_back(start);
        if (answer.length - start <= piece_bytes)
            break;
        std::size_t next = start + piece_bytes;
        while (next > start + 1 && (static_cast<unsigned char>(served[next]) & 0xC0) == 0x80)
            --next;
        start = next;
    }
    answer.text = std::make_shared<const std::string>(std::move(json_text));
    answer.origin = std::move(origin);
    answer.view = std::move(view);
    return keep(std::move(answer));
}

std::optional<BulkAnswer> BulkAnswers::take(std::string_view token, std::string_view origin,
                                            std::string_view view) {
    const auto found = waiting_.find(std::string(token));
    if (found == waiting_.end())
        return std::nullopt;
    BulkAnswer answer = std::move(found->second);
    waiting_.erase(found);
    if (answer.origin != origin || answer.view != view)
        return std::nullopt;
    return answer;
}

const BulkAnswer* BulkAnswers::find(std::string_view token) const {
    const auto found = waiting_.find(std::string(token));
    return found == waiting_.end() ? nullptr : &found->second;
}

std::size_t BulkAnswers::piece_count(std::string_view token) const {
    const BulkAnswer* answer = find(token);
    return answer == nullptr ? 0 : answer->piece_starts.size();
}

bool BulkAnswers::piece(std::string_view token, std::string_view origin, std::string_view view,
                        std::size_t index, std::string& out) {
    const auto found = waiting_.find(std::string(token));
    if (found == waiting_.end())
        return false;
    BulkAnswer& answer = found->second;
    const auto& starts = answer.piece_starts;
    if (answer.origin != origin || answer.view != view || index >= starts.size() ||
        answer.piece_out[index]) {
        waiting_.erase(found);
        return false;
    }
    const std::size_t end = index + 1 < starts.size() ? starts[index + 1] : answer.length;
    if (answer.file) {
        // Four characters are three bytes of the file; only the last piece carries padding.
        const std::uint64_t first = std::uint64_t{starts[index]} / 4 * 3;
        const std::uint64_t last =
            std::min<std::uint64_t>(std::uint64_t{end} / 4 * 3, answer.file->size());
        if (!answer.file->append_base64(first, last - first, out)) {
            waiting_.erase(found);
            return false;
        }
    } else {
        out.append(*answer.text, answer.offset + starts[index], end - starts[index]);
    }
    answer.piece_out[index] = true;
    if (std::find(answer.piece_out.begin(), answer.piece_out.end(), false) ==
        answer.piece_out.end())
        waiting_.erase(found);
    return true;
}

void BulkAnswers::forget_view(std::string_view view) {
    std::erase_if(waiting_, [view](const auto& entry) { return entry.second.view == view; });
}

bool BulkAnswers::holds(std::string_view token) const {
    return waiting_.contains(std::string(token));
}

}  // namespace quorvane::shell
