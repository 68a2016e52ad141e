// Ed25519 verification by libsodium, the same library on every platform.
#include <sodium.h>

#include "shell/ed25519.hpp"

namespace quorvane::shell {

Expected<bool> ed25519_verify(std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> message) {
    // sodium_init is safe to repeat and from any thread; once is enough.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        return fail("this build cannot check Ed25519 signatures");
    }
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES) {
        return fail("the update key cannot be used");
    }
    if (signature.size() != crypto_sign_BYTES) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

}  // namespace quorvane::shell
