#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// The bytes of padded standard Base64; nullopt when the text is not that.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvane
