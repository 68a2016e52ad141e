// An Ed25519 key pair of the kind the release process signs update packages with, and the
// updater's text forms (Base64) of its public key and signatures.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::test_support {

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

class SigningKey {
  public:
    SigningKey() {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium cannot start");
        }
        crypto_sign_keypair(public_.data(), secret_.data());
    }

    std::string public_key() const { return base64({public_.begin(), public_.end()}); }

    std::string sign(const std::vector<std::uint8_t>& data) const {
        std::vector<std::uint8_t> signature(crypto_sign_BYTES);
        crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), secret_.data());
        return base64(signature);
    }

  private:
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

}  // namespace quorvane::test_support
