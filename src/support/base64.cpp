#include "support/base64.hpp"

#include <cctype>
#include <cstring>

namespace quorvane {

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.resize(base64_length(bytes.size()));
    base64_encode_into(bytes, out.data());
    return out;
}

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two characters: three bytes become two lookups, which runs about
// twice as fast as four on a real match's archive (hundreds of MB).
struct PairTable {
    char pairs[4096][2];
    constexpr PairTable() : pairs() {
        for (int v = 0; v < 4096; ++v) {
            pairs[v][0] = ALPHABET[v >> 6];
            pairs[v][1] = ALPHABET[v & 63];
        }
    }
};
constexpr PairTable PAIRS;

}  // namespace

void base64_encode_into(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0, o = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        std::memcpy(out + o, PAIRS.pairs[v >> 12], 2);
        std::memcpy(out + o + 2, PAIRS.pairs[v & 4095], 2);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const unsigned v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        out[o++] = ALPHABET[(v >> 18) & 63];
        out[o++] = ALPHABET[(v >> 12) & 63];
        out[o++] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
}

// Strict: whitespace is skipped, anything else outside the alphabet or misplaced padding fails.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string compact;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            compact += c;
        }
    }
    if (compact.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < compact.size(); i += 4) {
        const bool last = i + 4 == compact.size();
        int quad[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = compact[i + k];
            if (c == '=' && last && k >= 2) {
                quad[k] = 0;
                ++padding;
                continue;
            }
            quad[k] = padding > 0 ? -1 : value(c);
            if (quad[k] < 0) {
                return std::nullopt;
            }
        }
        const unsigned bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

}  // namespace quorvane
