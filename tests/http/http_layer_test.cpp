// The shared HTTP layer against real servers on 127.0.0.1 (plain and TLS): the schemes each
// rule lets through, redirects, bodies up to their limit, the stop, time-outs, verified TLS and
// the error texts; then the updater's downloads through it, with the texts its pages see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "shell/updater.hpp"
#include "support/loopback.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Routes: /body/<n> answers n bytes "b"; /status/<code> answers that status; /redirect?to=<url>
// answers 302 to <url>; /loop redirects to itself; /hold answers nothing until the server goes;
// /trickle sends a body a byte at a time until the server goes. Counts the requests per path.
class Server {
  public:
    explicit Server(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                    std::string scheme = "http")
        : server_(std::move(server)), scheme_(std::move(scheme)) {
        server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
        server_->Get(R"(/body/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_content(std::string(std::stoul(req.matches[1].str()), 'b'),
                            "application/octet-stream");
        });
        server_->Get(R"(/status/(\d+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         seen(req);
                         res.status = std::stoi(req.matches[1].str());
                         res.set_content("status body", "text/plain");
                     });
        server_->Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_redirect(req.get_param_value("to"), 302);
        });
        server_->Get("/loop", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_redirect("/loop", 302);
        });
        server_->Get("/hold", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            std::unique_lock<std::mutex> hold(mutex_);
            released_.wait_for(hold, 60s, [this] { return closing_; });
            res.set_content("late", "text/plain");
        });
        server_->Get("/trickle", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                    std::unique_lock<std::mutex> hold(mutex_);
                    if (released_.wait_for(hold, 20ms, [this] { return closing_; }))
                        return false;
                    hold.unlock();
                    return sink.write("x", 1);
                });
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~Server() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            closing_ = true;
        }
        released_.notify_all();
        server_->stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    int hits(const std::string& path) {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(std::count(paths_.begin(), paths_.end(), path));
    }
    int requests() {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(paths_.size());
    }
    // Waits (within reason) for the first request to `path`.
    bool wait_for(const std::string& path) {
        for (int i = 0; i < 3000 && hits(path) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        return hits(path) > 0;
    }

  private:
    void seen(const httplib::Request& req) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            paths_.push_back(req.path);
        }
    }

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool closing_ = false;
    std::vector<std::string> paths_;
};

net::Options options_for(std::string url, net::Schemes schemes, long max_redirects = 0) {
    net::Options options;
    options.url = std::move(url);
    options.schemes = schemes;
    options.timeout = 30s;
    options.max_redirects = max_redirects;
    return options;
}

// What one request came to: its code, the status of the last answer, the body kept.
struct Fetched {
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    std::string body;
    bool too_large = false;
    std::string reason;
};

Fetched fetch(const net::Options& options, std::size_t limit = 1 << 20) {
    Fetched fetched;
    auto request = net::Request::open(options);
    if (!request) {
        ADD_FAILURE() << request.error();
        return fetched;
    }
    net::CappedBody<std::string> body(limit);
    EXPECT_EQ(body.attach(*request), CURLE_OK);
    fetched.code = request->perform();
    curl_easy_getinfo(request->handle(), CURLINFO_RESPONSE_CODE, &fetched.status);
    fetched.body = body.bytes();
    fetched.too_large = body.too_large();
    fetched.reason = request->reason(fetched.code);
    return fetched;
}

// ---- the layer -------------------------------------------------------------------------

TEST(NetRequest, SchemesAndRedirectsLetThroughOnlyWhatTheirRuleAllows) {
    Server server;
    const std::string target = server.url("/body/3");
    const std::string to_target = server.url("/redirect?to=" + target);
    const struct {
        const char* what;
        net::Schemes schemes;
        std::string url;
        long max_redirects;
        CURLcode code;
        long status;      // of the answer, when the transfer succeeds
        int sent;         // requests the server saw
        int target_hits;  // of them, to the redirect's target
    } cases[] = {
        {"service, loopback site", net::Schemes::service(true), target, 0, CURLE_OK, 200, 1, 1},
        {"service, https only", net::Schemes::service(false), target, 0, CURLE_UNSUPPORTED_PROTOCOL,
         0, 0, 0},
        {"updater, plain http", net::Schemes::updater(), target, 0, CURLE_OK, 200, 1, 1},
        {"updater, redirect to plain http", net::Schemes::updater(), to_target, 5,
         CURLE_UNSUPPORTED_PROTOCOL, 0, 1, 0},
        {"service, redirect followed", net::Schemes::service(true), to_target, 5, CURLE_OK, 200, 2,
         1},
        {"no redirect followed: the 302 is the answer", net::Schemes::service(true), to_target, 0,
         CURLE_OK, 302, 1, 0},
    };
    for (const auto& c : cases) {
        const int requests = server.requests();
        const int target_hits = server.hits("/body/3");
        const auto fetched = fetch(options_for(c.url, c.schemes, c.max_redirects));
        EXPECT_EQ(fetched.code, c.code) << c.what << ": " << fetched.reason;
        if (c.code == CURLE_OK) {
            EXPECT_EQ(fetched.status, c.status) << c.what;
        }
        if (c.status == 200) {
            EXPECT_EQ(fetched.body, "bbb") << c.what;
        }
        EXPECT_EQ(server.requests() - requests, c.sent) << c.what;
        EXPECT_EQ(server.hits("/body/3") - target_hits, c.target_hits) << c.what;
    }
}

