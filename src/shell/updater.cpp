/*
 * Fetches a JSON update feed, compares its version with the running one, downloads the matching
 * package into memory and hands it to an installer after an Ed25519 check. Updater keeps the found
 * release and the package between calls, so check, download and install must run in that order,
 * and one mutex lets a single operation run at a time. UpdaterHost runs those operations on worker
 * threads, and updater_facility exposes them as invokable functions. Failures travel back as
 * Expected errors, which become rejected replies.
 */
#include "shell/updater.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <list>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/http.hpp"
#include "shell/ed25519.hpp"
#include "shell/installer.hpp"
#include "support/base64.hpp"

namespace quorvane::shell {
namespace {

using Json = nlohmann::json;

// Both limits are byte caps on a response body: 1048576 for a feed and 1073741824 for a package.
// The package is held in memory whole, so the second also bounds what a download can occupy.
constexpr std::size_t FEED_LIMIT_BYTES = 1024 * 1024;
constexpr std::size_t PACKAGE_LIMIT_BYTES = 1024 * 1024 * 1024;
// Converts implicitly to the milliseconds http_get takes: 30 s become 30000 ms, and the 15 minutes
// below 900000 ms.
constexpr std::chrono::seconds FEED_TIMEOUT{30};
constexpr std::chrono::minutes PACKAGE_TIMEOUT{15};
constexpr long MAX_REDIRECTS = 5;
// Sizes after Base64 decoding, not of the text in the settings or the feed.
constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// --- HTTP ---------------------------------------------------------------------------------

Expected<std::vector<std::uint8_t>> http_get(const std::string& url, std::size_t limit,
                                             std::chrono::milliseconds timeout,
                                             std::stop_token stop) {
    // The options must be complete before open, which builds the request from them. The stop token
    // lets Updater::cancel end a transfer from another thread.
    net::Options options;
    options.url = url;
    options.schemes = net::Schemes::updater();
    options.timeout = timeout;
    options.max_redirects = MAX_REDIRECTS;
    options.stop = std::move(stop);
    auto request = net::Request::open(options);
    if (!request) {
        return fail("Failed to start a download");
    }
    net::CappedBody<std::vector<std::uint8_t>> body(limit);
    // An error status is a failed download, never a feed or a package.
    if (curl_easy_setopt(request->handle(), CURLOPT_FAILONERROR, 1L) != CURLE_OK ||
        body.attach(*request) != CURLE_OK) {
        return fail("Failed to start a download");
    }
    const CURLcode code = request->perform();
    if (code != CURLE_OK) {
        // The cap is asked about first, so that an oversized body is reported with its limit
        // instead of with curl's reason for the broken transfer.
        if (body.too_large()) {
            return fail("Download of " + url + " failed: larger than " + std::to_string(limit) +
                        " bytes");
        }
        return fail("Download of " + url + " failed: " + request->reason(code));
    }
    return std::move(body.bytes());
}

// --- versions -----------------------------------------------------------------------------

struct Version {
    // Major, minor and patch, compared in this order.
    std::uint64_t core[3] = {0, 0, 0};
    // Empty for a plain release, which ranks above any pre-release of the same core.
    // "1.2.3-beta.2" gives {"beta", "2"}.
    std::vector<std::string> pre;  // dot-separated pre-release identifiers
};

// Accepts plain decimal digits only. "0" and "10" pass, while "", "01", "+1" and "1a" give
// nullopt, as does a value beyond 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "12x" would otherwise count as 12.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The parts are views into the caller's text and must not outlive it. There is always at least one
// part, and empty ones are kept: "1..2" gives "1", "" and "2", which lets parse_version reject it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        // At the last part `at` is npos, and substr then takes the whole rest.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

Expected<Version> parse_version(std::string_view text) {
    const std::string original(text);
    // Build metadata goes first, because it may hold a dash itself: "1.2.3+a-b" must not be read
    // as having a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        text = text.substr(0, plus);
    }
    Version version;
    std::string_view core = text;
    // Only the first dash separates, so "1.0.0-x-y" has the single identifier "x-y". A trailing
    // dash, as in "1.0.0-", leaves one empty identifier and fails.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (part.empty()) {
                return fail("Invalid version " + original);
            }
            version.pre.emplace_back(part);
        }
    }
    const auto parts = split(core, '.');
    if (parts.size() != 3) {
        return fail("Invalid version " + original);
    }
    for (int i = 0; i < 3; ++i) {
        auto value = number(parts[i]);
        if (!value) {
            return fail("Invalid version " + original);
        }
        version.core[i] = *value;
    }
    return version;
}

