// The updater's signature check: Ed25519 (RFC 8032), by libsodium.
#pragma once

#include <cstdint>
#include <span>

#include "support/expected.hpp"

namespace quorvane::shell {

// Whether `signature` (64 bytes) is `public_key`'s (32 raw bytes) signature of `message`; an
// error when the key cannot be used or the library cannot start.
Expected<bool> ed25519_verify(std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> message);

}  // namespace quorvane::shell
