/*
 * Verifies an Ed25519 signature in one call to OpenSSL, with unique_ptr freeing the key and
 * context on each way out.
 */
#include <openssl/evp.h>

#include <memory>

#include "shell/ed25519.hpp"

namespace quorvane::shell {

Expected<bool> ed25519_verify(std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                    public_key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // A key of the wrong length leaves key null. The digest argument stays null because Ed25519
    // does its own hashing.
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return fail("the update key cannot be used");
    }
    // Only 1 means a match; 0 and error codes alike come back as false, not as an error.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace quorvane::shell
