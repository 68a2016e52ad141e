// The audit archive, read back with independent readers: Python's zipfile (zipcheck.py beside
// this file), Info-ZIP's zipinfo and unzip.
#include "audit_zip.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;
using platform::LocalDateTime;
using Lines = std::vector<std::string>;

const fs::path ZIPCHECK = fs::path(__FILE__).parent_path() / "zipcheck.py";

// The instant most tests pack at, and the local reading that goes with it (UTC+1).
const UtcNanos AT = sys_days{2025y / 3 / 14} + 9h + 26min + 53s + 589ms;
const LocalDateTime AT_LOCAL{2025, 3, 14, 10, 26, 53};
const std::string AT_NAME = "14-03-2025-(alice)-102653.zip";

std::string metadata_for(const std::string& match_id, const std::string& generated_at) {
    return "Match ID: " + match_id + "\nGenerated: " + generated_at +
           "\n\nThis audit file was automatically generated\nby Quorvane Desktop for Kelvarne "
           "match verification.\n";
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-zip-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::string& command) {
    Ran result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.out.append(chunk, got);
    result.status = pclose(pipe);
    return result;
}

// One report per archive, from one run of the reader.
json read_back_all(const std::vector<fs::path>& zips, bool with_data = true) {
    std::string command = "python3 " + quote(ZIPCHECK) + (with_data ? "" : " --no-data");
    for (const auto& zip : zips)
        command += " " + quote(zip);
    const Ran check = run(command);
    EXPECT_EQ(check.status, 0) << check.out;
    const json reports = json::parse(check.out, nullptr, false);
    EXPECT_TRUE(reports.is_array() && reports.size() == zips.size()) << check.out;
    return reports;
}

json read_back(const fs::path& zip, bool with_data = true) {
    return read_back_all({zip}, with_data)[0];
}

std::vector<std::string> names_of(const json& report) {
    std::vector<std::string> names;
    for (const auto& entry : report["entries"])
        names.push_back(entry["name"]);
    return names;
}

std::string entry_hex(const json& report, const std::string& name) {
    for (const auto& entry : report["entries"])
        if (entry["name"] == name)
            return entry["data_hex"];
    ADD_FAILURE() << "no entry " << name;
    return "";
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes that deflate partly: repeated phrases broken by noise, like image rows.
std::string mixed_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes;
    bytes.reserve(size);
    std::uint32_t state = seed;
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 28) < 6)
            bytes += "row-of-pixels-";
        else
            bytes += static_cast<char>(state >> 16);
    }
    bytes.resize(size);
    return bytes;
}

std::vector<std::string> listing_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
        names.push_back(item.path().filename().string());
    return names;
}

AuditZipResult pack_at(const fs::path& shots, const fs::path& out,
                       const std::string& username = "alice", const Lines& process = {},
                       const Lines& focus = {}, UtcNanos at = AT,
                       const LocalDateTime& local = AT_LOCAL, const std::string& match = "m-42") {
    return generate_audit_zip(match, username, shots, out, process, focus, at, local);
}

