// The updater: versions, the feed, the signature check, and a whole check-download-install
// against a real HTTP server on 127.0.0.1. The fact that matters most: with the configured
// (empty) key no package is ever installed, however well it is signed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/updater.hpp"
#include "shell/updater.hpp"
#include "support/signing_key.hpp"

namespace quorvane::shell {
namespace {

using test_support::base64;
using test_support::SigningKey;

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// Reads two digits at a time, so "3d40" gives 0x3d and 0x40. An odd last digit is dropped.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Pins the configured values. The empty key matters beyond this test, as others below pass it on
// and expect a refusal.
TEST(UpdaterSettings, FeedOnTheSiteEmptyKeyPassiveInstall) {
    ASSERT_EQ(std::size(config::UPDATER_ENDPOINTS), 1u);
    EXPECT_EQ(config::UPDATER_ENDPOINTS[0], std::string(config::SITE_URL) + "/desktop/latest.json");
    EXPECT_EQ(config::UPDATER_PUBKEY, "");
    EXPECT_EQ(config::UPDATER_WINDOWS_INSTALL_MODE, "passive");
}

TEST(VerifyPackage, OnlyTheKeysOwnSignatureOfTheExactPackageVerifies) {
    const SigningKey key;
    const SigningKey other;
    const auto package = bytes_of("quorvane 1.0.2 package bytes");
    auto tampered = package;
    // Flips the lowest bit of the last byte, turning the final 's' (0x73) into 'r' (0x72). The
    // length stays the same, so only the content can give the change away.
    tampered.back() ^= 1;
    const std::string signature = key.sign(package);
    // RFC 8032, section 7.1, TEST 2: a signature made by another implementation than ours.
    const std::string rfc_key =
        base64(from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
    // An Ed25519 signature is 64 bytes, split here over two lines of 32. The message it signs is
    // the single byte 0x72.
    auto rfc_signature = from_hex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    auto rfc_signature_changed = rfc_signature;
    // One bit in the eleventh byte: 0x82 becomes 0x86.
    rfc_signature_changed[10] ^= 0x04;
    struct Case {
        const char* what;
        std::string pubkey;
        std::vector<std::uint8_t> data;
        std::string signature;
        bool verifies;
    };
    // Each false case spoils one thing: the key, the data or the signature. Malformed input, such
    // as text that is no Base64 or a key of 16 bytes, must come back as an error like any other
    // mismatch.
    const Case cases[] = {
        {"the key's signature", key.public_key(), package, signature, true},
        {"the RFC's signature", rfc_key, {0x72}, base64(rfc_signature), true},
        {"the RFC's signature with a bit changed",
         rfc_key,
         {0x72},
         base64(rfc_signature_changed),
         false},
        {"the RFC's signature of another message", rfc_key, {0x73}, base64(rfc_signature), false},
        {"the configured empty key", std::string(config::UPDATER_PUBKEY), package, signature,
         false},
        {"another key", other.public_key(), package, signature, false},
        {"a changed package", key.public_key(), tampered, signature, false},
        {"another key's signature", key.public_key(), package, other.sign(package), false},
        {"no signature", key.public_key(), package, "", false},
        {"a signature that is no Base64", key.public_key(), package, "not base64!", false},
        {"a short signature", key.public_key(), package, base64(bytes_of("short")), false},
        {"a key that is no Ed25519 key", base64(bytes_of("sixteen byte key")), package, signature,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_package(c.pubkey, c.data, c.signature).has_value(), c.verifies) << c.what;
    }
    // The table only asks whether a case verifies. This pins the reason for an empty key, the same
    // text that install() must pass on further down.
    EXPECT_EQ(verify_package("", package, signature).error(),
              "The update's signature does not verify: no update key is configured");
}

// Numbers compare as numbers, so 1.10.0 is above 1.9.9 and the pre-release 2 is below 10. A
// pre-release ranks below its release, a longer one above its own prefix (a.1 over a), and build
// metadata after the plus does not count.
TEST(CompareVersions, SemanticOrder) {
    const std::tuple<const char*, const char*, int> cases[] = {
        {"1.0.1", "1.0.1", 0},
        {"1.0.2", "1.0.1", 1},
        {"1.0.1", "1.0.2", -1},
        {"1.10.0", "1.9.9", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.0.1-beta", "1.0.1", -1},
        {"1.0.1-alpha", "1.0.1-beta", -1},
        {"1.0.1-2", "1.0.1-10", -1},
        {"1.0.1-a.1", "1.0.1-a", 1},
        {"1.0.1+build.7", "1.0.1", 0},
    };
    for (const auto& [a, b, order] : cases) {
        auto got = compare_versions(a, b);
        ASSERT_TRUE(got) << a << " " << b << ": " << got.error();
        EXPECT_EQ(*got, order) << a << " vs " << b;
    }
    // Too few or too many parts, a leading zero, letters for numbers, nothing at all, and a dash
    // with no pre-release after it.
    for (const char* invalid : {"1.0", "1.0.1.2", "01.0.1", "a.b.c", "", "1.0.1-"}) {
        EXPECT_FALSE(compare_versions(invalid, "1.0.1")) << invalid;
    }
}

// --- a whole update against a real server -------------------------------------------------

class UpdateServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A random number and the test's name keep parallel runs apart. The directory is removed
        // but not created, so a test can tell from its existence whether anything was written.
        staging_ = std::filesystem::temp_directory_path() /
                   ("quorvane-updater-" + std::to_string(randombytes_random()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(staging_);
        // The handlers read `feed_` and `served_` when a request comes in, so publish() may change
        // them after the server has started. No lock guards them: call publish() only while no
        // request is under way.
        server_.Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(feed_, "application/json");
        });
        server_.Get("/pkg/quorvane_1.0.2_amd64.deb", [this](const httplib::Request&,
                                                            httplib::Response& r) {
            r.set_content(std::string(served_.begin(), served_.end()), "application/octet-stream");
        });
        // The system picks a free port. It must be known before publish() or updater() is called,
        // because both build URLs from it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        // listen_after_bind() blocks until the server is stopped, so it gets a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits for the server to run, so that neither a request nor the stop() in TearDown comes
        // too early.
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    void TearDown() override {
        // Stopping comes first, as it is what lets the listening thread end. A join before it
        // would wait forever.
        server_.stop();
        thread_.join();
        std::filesystem::remove_all(staging_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The feed offers `version`, signed by `signer` over `signed_bytes`; the server hands out
    // `served` as the package.
    void publish(const std::string& version, const SigningKey& signer,
                 const std::vector<std::uint8_t>& signed_bytes,
                 const std::vector<std::uint8_t>& served) {
        served_ = served;
        // The only platform entry is named by update_target(), so the feed fits whatever machine
        // runs the test. The package's file name stays the same for every `version`.
        feed_ = R"({"version": ")" + version +
                R"(", "notes": "Fixes", "pub_date": "2025-05-01T10:00:00Z",
                    "platforms": {")" +
                update_target() + R"(": {"url": ")" + base() +
                R"(/pkg/quorvane_1.0.2_amd64.deb", "signature": ")" + signer.sign(signed_bytes) +
                R"("}}})";
    }

    // The running version is 1.0.1 in every test. The install step only records the path and
    // reports success, so no package is really run. It holds a pointer to the fixture, so the
    // Updater must not outlive it.
    Updater updater(std::string pubkey) {
        UpdaterSettings settings{{base() + "/desktop/latest.json"}, std::move(pubkey), "passive"};
        return Updater(settings, "1.0.1", staging_, [this](const std::filesystem::path& package) {
            installed_.push_back(package);
            return Expected<void>();
        });
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string feed_;
    std::vector<std::uint8_t> served_;
    std::filesystem::path staging_;
    // Paths handed to the install step. Empty means that an update never got that far.
    std::vector<std::filesystem::path> installed_;
};

TEST_F(UpdateServer, WithTheConfiguredEmptyKeyAReleaseIsFoundButNeverInstalled) {
    const SigningKey release_key;
    const auto package = bytes_of("a genuine, correctly signed package");
    publish("1.0.2", release_key, package, package);
    auto subject = updater(std::string(config::UPDATER_PUBKEY));

    auto found = subject.check();
    // Two layers: the outer one says whether the check worked, the inner one whether it found a
    // newer release.
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.0.2");
    // The download succeeds even without a key, because the signature is judged in install().
    auto size = subject.download();
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, package.size());

    auto installed = subject.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "The update's signature does not verify: no update key is configured");
    EXPECT_TRUE(installed_.empty());
    EXPECT_FALSE(std::filesystem::exists(staging_)) << "nothing unverified is written";
}

TEST_F(UpdateServer, WithTheReleaseKeyTheVerifiedPackageIsInstalled) {
    const SigningKey release_key;
    const auto package = bytes_of("a genuine, correctly signed package");
    publish("1.0.2", release_key, package, package);
    auto subject = updater(release_key.public_key());

    ASSERT_TRUE(subject.check());
    ASSERT_TRUE(subject.download());
    auto installed = subject.install();
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(installed_.size(), 1u);
    // The file keeps the name it has in the feed's URL.
    EXPECT_EQ(installed_[0].filename(), "quorvane_1.0.2_amd64.deb");
    // Reads the file back from the recorded path, so what reached the install step is byte for
    // byte what was published.
    std::ifstream in(installed_[0], std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), package);
}

