#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// The length of the Base64 text of `byte_count` bytes.
constexpr std::uint64_t base64_length(std::uint64_t byte_count) {
    return (byte_count / 3 + (byte_count % 3 != 0 ? 1 : 0)) * 4;
}

// Writes the Base64 text of `bytes` to `out`, which has room for base64_length(bytes.size())
// characters. Only the last piece of a longer text may have a length that is not a multiple
// of three, or its padding would land in the middle.
void base64_encode_into(std::string_view bytes, char* out);

// The bytes of padded standard Base64; nullopt when the text is not that.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvane
