// The service client with libcurl and Schannel, against servers on 127.0.0.1 that
// with_services.py runs on the Linux side: the stand-in service (its strict multipart parser
// judges the upload) and HTTPS servers with throwaway certificates.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api_client.hpp"
#include "audit_zip.hpp"
#include "support/text.hpp"
#include "win_fixture.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wintest;
using ::testing::StartsWith;

struct Answer {
    long status = 0;
    std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// A plain request of the test's own, for the stand-in's control routes.
Answer request(const std::string& url, const std::string* json_body = nullptr) {
    Answer answer;
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    if (json_body) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, json_body->c_str());
    }
    if (curl_easy_perform(easy) == CURLE_OK)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return answer;
}

class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        site = environment("QUORVANE_TEST_SITE");
        ASSERT_FALSE(site.empty())
            << "run this test through tests/windows/platform/with_services.py";
    }
    ApiClientConfig config() const {
        ApiClientConfig config;
        config.base_url = site + "/api";
        config.allow_plain_http = true;
        return config;
    }
    void answer_for(const std::string& match_id, const nlohmann::json& setting) {
        const std::string body = setting.dump();
        ASSERT_EQ(request(site + "/control/match/" + match_id, &body).status, 200);
    }
    std::string site;
};

TEST_F(StandIn, StatusQueryReadsTheServiceAnswer) {
    const struct {
        nlohmann::json setting;
        std::string outcome;
    } cases[] = {
        {nlohmann::json::object(), "in_progress"},
        {{{"status", "COMPLETED"}}, "COMPLETED"},
        {{{"fault", "404"}}, "API returned status 404 Not Found"},
        {{{"fault", "malformed"}}, "Failed to parse match info: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        answer_for("m-status", c.setting);
        const auto result = check_match_status("m-status", config());
        const std::string outcome = result.success ? result.match_info->status : *result.error;
        if (c.outcome.ends_with("...")) {
            EXPECT_THAT(outcome, StartsWith(c.outcome.substr(0, c.outcome.size() - 3)));
        } else {
            EXPECT_EQ(outcome, c.outcome);
        }
        if (result.success) {
            EXPECT_EQ(result.match_info->id, "m-status");
        }
    }
}

// A real archive, sent from its file as finalisation sends it, from a folder whose name is not
// ASCII (the file is opened by its wide name); the stand-in checks the parts and lists the ZIP.
TEST_F(StandIn, MultipartUploadPassesTheStrictParser) {
    TempDir dir;
    const fs::path audits = dir.path() / path_from_utf8("Zo\xC3\xAB \xF0\x9F\x8E\xAE") / "audits";
    const auto archive = generate_audit_zip("m-upload", "Zo\xC3\xAB", dir.path() / "none", audits,
                                            {"a process line"}, {});
    ASSERT_TRUE(archive.success) << archive.error.value_or("");
    const fs::path zip_path = path_from_utf8(*archive.zip_path);
    const std::string file_name = path_text(zip_path.filename());

    const auto uploaded = upload_audit_zip("m-upload", zip_path, file_name, "Zo\xC3\xAB", config());
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    const auto uploads = nlohmann::json::parse(request(site + "/control/uploads").body);
    ASSERT_TRUE(uploads.is_array());
    ASSERT_FALSE(uploads.empty());
    const auto& last = uploads.back();
    EXPECT_EQ(last["match_id"], "m-upload");
    EXPECT_EQ(last["parts_ok"], true) << last.dump();
    EXPECT_EQ(last["filename"], file_name);
    EXPECT_EQ(last["username"], "Zo\xC3\xAB");
    EXPECT_EQ(last["size"], fs::file_size(zip_path));
    EXPECT_EQ(last["entries"],
              nlohmann::json::array({"process_log.txt", "focus_log.txt", "metadata.txt"}));
}

// The archive is opened before anything is sent: one that cannot be opened reaches nobody.
TEST_F(StandIn, AnArchiveThatCannotBeOpenedSendsNothing) {
    TempDir dir;
    const auto uploads_before = nlohmann::json::parse(request(site + "/control/uploads").body);
    ASSERT_TRUE(uploads_before.is_array());
    for (const fs::path& path : {dir.path() / "gone.zip", dir.path()}) {
        const auto uploaded = upload_audit_zip("m-unread", path, "a.zip", "alice", config());
        EXPECT_THAT(uploaded.has_value() ? "ok" : uploaded.error(),
                    StartsWith("Upload request failed: cannot open the archive: "))
            << path_text(path);
    }
    EXPECT_EQ(nlohmann::json::parse(request(site + "/control/uploads").body), uploads_before);
}

// The limit is on the whole request, not on each wait for data: a server that says nothing
// and one that trickles its answer are both cut off at the limit.
TEST_F(StandIn, TimeOutIsTotal) {
    answer_for("m-stall", {{"fault", "stall"}});  // silent for 15 s
    const struct {
        const char* name;
        std::string base_url;
        std::string match_id;
    } rows[] = {
        {"silent", site, "m-stall"},
        {"trickling", environment("QUORVANE_TEST_PLAIN"), "trickle"},  // a byte per 100 ms, 30 s
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto limited = config();
        limited.base_url = row.base_url + "/api";
        limited.status_timeout = 1500ms;
        const auto start = std::chrono::steady_clock::now();
        const auto result = check_match_status(row.match_id, limited);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result.success);
        EXPECT_THAT(*result.error, ::testing::HasSubstr("Timeout was reached"));
        // Far below what the server would take; not a speed goal.
        EXPECT_LT(took, 10s);
    }
}

// The certificate check as curl's Schannel backend makes it when it is given the authorities to
// trust: the chain and the host name. (Left to itself, curl asks Schannel to check, and Wine's
// Schannel checks nothing; that row runs on Windows only. curl 7.88 also matches host names
// only, never IP addresses, so the trusted server is "localhost".)
TEST(Schannel, CertificatesAndHostNamesAreVerified) {
    const std::string name = environment("QUORVANE_TEST_TLS_NAME");
    ASSERT_FALSE(name.empty()) << "run this test through tests/windows/platform/with_services.py";
    struct Row {
        const char* name;
        std::string base;
        std::string trusted;  // "" for the system's authorities
        bool ok;
    };
    std::vector<Row> rows = {
        {"trusted, made out to localhost", name, environment("QUORVANE_TEST_TLS_NAME_CERT"), true},
        {"another authority trusted", name, environment("QUORVANE_TEST_TLS_IP_CERT"), false},
        {"trusted, made out to another host", environment("QUORVANE_TEST_TLS_DNS"),
         environment("QUORVANE_TEST_TLS_DNS_CERT"), false},
    };
    if (!running_under_wine())
        rows.push_back({"self-signed, system store", name, "", false});
    TempDir dir;
    const fs::path archive = dir.path() / "a.zip";
    std::ofstream(archive, std::ios::binary) << "zip";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ApiClientConfig config;
        config.base_url = row.base + "/api";
        config.allow_plain_http = false;
        config.ca_file = path_from_utf8(row.trusted);
        const auto status = check_match_status("m-1", config);
        const auto upload = upload_audit_zip("m-1", archive, "a.zip", "alice", config);
        if (row.ok) {
            EXPECT_TRUE(status.success) << status.error.value_or("");
            EXPECT_TRUE(upload.has_value()) << upload.error();
        } else {
            EXPECT_THAT(status.error.value_or("ok"), StartsWith("Request failed: "));
            EXPECT_THAT(upload.has_value() ? "ok" : upload.error(),
                        StartsWith("Upload request failed: "));
        }
    }
}

}  // namespace
}  // namespace quorvane