TEST_F(UpdateServer, APackageChangedAfterSigningIsRefused) {
    const SigningKey release_key;
    // The signature is genuine and the key is right, but it covers other bytes than the server
    // hands out. The error therefore differs from the one for a missing key.
    publish("1.0.2", release_key, bytes_of("what was signed"), bytes_of("what is served"));
    auto subject = updater(release_key.public_key());

    ASSERT_TRUE(subject.check());
    ASSERT_TRUE(subject.download());
    auto installed = subject.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "The update's signature does not verify: it was not made with the update key");
    EXPECT_TRUE(installed_.empty());
}

TEST_F(UpdateServer, NoNewerReleaseNothingToDownload) {
    const SigningKey release_key;
    const auto package = bytes_of("same version");
    // The same version, an older one, and a pre-release of the running version, which ranks below
    // it.
    for (const char* version : {"1.0.1", "1.0.0", "1.0.1-rc.1"}) {
        publish(version, release_key, package, package);
        auto subject = updater(release_key.public_key());
        auto found = subject.check();
        ASSERT_TRUE(found) << found.error();
        // Finding nothing newer is a success with an empty value, not an error. A download() after
        // it has no release to fetch and must fail.
        EXPECT_FALSE(found->has_value()) << version;
        EXPECT_FALSE(subject.download()) << version;
    }
}

}  // namespace
}  // namespace quorvane::shell