// Orders one pair of pre-release identifiers. Two numbers compare by value, so "2" comes before
// "10"; two words compare byte by byte, so "alpha" comes before "beta".
int compare_identifiers(const std::string& a, const std::string& b) {
    const auto na = number(a);
    const auto nb = number(b);
    if (na && nb) {
        return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
    }
    if (na || nb) {
        return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    }
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

// The result is looked up as a key under the feed's "platforms", so the strings must match the
// feed's spelling. Windows is tested first because __x86_64__ is defined there as well and would
// select the Linux name.
std::string update_target() {
#if defined(_WIN32) && defined(__x86_64__)
    return "windows-x86_64";
#elif defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

// Compares the cores first, then the pre-releases: 1.2.3-beta.2 is older than 1.2.3-beta.10, which
// is older than 1.2.3. An unparsable version on either side is an error, never an order.
Expected<int> compare_versions(std::string_view a, std::string_view b) {
    auto left = parse_version(a);
    if (!left) {
        return fail(left.error());
    }
    auto right = parse_version(b);
    if (!right) {
        return fail(right.error());
    }
    for (int i = 0; i < 3; ++i) {
        if (left->core[i] != right->core[i]) {
            return left->core[i] < right->core[i] ? -1 : 1;
        }
    }
    // A pre-release comes before its release.
    if (left->pre.empty() || right->pre.empty()) {
        return left->pre.empty() == right->pre.empty() ? 0 : (left->pre.empty() ? 1 : -1);
    }
    const std::size_t common = std::min(left->pre.size(), right->pre.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (int order = compare_identifiers(left->pre[i], right->pre[i]); order != 0) {
            return order;
        }
    }
    // With all shared identifiers equal the shorter list is older: 1.0.0-alpha comes before
    // 1.0.0-alpha.1.
    return left->pre.size() == right->pre.size() ? 0
                                                 : (left->pre.size() < right->pre.size() ? -1 : 1);
}

Expected<std::optional<Release>> parse_feed(std::string_view feed, std::string_view current,
                                            std::string_view target) {
    // Without exceptions a syntax error yields a discarded value. That is no object, so the next
    // test turns it into an ordinary failure.
    Json document = Json::parse(feed, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object() || !document.contains("version") ||
        !document["version"].is_string()) {
        return fail("Invalid update feed: no version");
    }
    Release release;
    release.version = document["version"].get<std::string>();
    // Some feeds write the tag name, "v1.2.3".
    if (!release.version.empty() && release.version[0] == 'v') {
        release.version.erase(0, 1);
    }
    auto order = compare_versions(release.version, current);
    if (!order) {
        return fail("Invalid update feed: " + order.error());
    }
    // Decided before the platforms are looked at, so a feed that offers nothing newer is no error
    // even when it lacks a package for this target. With current 1.2.3, "v1.2.3" compares as 0 and
    // gives nullopt.
    if (*order <= 0) {
        return std::optional<Release>();
    }
    // Notes and date are optional. A missing or non-string value leaves the field empty instead of
    // failing the feed.
    if (document.contains("notes") && document["notes"].is_string()) {
        release.notes = document["notes"].get<std::string>();
    }
    if (document.contains("pub_date") && document["pub_date"].is_string()) {
        release.date = document["pub_date"].get<std::string>();
    }
    const std::string key(target);
    if (!document.contains("platforms") || !document["platforms"].is_object() ||
        !document["platforms"].contains(key) || !document["platforms"][key].is_object()) {
        return fail("Invalid update feed: no package for " + key);
    }
    // The const operator[] of nlohmann::json must not be used with a missing key, hence the
    // contains test before each access below.
    const Json& platform = document["platforms"][key];
    if (!platform.contains("url") || !platform["url"].is_string() ||
        !platform.contains("signature") || !platform["signature"].is_string()) {
        return fail("Invalid update feed: the package for " + key + " has no url or signature");
    }
    release.url = platform["url"].get<std::string>();
    release.signature = platform["signature"].get<std::string>();
    return std::optional<Release>(std::move(release));
}

// Checks the key, then the signature's form, then the signature itself, so that each failure has
// its own message. Success is the single path that reaches the end.
Expected<void> verify_package(std::string_view pubkey, std::span<const std::uint8_t> package,
                              std::string_view signature) {
    const std::string prefix = "The update's signature does not verify: ";
    auto key = base64_decode(pubkey);
    if (!key || key->empty()) {
        return fail(prefix + "no update key is configured");
    }
    if (key->size() != ED25519_KEY_BYTES) {
        return fail(prefix + "the update key is not an Ed25519 public key");
    }
    auto signed_bytes = base64_decode(signature);
    if (!signed_bytes || signed_bytes->size() != ED25519_SIGNATURE_BYTES) {
        return fail(prefix + "the signature is not an Ed25519 signature");
    }
    // Two different failures: an error means that the check could not be made, as in the Windows
    // build where this call always fails, and false means that it was made and did not match.
    auto verified = ed25519_verify(*key, *signed_bytes, package);
    if (!verified) {
        return fail(prefix + verified.error());
    }
    if (!*verified) {
        return fail(prefix + "it was not made with the update key");
    }
    return {};
}

// --- Updater ------------------------------------------------------------------------------

Updater::Updater(UpdaterSettings settings, std::string current_version,
                 std::filesystem::path staging_dir, Installer installer)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      staging_dir_(std::move(staging_dir)),
      installer_(std::move(installer)) {
    // An empty function selects the platform's way of running a package. The lambda copies the
    // mode and does not capture this.
    if (!installer_) {
        installer_ = [mode = settings_.windows_install_mode](const std::filesystem::path& package) {
            return run_update_package(package, mode);
        };
    }
}

Expected<std::optional<Release>> Updater::check() {
    // The lock is held through the whole transfer, so a second operation waits for it. cancel
    // takes no lock and therefore still gets through.
    std::lock_guard lock(mutex_);
    if (settings_.endpoints.empty()) {
        return fail("No update endpoint is configured");
    }
    std::string last_error;
    // The first endpoint that answers with a valid feed decides.
    for (const auto& endpoint : settings_.endpoints) {
        auto body = http_get(endpoint, FEED_LIMIT_BYTES, FEED_TIMEOUT, stop_.get_token());
        if (!body) {
            last_error = body.error();
            continue;
        }
        const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        auto found = parse_feed(text, current_version_, update_target());
        if (!found) {
            last_error = found.error();
            continue;
        }
        // A package downloaded earlier belongs to the former release and would be checked against
        // the wrong signature, so it is dropped. If no endpoint succeeds, the former release and
        // package stay.
        release_ = *found;
        package_.clear();
        return found;
    }
    return fail(last_error);
}

Expected<std::size_t> Updater::download() {
    std::lock_guard lock(mutex_);
    if (!release_) {
        return fail("No update to download: check for one first");
    }
    auto body = http_get(release_->url, PACKAGE_LIMIT_BYTES, PACKAGE_TIMEOUT, stop_.get_token());
    if (!body) {
        return fail(body.error());
    }
    // Replaced only after a complete transfer. The bytes are still unverified here; install checks
    // them.
    package_ = std::move(*body);
    return package_.size();
}

Expected<void> Updater::install() {
    std::lock_guard lock(mutex_);
    if (!release_ || package_.empty()) {
        return fail("No update to install: download one first");
    }
    // Nothing unverified is written anywhere, let alone run.
    if (auto verified = verify_package(settings_.pubkey, package_, release_->signature);
        !verified) {
        return verified;
    }
    // The file name comes from the URL's path without its query: "dl/app.deb?x=1" gives "app.deb".
    // A path ending in a slash has no file name, so version 1.2.3 is then staged as
    // "update-1.2.3".
    std::string name =
        std::filesystem::path(release_->url.substr(0, release_->url.find('?'))).filename().string();
    if (name.empty() || name == "." || name == "..") {
        name = "update-" + release_->version;
    }
    std::error_code error;
    // The error is not examined here: if the folder is missing, opening the file fails and the
    // test of the stream reports it.
    std::filesystem::create_directories(staging_dir_, error);
    const auto path = staging_dir_ / name;
    {
        // The inner scope closes the file before the installer is given its path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(package_.data()),
                  static_cast<std::streamsize>(package_.size()));
        if (!out) {
            return fail("Failed to stage the update: cannot write " + path.string());
        }
    }
    return installer_(path);
}

// --- the facility -------------------------------------------------------------------------

namespace {

// Runs the updater's slow operations off the UI thread and waits for them at the end.
class UpdaterHost {
  public:
    explicit UpdaterHost(UpdaterSettings settings) : settings_(std::move(settings)) {}
    ~UpdaterHost() {
        // The cancel must precede the join, or shutdown could wait for a package transfer to run
        // its full time.
        if (updater_) {
            updater_->cancel();
        }
        std::lock_guard lock(mutex_);
        workers_.clear();  // joins
    }

    // Creates the updater that spawn needs; until then requests are rejected. Without a data
    // folder the staging path is relative to the working directory.
    void start(App& app) {
        const auto base = app.app_data_dir().value_or(std::filesystem::path("quorvane_data"));
        updater_ = std::make_shared<Updater>(settings_, app.config().version, base / "updates");
    }

    template <typename Operation>
    void spawn(InvokeRequest& request, Operation operation) {
        // The reply is moved out of the request, so from here on only this function or its worker
        // may answer.
        auto reply = std::make_shared<Reply>(std::move(request.reply));
        if (!updater_) {
            reply->reject("The updater is not running");
            return;
        }
        std::lock_guard lock(mutex_);
        // The worker shares ownership of the updater. The lambda takes no stop token, so the
        // thread's own stop request does nothing and cancelling goes through Updater::cancel.
        workers_.emplace_back(
            [updater = updater_, reply, operation] { operation(*updater, *reply); });
    }

  private:
    UpdaterSettings settings_;
    std::shared_ptr<Updater> updater_;
    std::mutex mutex_;
    std::list<std::jthread> workers_;
};

Json release_json(const Release& release, const std::string& current) {
    return Json{{"version", release.version},
                {"currentVersion", current},
                {"date", release.date.empty() ? Json(nullptr) : Json(release.date)},
                {"body", release.notes}};
}

// Where the installer replaces the running program, the program makes way once it has started:
// through the UI thread's queue, which runs nothing once the event loop has ended.
void answer_install(App app, const Expected<void>& installed, Reply& reply) {
    if (!installed) {
        reply.reject(installed.error());
        return;
    }
    // The page gets its answer before the exit is queued.
    reply.resolve("null");
    if (update_ends_program()) {
        app.post([app]() mutable { app.exit(0); });
    }
}

}  // namespace

Facility updater_facility(UpdaterSettings settings) {
    // The callables below share this host, which lives until the last of them is gone.
    auto host = std::make_shared<UpdaterHost>(std::move(settings));
    Facility facility;
    facility.name = "updater";
    // Only sets up: no check runs until a page that is granted the updater asks for one.
    facility.on_ready = [host](App& app) { host->start(app); };
    facility.functions.emplace_back(
        "plugin:updater|check", [host](App& app, InvokeRequest& request) {
            host->spawn(request, [current = app.config().version](Updater& updater, Reply& reply) {
                auto found = updater.check();
                if (!found) {
                    reply.reject(found.error());
                } else {
                    // The outer level of `found` is success or failure, the inner one whether
                    // there is a release. No update resolves to null and is not an error.
                    reply.resolve(*found ? release_json(**found, current).dump() : "null");
                }
            });
        });
    facility.functions.emplace_back(
        "plugin:updater|download", [host](App&, InvokeRequest& request) {
            host->spawn(request, [](Updater& updater, Reply& reply) {
                auto size = updater.download();
                size ? reply.resolve(Json{{"contentLength", *size}}.dump())
                     : reply.reject(size.error());
            });
        });
    facility.functions.emplace_back("plugin:updater|install",
                                    [host](App& app, InvokeRequest& request) {
                                        host->spawn(request, [app](Updater& updater, Reply& reply) {
                                            answer_install(app, updater.install(), reply);
                                        });
                                    });
    facility.functions.emplace_back("plugin:updater|download_and_install",
                                    [host](App& app, InvokeRequest& request) {
                                        host->spawn(request, [app](Updater& updater, Reply& reply) {
                                            auto size = updater.download();
                                            if (!size) {
                                                reply.reject(size.error());
                                                return;
                                            }
                                            // install verifies the package just as it does when
                                            // called on its own.
                                            answer_install(app, updater.install(), reply);
                                        });
                                    });
    return facility;
}

}  // namespace quorvane::shell