TEST(NetRequest, RedirectsStopAtTheirLimit) {
    Server server;
    for (const long limit : {1L, 3L}) {
        const auto fetched = fetch(options_for(server.url("/loop"), {true, true}, limit));
        EXPECT_EQ(fetched.code, CURLE_TOO_MANY_REDIRECTS) << limit;
    }
    EXPECT_EQ(server.hits("/loop"), (1 + 1) + (1 + 3));
}

TEST(NetRequest, BodiesAreKeptUpToTheirLimit) {
    Server server;
    constexpr std::size_t LIMIT = 1000;
    for (const std::size_t size : {std::size_t{0}, LIMIT - 1, LIMIT, LIMIT + 1, 64 * LIMIT}) {
        const auto options =
            options_for(server.url("/body/" + std::to_string(size)), net::Schemes::updater());
        const bool fits = size <= LIMIT;
        const auto fetched = fetch(options, LIMIT);
        EXPECT_EQ(fetched.code, fits ? CURLE_OK : CURLE_WRITE_ERROR) << size;
        EXPECT_EQ(fetched.too_large, !fits) << size;
        if (fits) {
            EXPECT_EQ(fetched.body, std::string(size, 'b'));
        } else {
            EXPECT_LE(fetched.body.size(), LIMIT);
        }

        // The same into bytes, as the updater keeps them.
        auto request = net::Request::open(options);
        ASSERT_TRUE(request) << request.error();
        net::CappedBody<std::vector<std::uint8_t>> bytes(LIMIT);
        ASSERT_EQ(bytes.attach(*request), CURLE_OK);
        EXPECT_EQ(request->perform(), fits ? CURLE_OK : CURLE_WRITE_ERROR) << size;
        EXPECT_EQ(bytes.too_large(), !fits) << size;
        if (fits) {
            EXPECT_EQ(bytes.bytes(), std::vector<std::uint8_t>(size, 'b'));
        }
    }
}

// The time-outs are far off: only the stop can end these transfers, before the answer's head
// (/hold) or in the middle of a body that never ends (/trickle).
TEST(NetRequest, AStopEndsTheTransferAndKeepsTheNextFromStarting) {
    for (const std::string path : {"/hold", "/trickle"}) {
        SCOPED_TRACE(path);
        Server server;
        std::stop_source stop;
        auto options = options_for(server.url(path), net::Schemes::updater());
        options.timeout = 120s;
        options.stop = stop.get_token();
        auto in_flight = std::async(std::launch::async, [&] { return fetch(options); });
        ASSERT_TRUE(server.wait_for(path));
        stop.request_stop();
        const auto stopped = in_flight.get();
        EXPECT_EQ(stopped.code, CURLE_ABORTED_BY_CALLBACK);
        EXPECT_EQ(stopped.reason, "Callback aborted");

        const auto after = fetch(options_for(server.url("/body/3"), net::Schemes::updater()));
        ASSERT_EQ(after.code, CURLE_OK) << "the server still answers others";
        options.url = server.url("/body/3");
        const auto later = fetch(options);
        EXPECT_EQ(later.code, CURLE_ABORTED_BY_CALLBACK);
        EXPECT_EQ(later.reason, "Callback aborted");
        EXPECT_EQ(server.hits("/body/3"), 1) << "a stopped request sends nothing";
    }
}

TEST(NetRequest, TimeOutsEndTransfersAndZeroMeansAtOnce) {
    Server server;
    for (const auto timeout : {0ms, 200ms}) {
        auto options = options_for(server.url("/hold"), net::Schemes::updater());
        options.timeout = timeout;
        EXPECT_EQ(fetch(options).code, CURLE_OPERATION_TIMEDOUT) << timeout.count();
    }
}