TEST(AuditZip, PacksPngsInListingOrderThenLogsAndMetadataAsUnixDeflatedFiles) {
    TempDir tmp;
    const fs::path shots = tmp.path / "screenshots";
    const fs::path out = tmp.path / "audits";
    fs::create_directories(shots);
    // Name -> content for the files that must be packed.
    const std::map<std::string, std::string> packed{
        {"b.png", mixed_bytes(3000, 1)},
        {"a.b.png", "\x89PNG small"},
        {"empty.png", ""},
        {"\xC3\xA9t\xC3\xA9.png", "accented name"},
        {"bad\xFF.png", "name that is not UTF-8"},
        {"big.png", mixed_bytes(1'300'000, 2)},  // large enough to be deflated in two parts
    };
    for (const auto& [name, content] : packed)
        write_file(shots / name, content);
    for (const char* name : {"shot.PNG", "notes.txt", ".png", "png", "a.png.bak", "x.pngx"})
        write_file(shots / name, "left out");
    // Items named *.png that cannot be read whole: all skipped, the archive still made.
    fs::create_directory(shots / "dir.png");
    fs::create_symlink(tmp.path / "nowhere", shots / "gone.png");
    ASSERT_EQ(mkfifo((shots / "pipe.png").c_str(), 0644), 0);

    const AuditZipResult result = pack_at(shots, out, "alice", {"a", "b"}, {});

    const fs::path zip = out / AT_NAME;
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.zip_path, zip.string());
    EXPECT_EQ(result.file_size, fs::file_size(zip));
    EXPECT_EQ(result.files_included, packed.size() + 3);
    EXPECT_EQ(result.generated_at, "2025-03-14T09:26:53.589+00:00");
    EXPECT_EQ(listing_of(out), std::vector<std::string>{AT_NAME});

    const json report = read_back(zip);
    std::vector<std::string> expected_names;
    for (const auto& name : listing_of(shots))
        if (packed.contains(name))
            expected_names.push_back("screenshots/" +
                                     (name == "bad\xFF.png" ? "bad\xEF\xBF\xBD.png" : name));
    expected_names.insert(expected_names.end(),
                          {"process_log.txt", "focus_log.txt", "metadata.txt"});
    EXPECT_EQ(names_of(report), expected_names);
    EXPECT_EQ(report["comment"], "");
    EXPECT_TRUE(report["bad_entry"].is_null());  // every CRC checks out
    for (const auto& entry : report["entries"]) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        EXPECT_EQ(entry["method"], 8);
        EXPECT_EQ(entry["create_system"], 3);
        EXPECT_EQ(entry["mode"], 0100644);
        EXPECT_EQ(entry["date_time"], json::parse("[2025, 3, 14, 9, 26, 52]"));
    }
    for (const auto& [name, content] : packed) {
        if (name != "bad\xFF.png") {
            EXPECT_EQ(entry_hex(report, "screenshots/" + name), hex(content)) << name;
        }
    }
    EXPECT_EQ(entry_hex(report, "screenshots/bad\xEF\xBF\xBD.png"), hex("name that is not UTF-8"));
    EXPECT_EQ(entry_hex(report, "process_log.txt"), hex("a\nb"));
    EXPECT_EQ(entry_hex(report, "focus_log.txt"), "");
    EXPECT_EQ(entry_hex(report, "metadata.txt"),
              hex(metadata_for("m-42", "2025-03-14T09:26:53.589+00:00")));

    // Info-ZIP agrees: regular files rw-r--r-- made on Unix, deflated, and a sound archive.
    const Ran listing = run("zipinfo " + quote(zip.string()));
    std::istringstream lines(listing.out);
    std::size_t described = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("-rw-r--r--") && line.find(" unx ") != std::string::npos &&
            line.find(" defN ") != std::string::npos)
            ++described;
    EXPECT_EQ(described, expected_names.size()) << listing.out;
    EXPECT_EQ(run("unzip -tqq " + quote(zip.string())).status, 0);
}

TEST(AuditZip, LogsAreJoinedByLineFeedsAndMetadataIsExact) {
    struct Case {
        Lines process;
        Lines focus;
        std::string process_text;
        std::string focus_text;
        std::string match_id;
        bool make_shots_dir;
    };
    const std::vector<Case> cases{
        {{}, {}, "", "", "m-42", false},
        {{"a", "b"}, {"only"}, "a\nb", "only", "m-42", true},
        {{"", ""}, {"\xC3\xA9 \xC3\xBC", "x"}, "\n", "\xC3\xA9 \xC3\xBC\nx", "", true},
        {{"ends in a newline\n"}, {}, "ends in a newline\n", "", "id with spaces", false},
    };
    TempDir tmp;
    std::vector<fs::path> zips;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const fs::path dir = tmp.path / std::to_string(i);
        fs::create_directories(dir);
        if (c.make_shots_dir)
            fs::create_directory(dir / "screenshots");
        const AuditZipResult result = pack_at(dir / "screenshots", dir / "audits", "alice",
                                              c.process, c.focus, AT, AT_LOCAL, c.match_id);
        ASSERT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(result.files_included, 3u);
        zips.push_back(dir / "audits" / AT_NAME);
    }
    const json reports = read_back_all(zips);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.process_text + "|" + c.focus_text + "|" + c.match_id);
        const json& report = reports[i];
        EXPECT_EQ(names_of(report),
                  (std::vector<std::string>{"process_log.txt", "focus_log.txt", "metadata.txt"}));
        EXPECT_EQ(entry_hex(report, "process_log.txt"), hex(c.process_text));
        EXPECT_EQ(entry_hex(report, "focus_log.txt"), hex(c.focus_text));
        EXPECT_EQ(entry_hex(report, "metadata.txt"),
                  hex(metadata_for(c.match_id, "2025-03-14T09:26:53.589+00:00")));
    }
}

TEST(AuditZip, FileNameUsesLocalTimeAndEntriesUtcDosTimeWithThe1980Fallback) {
    struct Case {
        UtcNanos at;
        LocalDateTime local;
        std::string username;
        std::string file_name;
        std::string generated_at;
        std::string date_time;
    };
    const std::vector<Case> cases{
        {AT, AT_LOCAL, "alice", AT_NAME, "2025-03-14T09:26:53.589+00:00",
         "[2025, 3, 14, 9, 26, 52]"},
        {sys_days{2000y / 2 / 29} + 23h + 59min + 59s + 1us,
         {2000, 3, 1, 1, 2, 3},
         "",
         "01-03-2000-()-010203.zip",
         "2000-02-29T23:59:59.000001+00:00",
         "[2000, 2, 29, 23, 59, 58]"},
        {sys_days{1979y / 12 / 31} + 23h + 59min + 59s,
         {1980, 1, 1, 0, 59, 59},
         "Bob \xC3\x9Cnal",
         "01-01-1980-(Bob \xC3\x9Cnal)-005959.zip",
         "1979-12-31T23:59:59+00:00",
         "[1980, 1, 1, 0, 0, 0]"},
        {sys_days{2107y / 12 / 31} + 23h + 59min + 59s,
         {2107, 12, 31, 23, 59, 59},
         "x",
         "31-12-2107-(x)-235959.zip",
         "2107-12-31T23:59:59+00:00",
         "[2107, 12, 31, 23, 59, 58]"},
        {sys_days{2108y / 1 / 1},
         {2108, 1, 1, 9, 8, 7},
         "x",
         "01-01-2108-(x)-090807.zip",
         "2108-01-01T00:00:00+00:00",
         "[1980, 1, 1, 0, 0, 0]"},
    };
    TempDir tmp;
    std::vector<fs::path> zips;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.file_name);
        const fs::path audits = tmp.path / std::to_string(i);
        const AuditZipResult result =
            pack_at(tmp.path / "none", audits, c.username, {}, {}, c.at, c.local);
        ASSERT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(result.generated_at, c.generated_at);
        EXPECT_EQ(listing_of(audits), std::vector<std::string>{c.file_name});
        EXPECT_EQ(result.zip_path, (audits / c.file_name).string());
        zips.push_back(audits / c.file_name);
    }
    const json reports = read_back_all(zips);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.file_name);
        for (const auto& entry : reports[i]["entries"])
            EXPECT_EQ(entry["date_time"], json::parse(c.date_time));
        EXPECT_EQ(entry_hex(reports[i], "metadata.txt"), hex(metadata_for("m-42", c.generated_at)));
    }
}

TEST(AuditZip, SecondArchiveInTheSameSecondReplacesTheFirst) {
    TempDir tmp;
    fs::create_directory(tmp.path / "shots");
    write_file(tmp.path / "shots" / "one.png", "1");
    write_file(tmp.path / "shots" / "two.png", "2");
    ASSERT_EQ(pack_at(tmp.path / "shots", tmp.path / "audits").files_included, 5u);
    const AuditZipResult again = pack_at(tmp.path / "missing", tmp.path / "audits");
    ASSERT_TRUE(again.success);
    EXPECT_EQ(again.files_included, 3u);
    EXPECT_EQ(listing_of(tmp.path / "audits"), std::vector<std::string>{AT_NAME});
    EXPECT_EQ(names_of(read_back(tmp.path / "audits" / AT_NAME)).size(), 3u);
    EXPECT_EQ(again.file_size, fs::file_size(tmp.path / "audits" / AT_NAME));
}

void expect_create_failure(const AuditZipResult& result, const std::string& reason_part) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.zip_path, std::nullopt);
    EXPECT_EQ(result.file_size, std::nullopt);
    EXPECT_EQ(result.files_included, 0u);
    EXPECT_EQ(result.generated_at, "2025-03-14T09:26:53.589+00:00");
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->starts_with("Failed to create zip file: ")) << *result.error;
    EXPECT_NE(result.error->find(reason_part), std::string::npos) << *result.error;
}

