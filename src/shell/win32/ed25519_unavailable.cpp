// No Ed25519 verifier is cross-built for Windows yet (OpenSSL's libcrypto is the Linux one), so
// the updater installs nothing here: every package counts as unverified.
#include "shell/ed25519.hpp"

namespace quorvane::shell {

Expected<bool> ed25519_verify(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                              std::span<const std::uint8_t>) {
    return fail("this build cannot check Ed25519 signatures");
}

}  // namespace quorvane::shell