TEST(NetRequest, ErrorTextsComeFromTheBufferOrTheCode) {
    const auto options =
        options_for("http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/",
                    net::Schemes::service(true));
    auto request = net::Request::open(options);
    ASSERT_TRUE(request) << request.error();
    const CURLcode code = request->perform();
    ASSERT_EQ(code, CURLE_COULDNT_CONNECT);
    const std::string summary = curl_easy_strerror(code);
    const std::string detail = request->reason(code);
    EXPECT_NE(detail, summary) << "libcurl's detail, not the code's text";
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(request->describe(code), summary + ": " + detail);

    // Before anything failed there is no detail: the code's text alone.
    auto fresh = net::Request::open(options);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->reason(CURLE_OPERATION_TIMEDOUT),
              curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(fresh->describe(CURLE_OPERATION_TIMEDOUT),
              curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

// The updater has no authorities of its own: a redirect to a certificate the system does not
// vouch for fails, and one it is told to trust passes (so the https redirect itself is allowed).
TEST(NetRequest, TlsPeersAndHostNamesAreVerified) {
    const test_support::TestCertificates certificates{{"ip", "IP:127.0.0.1"},
                                                      {"dns", "DNS:elsewhere.invalid"}};
    ASSERT_TRUE(certificates.ok()) << "the openssl tool could not make test certificates";
    const struct {
        const char* served;
        const char* trusted;  // "" for the system's authorities
        CURLcode code;
    } cases[] = {
        {"ip", "", CURLE_PEER_FAILED_VERIFICATION},
        {"dns", "dns", CURLE_PEER_FAILED_VERIFICATION},
        {"ip", "ip", CURLE_OK},
    };
    Server plain;
    for (const auto& c : cases) {
        Server tls(std::make_unique<httplib::SSLServer>(certificates.cert(c.served).c_str(),
                                                        certificates.key(c.served).c_str()),
                   "https");
        for (const bool redirected : {false, true}) {
            auto options = options_for(
                redirected ? plain.url("/redirect?to=" + tls.url("/body/3")) : tls.url("/body/3"),
                net::Schemes::updater(), 5);
            if (*c.trusted != '\0')
                options.ca_file = certificates.cert(c.trusted);
            const auto fetched = fetch(options);
            EXPECT_EQ(fetched.code, c.code) << c.served << c.trusted << redirected;
            if (c.code == CURLE_OK) {
                EXPECT_EQ(fetched.body, "bbb");
            }
        }
        EXPECT_EQ(tls.hits("/body/3"), c.code == CURLE_OK ? 2 : 0) << c.served << c.trusted;
    }
}

// ---- the updater's downloads through it ------------------------------------------------

shell::Updater updater_for(const std::string& endpoint) {
    return shell::Updater({{endpoint}, "", "passive"}, "1.0.1",
                          std::filesystem::temp_directory_path() / "quorvane-http-layer-unused",
                          [](const std::filesystem::path&) { return Expected<void>(); });
}

TEST(UpdaterDownload, FailuresKeepTheirTexts) {
    Server server;
    const std::string feed_limit = std::to_string(1024 * 1024);
    const auto failed = [&](const std::string& path, const std::string& why) {
        return "Download of " + server.url(path) + " failed: " + why;
    };
    const std::string to_plain = "/redirect?to=" + server.url("/body/3");
    const struct {
        std::string path;
        std::string error;  // exact, or only its start when it ends in "..."
    } cases[] = {
        {"/status/404", failed("/status/404", "The requested URL returned error: 404")},
        {"/status/500", failed("/status/500", "The requested URL returned error: 500")},
        {"/body/1048577", failed("/body/1048577", "larger than " + feed_limit + " bytes")},
        // Exactly the limit is read whole: what fails is the feed itself.
        {"/body/" + feed_limit, "Invalid update feed: no version"},
        {to_plain, failed(to_plain, "Protocol \"http\"...")},
    };
    for (const auto& c : cases) {
        auto updater = updater_for(server.url(c.path));
        const auto found = updater.check();
        ASSERT_FALSE(found) << c.path;
        if (c.error.ends_with("...")) {
            EXPECT_THAT(found.error(), StartsWith(c.error.substr(0, c.error.size() - 3)));
        } else {
            EXPECT_EQ(found.error(), c.error);
        }
    }
    EXPECT_EQ(server.hits("/body/3"), 0) << "the redirect to plain http is not followed";
}

TEST(UpdaterDownload, ACancelledUpdaterSendsNothing) {
    Server server;
    const std::string url = server.url("/body/3");
    auto updater = updater_for(url);
    updater.cancel();
    const auto found = updater.check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Download of " + url + " failed: Callback aborted");
    EXPECT_EQ(server.requests(), 0);
}

TEST(UpdaterDownload, ACancelEndsACheckInFlight) {
    Server server;
    const std::string url = server.url("/hold");
    auto updater = updater_for(url);
    auto in_flight = std::async(std::launch::async, [&] { return updater.check(); });
    ASSERT_TRUE(server.wait_for("/hold"));
    updater.cancel();
    const auto found = in_flight.get();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Download of " + url + " failed: Callback aborted");
}

}  // namespace
}  // namespace quorvane