TEST(AuditZip, UserNamesThatWouldLeaveTheFolderWriteNothing) {
    for (const std::string& username : std::vector<std::string>{
             "a/b", "../up", "a\\b", "C:x", std::string("a\0b", 3), std::string("\0", 1)}) {
        SCOPED_TRACE(username);
        TempDir tmp;
        expect_create_failure(pack_at(tmp.path / "none", tmp.path / "audits", username),
                              "user name");
        EXPECT_TRUE(fs::is_empty(tmp.path / "audits"));
        EXPECT_EQ(listing_of(tmp.path), std::vector<std::string>{"audits"});
    }
}

TEST(AuditZip, ArchiveThatCannotBeCreatedReportsTheSystemText) {
    TempDir tmp;
    // The audits path is taken by a plain file: the folder cannot be made, nor the archive.
    write_file(tmp.path / "audits", "in the way");
    expect_create_failure(pack_at(tmp.path / "none", tmp.path / "audits"), "Not a directory");
    EXPECT_EQ(read_file(tmp.path / "audits"), "in the way");

    // A folder where the archive would go.
    fs::create_directories(tmp.path / "out" / AT_NAME);
    expect_create_failure(pack_at(tmp.path / "none", tmp.path / "out"), "Is a directory");
}

TEST(AuditZip, WriteFailureIsReportedAsAFailedFinish) {
    TempDir tmp;
    fs::create_directories(tmp.path / "shots");
    write_file(tmp.path / "shots" / "a.png", mixed_bytes(200'000, 3));
    fs::create_directories(tmp.path / "audits");
    // The archive's name leads to a device that refuses every write.
    fs::create_symlink("/dev/full", tmp.path / "audits" / AT_NAME);
    const AuditZipResult result = pack_at(tmp.path / "shots", tmp.path / "audits");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.zip_path, std::nullopt);
    EXPECT_EQ(result.file_size, std::nullopt);
    EXPECT_LT(result.files_included, 4u);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(*result.error, "Failed to finalize zip: No space left on device");
}

TEST(AuditZip, MoreThan65535EntriesGetZip64EndRecords) {
    TempDir tmp;
    const fs::path shots = tmp.path / "shots";
    fs::create_directory(shots);
    constexpr int SHOTS = 65'540;
    for (int i = 0; i < SHOTS; ++i)
        std::ofstream(shots / (std::to_string(i) + ".png")) << i;
    const AuditZipResult result = pack_at(shots, tmp.path / "audits");
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.files_included, SHOTS + 3u);
    const std::string zip = (tmp.path / "audits" / AT_NAME).string();
    const json report = read_back(zip, false);
    EXPECT_EQ(report["entries"].size(), SHOTS + 3u);
    EXPECT_EQ(report["entries"].back()["name"], "metadata.txt");
    const Ran header = run("zipinfo -h " + quote(zip));
    EXPECT_NE(header.out.find("number of entries: 65543"), std::string::npos) << header.out;
    EXPECT_EQ(run("unzip -tqq " + quote(zip)).status, 0);
}

// The one-reading entry point names the file from this machine's local clock.
TEST(AuditZip, FileNameFollowsTheLocalTimeZone) {
    const char* old_tz = getenv("TZ");
    const std::optional<std::string> saved =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    setenv("TZ", "QRV-5:30", 1);  // a fixed UTC+05:30 that needs no zone database
    tzset();
    TempDir tmp;
    const auto before = floor<seconds>(system_clock::now());
    const AuditZipResult result =
        generate_audit_zip("m-1", "zed", tmp.path / "none", tmp.path / "audits", {}, {});
    const auto after = ceil<seconds>(system_clock::now());
    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    ASSERT_TRUE(result.success) << result.error.value_or("");
    std::set<std::string> names;
    std::set<std::string> stamps;
    for (auto t = before; t <= after; t += 1s) {
        char text[64];
        const time_t shifted = system_clock::to_time_t(t + 5h + 30min);
        struct tm parts {};
        gmtime_r(&shifted, &parts);
        std::strftime(text, sizeof text, "%d-%m-%Y-(zed)-%H%M%S.zip", &parts);
        names.insert(text);
        const time_t plain = system_clock::to_time_t(t);
        gmtime_r(&plain, &parts);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        stamps.insert(text);
    }
    const auto listed = listing_of(tmp.path / "audits");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(names.contains(listed[0])) << listed[0];
    EXPECT_TRUE(stamps.contains(result.generated_at.substr(0, 19))) << result.generated_at;
    EXPECT_TRUE(result.generated_at.ends_with("+00:00")) << result.generated_at;
}

}  // namespace
}  // namespace quorvane
