// The updater: finds a newer release in the update feed, downloads its package and installs it,
// but only when the package's signature verifies against the configured key. It never runs by
// itself; its operations are built-in functions behind the permission set.
//
// Feed (JSON): {"version": "1.2.3", "notes": "...", "pub_date": "...",
//               "platforms": {"linux-x86_64": {"url": "...", "signature": "<Base64>"}}}
// Key and signature are Base64 of a raw Ed25519 public key (32 bytes) and of an Ed25519
// signature (64 bytes) over the whole package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace quorvane::shell {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;  // "passive", "basicUi" or "quiet"; Windows only
};

struct Release {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
};

// The feed's key for this build's platform, e.g. "linux-x86_64".
std::string update_target();

// Negative, zero or positive as `a` is older than, the same as or newer than `b` (semantic
// versions; build metadata ignored).
Expected<int> compare_versions(std::string_view a, std::string_view b);

// The release the feed offers for `target` when it is newer than `current`; nullopt when not.
Expected<std::optional<Release>> parse_feed(std::string_view feed, std::string_view current,
                                            std::string_view target);

// Answers nothing when `signature` is `pubkey`'s signature of `package`. An empty key verifies
// nothing.
Expected<void> verify_package(std::string_view pubkey, std::span<const std::uint8_t> package,
                              std::string_view signature);

// The updater's state between its operations: the release found, the package downloaded.
class Updater {
  public:
    // Hands a verified, staged package to the system. Without one the platform's runs it:
    // on Windows the installer with the switches of the settings' install mode, elsewhere the
    // desktop's handler for its type.
    using Installer = std::function<Expected<void>(const std::filesystem::path& package)>;

    Updater(UpdaterSettings settings, std::string current_version,
            std::filesystem::path staging_dir, Installer installer = {});

    Expected<std::optional<Release>> check();
    Expected<std::size_t> download();
    Expected<void> install();

    // Makes a running transfer give up soon; later operations fail.
    void cancel() { stop_.request_stop(); }

  private:
    UpdaterSettings settings_;
    std::string current_version_;
    std::filesystem::path staging_dir_;
    Installer installer_;
    std::stop_source stop_;
    std::mutex mutex_;  // one operation at a time
    std::optional<Release> release_;
    std::vector<std::uint8_t> package_;
};

Facility updater_facility(UpdaterSettings settings);

}  // namespace quorvane::shell
