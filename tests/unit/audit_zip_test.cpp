// The audit archive, read back with independent readers: Python's zipfile (zipcheck.py beside
// this file), Info-ZIP's zipinfo and unzip.
#include "audit_zip.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "zip_writer.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;
using platform::LocalDateTime;
using Lines = std::vector<std::string>;

// Packs real files from temporary folders into audit archives and compares them with what outside
// readers report. Archive tests go through pack_at or generate_audit_zip, then read_back turns the
// Python script's output into JSON that is checked against values worked out here. Deflater and
// pipeline tests inflate the raw streams with zlib instead. ZIP64 tests drive the writer through
// write_archive, with holes in place of gigabytes, and read header bytes straight from the file.
// Several tests also count threads before and after a run.
const fs::path ZIPCHECK = fs::path(__FILE__).parent_path() / "zipcheck.py";

// The instant most tests pack at, and the local reading that goes with it (UTC+1).
const UtcNanos AT = sys_days{2025y / 3 / 14} + 9h + 26min + 53s + 589ms;
// One hour ahead of AT, so a test can tell which of the two readings was used: hour 10 belongs in
// the file name, hour 09 in the entry stamps and in generated_at.
const LocalDateTime AT_LOCAL{2025, 3, 14, 10, 26, 53};
// Day, month and year, the user name in parentheses, then the local time run together: 10:26:53
// gives 102653. It must be kept in step with AT_LOCAL and with pack_at's default user name.
const std::string AT_NAME = "14-03-2025-(alice)-102653.zip";

// The expected text is spelled out in full, so any change of wording or line breaks in the packed
// metadata shows up as a mismatch. The match id goes in as given; an empty one leaves "Match ID: "
// with nothing after it.
std::string metadata_for(const std::string& match_id, const std::string& generated_at) {
    return "Match ID: " + match_id + "\nGenerated: " + generated_at +
           "\n\nThis audit file was automatically generated\nby Quorvane Desktop for Kelvarne "
           "match verification.\n";
}

// Owns a fresh folder for the length of a scope. Tests declare it before the objects that use its
// path, and since locals are destroyed in reverse order, the folder goes after them.
struct TempDir {
    fs::path path;
    explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
        // mkdtemp overwrites the six X's in place with a unique suffix, so it needs this writable
        // string and not a constant.
        std::string pattern = (base / "quorvane-zip-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error_code, remove_all reports trouble there and not by an exception; one
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Wraps text in single quotes for the shell, which then takes every character literally except the
// quote itself. That one closes the string, adds an escaped quote and opens a new string: it's
// becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// status is what pclose answers, a wait status and not a bare exit code, so tests compare it with
// 0 alone. It stays -1 when the command could not be started. out holds standard output; error
// text is there just when the command itself redirects it.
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
    // Read until fread returns 0, and only then call pclose: closing the pipe early would cut off
    // a command that is still writing.
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.out.append(chunk, got);
    result.status = pclose(pipe);
    return result;
}

// One report per archive, from one run of the reader.
// `mode`: "" (bytes and CRC pass) or "--no-data", as zipcheck.py takes it.
json read_back_all(const std::vector<fs::path>& zips, const std::string& mode = "") {
    // All the archives go on one command line, so Python starts once however many there are.
    std::string command = "python3 " + quote(ZIPCHECK) + (mode.empty() ? "" : " " + mode);
    for (const auto& zip : zips)
        command += " " + quote(zip);
    const Ran check = run(command);
    EXPECT_EQ(check.status, 0) << check.out;
    // The last argument turns parse exceptions off. Output that is not JSON becomes a discarded
    // value, which the is_array check below reports together with the raw text.
    const json reports = json::parse(check.out, nullptr, false);
    // The callers match reports[i] with zips[i], so a report too few or too many has to show here.
    EXPECT_TRUE(reports.is_array() && reports.size() == zips.size()) << check.out;
    return reports;
}

// The report is copied into the return value before the temporary array holding it goes away.
json read_back(const fs::path& zip, const std::string& mode = "") {
    return read_back_all({zip}, mode)[0];
}

// Keeps the order of the report, so that comparing the result with a list checks the order of the
// entries as well as their names.
std::vector<std::string> names_of(const json& report) {
    std::vector<std::string> names;
    for (const auto& entry : report["entries"])
        names.push_back(entry["name"]);
    return names;
}

// Answers the data of the first entry with this name. A missing entry also yields "", the same as
// an empty one, so the recorded failure is what tells the two apart.
std::string entry_hex(const json& report, const std::string& name) {
    for (const auto& entry : report["entries"])
        if (entry["name"] == name)
            return entry["data_hex"];
    ADD_FAILURE() << "no entry " << name;
    return "";
}

// The loop variable is unsigned on purpose: as a signed char, a byte such as 0xFF would shift to a
// negative index. A line feed, 0x0A, splits into 0 and 10 and becomes "0a".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Replaces what the file held. The stream is a temporary, so the bytes are flushed and the file
// closed by the end of the statement, before any packing starts.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as "", so comparisons with a non-empty text also prove that
// the file is there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes that deflate partly: repeated phrases broken by noise, like image rows.
std::string mixed_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes;
    bytes.reserve(size);
    // The seed fixes the whole sequence, so a failure repeats from run to run. For one seed, a
    // shorter result is a prefix of a longer one.
    std::uint32_t state = seed;
    while (bytes.size() < size) {
        // Unsigned overflow supplies the modulus of 2^32. The top four bits make the choice,
        // values 0 to 5 out of 16 giving the phrase, and the noise byte comes from bits 16 to 23,
        // since the lowest bits of such a generator repeat soonest.
        state = state * 1664525u + 1013904223u;
        if ((state >> 28) < 6)
            bytes += "row-of-pixels-";
        else
            bytes += static_cast<char>(state >> 16);
    }
    // The phrase is 14 bytes long and may overshoot the wanted size by up to 13, so the end is
    // trimmed.
    bytes.resize(size);
    return bytes;
}

// The order is whatever the file system gives, so callers compare the result with lists of at most
// one name. Hidden names are listed too, which is how a temporary file left behind would be
// noticed. A folder that does not exist throws.
std::vector<std::string> listing_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
        names.push_back(item.path().filename().string());
    return names;
}

// Gives a test the fixed clock readings and usual names, leaving it to pass just what it varies.
// The match id comes last here but first in generate_audit_zip. No stop token is passed, so the
// stop tests call generate_audit_zip themselves.
AuditZipResult pack_at(const fs::path& shots, const fs::path& out,
                       const std::string& username = "alice", const Lines& process = {},
                       const Lines& focus = {}, UtcNanos at = AT,
                       const LocalDateTime& local = AT_LOCAL, const std::string& match = "m-42") {
    return generate_audit_zip(match, username, shots, out, process, focus, at, local);
}

// Info-ZIP's own test of every entry; a failure shows its report.
bool unzip_tests_clean(const fs::path& zip) {
    // Error output is folded into the captured text, because that is where unzip's complaints
    // would otherwise be lost to the failure message.
    const Ran test = run("unzip -tqq " + quote(zip.string()) + " 2>&1");
    EXPECT_EQ(test.status, 0) << test.out;
    return test.status == 0;
}

// `head` then `tail` inflated as one raw deflate stream that ends with the data; nullopt when
// they are not that or inflate to more than `size` bytes.
std::optional<std::string> inflated(zip::Bytes head, zip::Bytes tail, std::size_t size) {
    // The two parts are copied into one buffer so that a single inflate call sees them as the one
    // stream they must form.
    std::vector<unsigned char> stream(head.begin(), head.end());
    stream.insert(stream.end(), tail.begin(), tail.end());
    // The spare byte makes excess output visible. A stream that yields one byte too many ends
    // inside the buffer and comes back as size + 1 bytes, which fails the caller's comparison; a
    // longer one runs out of room and never reaches its end.
    std::string out(size + 1, '\0');
    z_stream inflater{};
    // Negative window bits select raw deflate data, without the zlib header and checksum, which is
    // the form a ZIP entry holds.
    if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK)
        return std::nullopt;
    inflater.next_in = stream.data();
    inflater.avail_in = static_cast<uInt>(stream.size());
    inflater.next_out = reinterpret_cast<unsigned char*>(out.data());
    inflater.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&inflater, Z_FINISH);
    // Left-over input counts as a failure too: if the head carried the final block, inflate would
    // stop there and the whole tail would remain unread.
    const bool whole = rc == Z_STREAM_END && inflater.avail_in == 0;  // the final block ends it
    // total_out is read here, before inflateEnd, and trims the buffer to what was really produced.
    out.resize(inflater.total_out);
    inflateEnd(&inflater);
    if (!whole)
        return std::nullopt;
    return out;
}

zip::Bytes bytes_of(const std::string& text) {
    return zip::Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Starting from 0 gives the plain CRC-32 that ZIP headers store; for empty text the answer is 0.
std::uint32_t crc_of(const std::string& text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// libdeflate's own level 6 stream of `text`: what an entry deflated whole must be, byte for byte.
std::string libdeflate_level_6(const std::string& text) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    EXPECT_NE(compressor, nullptr);
    // The expectation above records a failure but does not leave the function, so the null pointer
    // needs its own way out.
    if (compressor == nullptr)
        return "";
    // The bound is the largest output libdeflate can need for this input, so the call below has
    // room even for noise; the string is then cut to the length it returns.
    std::string out(libdeflate_deflate_compress_bound(compressor, text.size()), '\0');
    out.resize(
        libdeflate_deflate_compress(compressor, text.data(), text.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

// Threads of this process at the moment.
std::size_t thread_count() {
    // Linux lists one folder per live thread under this path, the calling thread included, so the
    // count is at least 1.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Threads of this process before a run under test: counted once a thread has come and gone, so
// that a sanitizer's helper thread, started with the process's first thread, is among them.
std::size_t threads_before_a_run() {
    std::thread([] {}).join();
    std::size_t count = thread_count();
    // Waits until two counts 10 ms apart agree. Starting from 0, which no count can be, forces at
    // least one second look.
    for (std::size_t before = 0; before != count;) {  // the joined one may linger a moment
        before = count;
        std::this_thread::sleep_for(10ms);
        count = thread_count();
    }
    return count;
}

// Threads of this process once it is down to `expected`, or after two seconds: a thread that has
// been joined may still be listed for a moment while the system finishes it.
std::size_t threads_settled_to(std::size_t expected) {
    std::size_t count = thread_count();
    // At most 200 waits of 10 ms, two seconds in all, ending as soon as the count fits. The last
    // count is returned, not a yes or no, so a failed comparison prints how many threads were
    // left.
    for (int i = 0; i < 200 && count != expected; ++i) {
        std::this_thread::sleep_for(10ms);
        count = thread_count();
    }
    return count;
}

TEST(AuditZip, PacksPngsInNameOrderThenLogsAndMetadataAsUnixDeflatedFiles) {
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
    // Created in the map's order, with names that reach beyond ASCII and one that is not valid
    // UTF-8. The contents range from empty to 1,300,000 bytes.
    for (const auto& [name, content] : packed)
        write_file(shots / name, content);
    // None of these may be packed: the suffix is in capitals, has nothing before it, lacks its
    // dot, or is followed by more text.
    for (const char* name : {"shot.PNG", "notes.txt", ".png", "png", "a.png.bak", "x.pngx"})
        write_file(shots / name, "left out");
    // Items named *.png that cannot be read whole: all skipped, the archive still made.
    fs::create_directory(shots / "dir.png");
    // A link to nothing: the name is listed in the folder, but opening it fails.
    fs::create_symlink(tmp.path / "nowhere", shots / "gone.png");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. Packing it
    // like a plain file would hang the test and not merely fail it.
    ASSERT_EQ(mkfifo((shots / "pipe.png").c_str(), 0644), 0);

    const AuditZipResult result = pack_at(shots, out, "alice", {"a", "b"}, {});

    const fs::path zip = out / AT_NAME;
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.zip_path, zip.string());
    EXPECT_EQ(result.file_size, fs::file_size(zip));
    // Six screenshots, two logs and the metadata make nine; the skipped items are not counted.
    EXPECT_EQ(result.files_included, packed.size() + 3);
    EXPECT_EQ(result.generated_at, "2025-03-14T09:26:53.589+00:00");
    // The archive is the sole file in the folder, so nothing temporary was left beside it.
    EXPECT_EQ(listing_of(out), std::vector<std::string>{AT_NAME});

    const json report = read_back(zip);
    // Byte order of the original names: b.png comes before bad because '.' (0x2E) is less than 'a'
    // (0x61), and the accented name, starting with 0xC3, follows all the ASCII ones. The lone 0xFF
    // byte is replaced by U+FFFD, the bytes EF BF BD.
    const std::vector<std::string> expected_names{
        "screenshots/a.b.png", "screenshots/b.png",     "screenshots/bad\xEF\xBF\xBD.png",
        "screenshots/big.png", "screenshots/empty.png", "screenshots/\xC3\xA9t\xC3\xA9.png",
        "process_log.txt",     "focus_log.txt",         "metadata.txt"};
    EXPECT_EQ(names_of(report), expected_names);
    EXPECT_EQ(report["comment"], "");
    EXPECT_TRUE(report["bad_entry"].is_null());  // every CRC checks out
    for (const auto& entry : report["entries"]) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        // Method 8 is deflate, expected even for the empty entries, and system 3 is Unix, which is
        // what gives the mode its meaning: 0100644 is a regular file with rw-r--r--.
        EXPECT_EQ(entry["method"], 8);
        EXPECT_EQ(entry["create_system"], 3);
        EXPECT_EQ(entry["mode"], 0100644);
        // DOS times count in steps of two seconds, so 53 becomes 52. The hour is 9, from the UTC
        // instant, and not the local 10.
        EXPECT_EQ(entry["date_time"], json::parse("[2025, 3, 14, 9, 26, 52]"));
    }
    for (const auto& [name, content] : packed) {
        // This one is stored under its repaired name, so it is looked up separately below.
        if (name != "bad\xFF.png") {
            EXPECT_EQ(entry_hex(report, "screenshots/" + name), hex(content)) << name;
        }
    }
    EXPECT_EQ(entry_hex(report, "screenshots/bad\xEF\xBF\xBD.png"), hex("name that is not UTF-8"));
    // The line feed stands between the lines alone; none is added after the last.
    EXPECT_EQ(entry_hex(report, "process_log.txt"), hex("a\nb"));
    EXPECT_EQ(entry_hex(report, "focus_log.txt"), "");
    EXPECT_EQ(entry_hex(report, "metadata.txt"),
              hex(metadata_for("m-42", "2025-03-14T09:26:53.589+00:00")));

    // Info-ZIP agrees: regular files rw-r--r-- made on Unix, deflated, and a sound archive.
    const Ran listing = run("zipinfo " + quote(zip.string()));
    // Counts the lines that show all three marks, so the heading and the summary of the listing
    // drop out and nine must remain.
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
    // No lines and two empty lines must differ: {} gives an empty log, {"", ""} gives a single
    // line feed. A line that brings its own line feed keeps it and gets no second one. The third
    // case also has an empty match id.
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
        // Where the folder is not made, packing must still succeed: missing screenshots count as
        // none, and the same three entries result.
        if (c.make_shots_dir)
            fs::create_directory(dir / "screenshots");
        const AuditZipResult result = pack_at(dir / "screenshots", dir / "audits", "alice",
                                              c.process, c.focus, AT, AT_LOCAL, c.match_id);
        ASSERT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(result.files_included, 3u);
        // The archives are collected first and read back together afterwards, in the order of the
        // cases.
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
    // The instant and the local reading are given separately and need not fit any real time zone.
    // That shows which output follows which: the file name follows local, while generated_at and
    // the entry stamps follow at.
    struct Case {
        UtcNanos at;
        LocalDateTime local;
        std::string username;
        std::string file_name;
        std::string generated_at;
        std::string date_time;
    };
    // The fraction takes as many digits as it needs: 589 ms prints .589, 1 us prints .000001, and
    // a whole second prints none. DOS dates hold the years 1980 to 2107, since seven bits count
    // from 1980; the second before that range and the first instant after it both fall back to
    // midnight on 1 January 1980.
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
        // Each case gets a folder of its own, so the listing must show exactly one name.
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
        // Checked for every entry, as logs and metadata take the same stamp.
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
    // The second run packs a folder that does not exist, so it has fewer entries than the first.
    // Anything kept from the earlier five would show in the names or in the file size.
    const AuditZipResult again = pack_at(tmp.path / "missing", tmp.path / "audits");
    ASSERT_TRUE(again.success);
    EXPECT_EQ(again.files_included, 3u);
    EXPECT_EQ(listing_of(tmp.path / "audits"), std::vector<std::string>{AT_NAME});
    EXPECT_EQ(names_of(read_back(tmp.path / "audits" / AT_NAME)).size(), 3u);
    EXPECT_EQ(again.file_size, fs::file_size(tmp.path / "audits" / AT_NAME));
}

// Checks a result that failed before any archive existed: no path, no size, no files counted, yet
// generated_at is still filled in. It expects the time of AT, so the result must come from pack_at
// with its default clock readings.
void expect_create_failure(const AuditZipResult& result, const std::string& reason_part) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.zip_path, std::nullopt);
    EXPECT_EQ(result.file_size, std::nullopt);
    EXPECT_EQ(result.files_included, 0u);
    EXPECT_EQ(result.generated_at, "2025-03-14T09:26:53.589+00:00");
    // This must be an ASSERT, because the lines below dereference the error. It leaves just this
    // helper; the calling test goes on.
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->starts_with("Failed to create zip file: ")) << *result.error;
    EXPECT_NE(result.error->find(reason_part), std::string::npos) << *result.error;
}

TEST(AuditZip, UserNamesThatWouldLeaveTheFolderWriteNothing) {
    // The two names with a NUL byte are built with an explicit length. From a plain literal the
    // string would stop at the NUL, leaving the harmless "a" and an empty name.
    for (const std::string& username : std::vector<std::string>{
             "a/b", "../up", "a\\b", "C:x", std::string("a\0b", 3), std::string("\0", 1)}) {
        SCOPED_TRACE(username);
        TempDir tmp;
        expect_create_failure(pack_at(tmp.path / "none", tmp.path / "audits", username),
                              "user name");
        // is_empty throws for a missing folder, so this also shows that the audits folder is made
        // even when the name is refused. The next line shows that nothing appeared beside it.
        EXPECT_TRUE(fs::is_empty(tmp.path / "audits"));
        EXPECT_EQ(listing_of(tmp.path), std::vector<std::string>{"audits"});
    }
}

TEST(AuditZip, ArchiveThatCannotBeCreatedReportsTheSystemText) {
    TempDir tmp;
    // The audits path is taken by a plain file: the folder cannot be made, nor the archive.
    write_file(tmp.path / "audits", "in the way");
    // The message must carry the system's text for ENOTDIR, and the file in the way must keep its
    // content.
    expect_create_failure(pack_at(tmp.path / "none", tmp.path / "audits"), "Not a directory");
    EXPECT_EQ(read_file(tmp.path / "audits"), "in the way");

    // A folder where the archive would go: refused before anything is written.
    fs::create_directories(tmp.path / "out" / AT_NAME);
    // Here the name is taken by a folder, and the system's text for EISDIR is expected. The
    // listing below shows that no temporary file was left either.
    expect_create_failure(pack_at(tmp.path / "none", tmp.path / "out"), "Is a directory");
    EXPECT_EQ(listing_of(tmp.path / "out"), std::vector<std::string>{AT_NAME});
}

TEST(AuditZip, WriteFailureIsReportedAsAFailedFinishAndLeavesTheEarlierArchive) {
    TempDir tmp;
    fs::create_directories(tmp.path / "shots");
    // About 100 KB deflated: more than the writer buffers, so the writes fail at the first entry.
    write_file(tmp.path / "shots" / "a.png", mixed_bytes(600'000, 3));
    fs::create_directories(tmp.path / "audits");
    write_file(tmp.path / "audits" / AT_NAME, "an earlier archive");
    // A file-size limit stops the writes part-way as a full disk would: with its signal
    // ignored, the write that crosses it fails with EFBIG.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // The soft limit alone goes down, to 16 KiB. The hard limit keeps its value, because an
    // unprivileged process could not raise it again afterwards.
    const rlimit small{16 * 1024, limit.rlim_max};
    // Without this, the default action of SIGXFSZ would kill the test program at the first write
    // past the limit.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const AuditZipResult result = pack_at(tmp.path / "shots", tmp.path / "audits");
    // Both settings belong to the whole process, so they are put back before any check. The limit
    // goes first, while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.zip_path, std::nullopt);
    EXPECT_EQ(result.file_size, std::nullopt);
    // One screenshot and three further entries would be 4. The exact number depends on how far the
    // writer got, so just a shortfall is required.
    EXPECT_LT(result.files_included, 4u);
    ASSERT_TRUE(result.error.has_value());
    // The prefix differs from the one expect_create_failure looks for: the archive was begun, and
    // the failure surfaced on finishing it.
    EXPECT_EQ(*result.error, "Failed to finalize zip: File too large");
    // Neither a cut-off archive nor the writer's temporary file; the earlier archive as it was.
    EXPECT_EQ(listing_of(tmp.path / "audits"), std::vector<std::string>{AT_NAME});
    EXPECT_EQ(read_file(tmp.path / "audits" / AT_NAME), "an earlier archive");
}

TEST(AuditZip, ALinkUnderTheArchiveNameIsReplacedNotWrittenThrough) {
    TempDir tmp;
    fs::create_directories(tmp.path / "audits");
    write_file(tmp.path / "elsewhere", "not ours to write");
    fs::create_symlink(tmp.path / "elsewhere", tmp.path / "audits" / AT_NAME);
    const AuditZipResult result = pack_at(tmp.path / "none", tmp.path / "audits");
    ASSERT_TRUE(result.success) << result.error.value_or("");
    // symlink_status looks at the name itself without following it, so a link still standing there
    // would fail even though it leads to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp.path / "audits" / AT_NAME)));
    EXPECT_EQ(names_of(read_back(tmp.path / "audits" / AT_NAME)).size(), 3u);
    // Writing through the link would have changed this file.
    EXPECT_EQ(read_file(tmp.path / "elsewhere"), "not ours to write");
    EXPECT_EQ(listing_of(tmp.path / "audits"), std::vector<std::string>{AT_NAME});
}

TEST(AuditZip, MoreThan65535EntriesGetZip64EndRecords) {
    TempDir tmp;
    const fs::path shots = tmp.path / "shots";
    fs::create_directory(shots);
    // The classic end record counts entries in 16 bits, up to 65,535. These screenshots go beyond
    // that by themselves, and with logs and metadata the total is 65,543.
    constexpr int SHOTS = 65'540;
    for (int i = 0; i < SHOTS; ++i)
        std::ofstream(shots / (std::to_string(i) + ".png")) << i;
    const AuditZipResult result = pack_at(shots, tmp.path / "audits");
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.files_included, SHOTS + 3u);
    const std::string zip = (tmp.path / "audits" / AT_NAME).string();
    // The entry data is left out of the report; unzip tests the contents below.
    const json report = read_back(zip, "--no-data");
    EXPECT_EQ(report["entries"].size(), SHOTS + 3u);
    EXPECT_EQ(report["entries"].back()["name"], "metadata.txt");
    const Ran header = run("zipinfo -h " + quote(zip));
    EXPECT_NE(header.out.find("number of entries: 65543"), std::string::npos) << header.out;
    EXPECT_EQ(run("unzip -tqq " + quote(zip)).status, 0);
}

// The one-reading entry point names the file from this machine's local clock.
TEST(AuditZip, FileNameFollowsTheLocalTimeZone) {
    // The value is copied into a string straight away, because the pointer getenv returns may no
    // longer be valid once setenv has changed the variable.
    const char* old_tz = getenv("TZ");
    const std::optional<std::string> saved =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    // POSIX writes the offset as what is added to local time to get UTC, so a zone east of
    // Greenwich takes a minus sign: -5:30 means UTC+05:30.
    setenv("TZ", "QRV-5:30", 1);  // a fixed UTC+05:30 that needs no zone database
    tzset();
    TempDir tmp;
    // The call reads the clock at some unknown moment, so the time is taken before, rounded down,
    // and after, rounded up. Any second in between is an acceptable answer.
    const auto before = floor<seconds>(system_clock::now());
    const AuditZipResult result =
        generate_audit_zip("m-1", "zed", tmp.path / "none", tmp.path / "audits", {}, {});
    const auto after = ceil<seconds>(system_clock::now());
    // TZ is restored before the first ASSERT, which could otherwise leave the test early and pass
    // the changed zone on to later tests.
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
        // Adding the offset by hand and formatting with gmtime_r gives the local reading without
        // using TZ, so the expected name does not depend on the conversion being tested.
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
    // The first 19 characters are the date and time down to the second; the fraction after them
    // cannot be predicted.
    EXPECT_TRUE(stamps.contains(result.generated_at.substr(0, 19))) << result.generated_at;
    EXPECT_TRUE(result.generated_at.ends_with("+00:00")) << result.generated_at;
}

// The folder lists in hash order (ext4) or newest first (tmpfs); the archive sorts by the
// names' bytes, which puts the stamped names oldest first and ignores the locale.
TEST(AuditZip, ScreenshotsComeInByteOrderOfTheirNames) {
    // In byte order. A locale would put "a" beside "B", "é" beside "e" and skip over "_".
    const std::vector<std::string> ordered{"10.png",
                                           "9.png",
                                           "B.png",
                                           "Z.png",
                                           "_x.png",
                                           "a.png",
                                           "e.png",
                                           "screenshot_20250314_092623001.png",
                                           "screenshot_20250314_092653589.png",
                                           "screenshot_20250314_102653000.png",
                                           "\xC3\xA9.png",
                                           "\xE2\x82\xAC.png"};
    // Neither that order nor its reverse.
    const std::size_t creation[] = {7, 2, 11, 0, 9, 4, 1, 10, 5, 8, 3, 6};
    TempDir tmp;
    const fs::path shots = tmp.path / "shots";
    fs::create_directory(shots);
    // creation holds each index from 0 to 11 once, so every file is made, in an order unlike the
    // expected one.
    for (const std::size_t i : creation)
        write_file(shots / ordered[i], "content of " + ordered[i]);
    ASSERT_TRUE(pack_at(shots, tmp.path / "audits").success);

    // Note that 10.png comes before 9.png: '1' is less than '9', and numbers get no special
    // treatment.
    const json report = read_back(tmp.path / "audits" / AT_NAME);
    std::vector<std::string> expected;
    for (const auto& name : ordered)
        expected.push_back("screenshots/" + name);
    expected.insert(expected.end(), {"process_log.txt", "focus_log.txt", "metadata.txt"});
    EXPECT_EQ(names_of(report), expected);
    // Every content includes its own name, so a name sorted away from its data would be caught.
    for (const auto& name : ordered)
        EXPECT_EQ(entry_hex(report, "screenshots/" + name), hex("content of " + name)) << name;
}

// Shared by stops before and during a run. The count of files is left to the caller, since it
// depends on when the stop arrived, and generated_at is just required to be present, because one
// caller uses the real clock.
void expect_cancelled(const AuditZipResult& result) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.zip_path, std::nullopt);
    EXPECT_EQ(result.file_size, std::nullopt);
    EXPECT_EQ(result.error, "Failed to finalize zip: cancelled");
    EXPECT_FALSE(result.generated_at.empty());
}

TEST(AuditZip, StopRequestedBeforeTheCallTouchesNothing) {
    TempDir tmp;
    const fs::path shots = tmp.path / "shots";
    fs::create_directory(shots);
    write_file(shots / "a.png", "a");
    fs::create_directory(tmp.path / "audits");
    write_file(tmp.path / "audits" / AT_NAME, "an earlier archive");
    std::stop_source stop;
    // The token is already stopped when the call begins, so the earlier archive must survive and
    // no file may be counted.
    stop.request_stop();

    const AuditZipResult result = generate_audit_zip("m-42", "alice", shots, tmp.path / "audits",
                                                     {"a"}, {}, AT, AT_LOCAL, stop.get_token());
    expect_cancelled(result);
    EXPECT_EQ(result.files_included, 0u);
    EXPECT_EQ(listing_of(tmp.path / "audits"), std::vector<std::string>{AT_NAME});
    EXPECT_EQ(read_file(tmp.path / "audits" / AT_NAME), "an earlier archive");

    // The entry point that reads the clocks itself passes the token on.
    expect_cancelled(
        generate_audit_zip("m-42", "alice", shots, tmp.path / "fresh", {}, {}, stop.get_token()));
    // The output folder itself must not be made, which shows that the stop is noticed before any
    // work on disk.
    EXPECT_FALSE(fs::exists(tmp.path / "fresh"));
}

TEST(AuditZip, StopFromAnotherThreadMidwayLeavesNoFile) {
    TempDir tmp;
    const fs::path shots = tmp.path / "shots";
    fs::create_directory(shots);
    // Seconds of deflating in all (incompressible, two entries at a time), from links to one
    // file.
    std::string noise(1 << 20, '\0');
    // Random bytes hardly compress, so each entry costs full deflating time; the fixed seed keeps
    // the data the same in every run.
    std::mt19937 random(7);
    for (char& c : noise)
        c = static_cast<char>(random());
    write_file(tmp.path / "noise", noise);
    constexpr int SHOTS = 400;
    // Hard links are regular files to the packer, so 400 MiB are read and deflated from 1 MiB of
    // disk space.
    for (int i = 0; i < SHOTS; ++i)
        fs::create_hard_link(tmp.path / "noise", shots / ("shot" + std::to_string(i) + ".png"));
    const fs::path zip = tmp.path / "audits" / AT_NAME;
    // Counted before the quitter thread starts. That thread is joined before the final count, so
    // it is in neither figure.
    const std::size_t threads_before = threads_before_a_run();

    std::stop_source stop;
    // Polls every millisecond until something appears in the output folder, for at least a minute
    // if nothing does, and then requests the stop in either case, so the join below cannot wait
    // for ever.
    std::jthread quitter([&] {
        // As soon as the archive is being written (under its temporary name).
        for (int i = 0;
             i < 60'000 && (!fs::exists(zip.parent_path()) || fs::is_empty(zip.parent_path())); ++i)
            std::this_thread::sleep_for(1ms);
        stop.request_stop();
    });
    const AuditZipResult result = generate_audit_zip("m-42", "alice", shots, tmp.path / "audits",
                                                     {}, {}, AT, AT_LOCAL, stop.get_token());
    quitter.join();
    expect_cancelled(result);
    EXPECT_LT(result.files_included, SHOTS + 3u);
    // The folder has been made by now and stays, but the partly written file in it must be gone.
    EXPECT_TRUE(fs::is_empty(tmp.path / "audits"));
    // The workers deflating ahead are gone with the call.
    EXPECT_EQ(threads_settled_to(threads_before), threads_before);
}

// Archives made on each road the deflaters take, many entries of many sizes: every entry's size
// and CRC are its file's, zipfile's CRC pass and Info-ZIP's unzip -t find each whole, and no
// thread is left.
TEST(AuditZip, ArchivesOnEveryDeflateRoadReadBackWhole) {
    struct Case {
        const char* road;
        std::vector<std::size_t> sizes;
    };
    // The first list sets large items between tiny and empty ones, with 65,535 and 65,536 side by
    // side. In the second, one entry a byte over PAIRED_MAX_BYTES changes the road for the whole
    // archive.
    const std::vector<Case> cases{
        {"two at a time, small ones between",
         {1'300'000, 70'000, 10, 2'100'000, 0, 300'000, 65'535, 65'536, 1'500'000, 5, 900'000,
          1'100'000, 40'000, 2'000'000}},
        {"one at a time, one entry over the paired limit",
         {zip::PAIRED_MAX_BYTES + 1, 100'000, 1'200'000}},
        {"a single large entry, split", {3'000'000}},
    };
    TempDir tmp;
    const std::size_t threads_before = threads_before_a_run();
    std::vector<fs::path> zips;
    std::vector<std::vector<std::string>> contents;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].road);
        const fs::path dir = tmp.path / std::to_string(i);
        fs::create_directories(dir / "shots");
        contents.emplace_back();
        // The two-digit, zero-padded number makes byte order equal to index order, so entry k of
        // the report belongs to sizes[k] below. The index also serves as seed, so contents differ.
        for (std::size_t k = 0; k < cases[i].sizes.size(); ++k) {
            contents[i].push_back(mixed_bytes(cases[i].sizes[k], static_cast<std::uint32_t>(k)));
            char name[32];
            std::snprintf(name, sizeof name, "shot%02zu.png", k);
            write_file(dir / "shots" / name, contents[i].back());
        }
        const AuditZipResult result = pack_at(dir / "shots", dir / "audits");
        ASSERT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(result.files_included, cases[i].sizes.size() + 3);
        zips.push_back(dir / "audits" / AT_NAME);
    }
    // Checked before the reader programs are run, right after the last archive.
    EXPECT_EQ(threads_settled_to(threads_before), threads_before);

    const json reports = read_back_all(zips, "--crc");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].road);
        const json& report = reports[i];
        ASSERT_FALSE(report.contains("error")) << report["error"];
        EXPECT_TRUE(report["bad_entry"].is_null()) << report["bad_entry"];
        ASSERT_EQ(report["entries"].size(), cases[i].sizes.size() + 3);
        for (std::size_t k = 0; k < cases[i].sizes.size(); ++k) {
            const json& entry = report["entries"][k];
            char name[48];
            std::snprintf(name, sizeof name, "screenshots/shot%02zu.png", k);
            EXPECT_EQ(entry["name"], name);
            EXPECT_EQ(entry["method"], 8);
            // Size and CRC are compared with the original content, not merely with each other, so
            // an entry holding another entry's data would fail.
            EXPECT_EQ(entry["size"], contents[i][k].size()) << name;
            EXPECT_EQ(entry["crc"], crc_of(contents[i][k])) << name;
        }
        EXPECT_EQ(report["entries"].back()["name"], "metadata.txt");
        unzip_tests_clean(zips[i]);
    }
}

// Going one at a time, entries of 1 MiB and more are deflated as two raw streams on two threads
// (zlib on the first third, libdeflate on the rest) joined end to end; below that, and always
// when the deflater is kept to one core, one stream.
TEST(ZipDeflater, JoinedStreamsInflateToTheInputAroundTheSplitSize) {
    std::mt19937 random(11);
    std::string noise(zip::SPLIT_MIN_BYTES + 1, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    // Three kinds of content one byte longer than the split size: noise that hardly shrinks, mixed
    // data that shrinks partly, and a single repeated letter that almost vanishes. The shorter
    // cases are prefixes of these.
    const std::string mixed = mixed_bytes(zip::SPLIT_MIN_BYTES + 1, 5);
    const std::string flat(zip::SPLIT_MIN_BYTES + 1, 'q');
    // content is a reference to one of the three strings above, which outlive the list. The pairs
    // in the loop hold references as well; if they held copies, the cases would refer to strings
    // destroyed with the loop.
    struct Case {
        const std::string& content;
        const char* kind;
        std::size_t size;
    };
    std::vector<Case> cases;
    for (const std::size_t size :
         {zip::SPLIT_MIN_BYTES - 1, zip::SPLIT_MIN_BYTES, zip::SPLIT_MIN_BYTES + 1})
        for (const auto& [content, kind] :
             {std::pair<const std::string&, const char*>{noise, "noise"},
              {mixed, "mixed"},
              {flat, "flat"}})
            cases.push_back({content, kind, size});

    for (const zip::Cores cores : {zip::Cores::two, zip::Cores::one}) {
        // Nine cases run through the same deflater, so anything left over from an earlier input,
        // perhaps a longer one, would spoil a later result.
        zip::Deflater deflater(cores);  // one for all, as in an archive
        ASSERT_TRUE(deflater.ready());
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.kind << " " << c.size
                         << (cores == zip::Cores::one ? " on one core" : " on two cores"));
            const std::string content = c.content.substr(0, c.size);
            const auto deflated = deflater.deflate(bytes_of(content));
            ASSERT_TRUE(deflated);
            // The head holds the first of two joined streams, so it is empty exactly when the
            // input went through as one: below the split size, or on one core.
            EXPECT_EQ(deflated->head.empty(),
                      c.size < zip::SPLIT_MIN_BYTES || cores == zip::Cores::one);
            EXPECT_EQ(deflated->crc, crc_of(content));
            const auto out = inflated(deflated->head, deflated->tail, c.size);
            ASSERT_TRUE(out);
            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings, about a
            // megabyte each, on failure.
            EXPECT_TRUE(*out == content);
        }
    }
}

// A pipeline item's load: `content` copied into the worker's buffer.
std::optional<std::size_t> loaded(const std::string& content, zip::ByteBuffer& into) {
    // An empty item still asks for one byte, so the request is never for zero. A refused
    // reservation answers nullopt, the same answer as for an item that cannot be read.
    if (!into.reserve_fresh(std::max<std::size_t>(content.size(), 1)))
        return std::nullopt;
    std::copy(content.begin(), content.end(), into.data());
    return content.size();
}

// 0, 1, ..., count - 1.
std::vector<std::size_t> first_indices(std::size_t count) {
    std::vector<std::size_t> indices(count);
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    return indices;
}

// The items of deflate_in_order reach the caller's thread in their order, each as its bytes
// deflated, whichever road the sizes choose and whichever thread loaded them.
TEST(ZipPipeline, EachItemReachesTheCallerInOrderOnEveryRoad) {
    constexpr std::size_t KIB = 1024;
    struct Case {
        const char* road;
        std::vector<std::size_t> sizes;     // each item's bytes
        std::vector<std::uintmax_t> hints;  // as listed beforehand; empty: the sizes
        std::set<std::size_t> unreadable;
        bool paired;  // the large items loaded on workers, every item deflated whole
    };
    // In the second case the hints mislead: item 1 is listed as 10 bytes but has 1,500,000, and
    // item 3 is listed as 2,000,000 but has 3. Which thread loads an item is expected to follow
    // the hint, while size, CRC and data must follow the real content.
    const std::vector<Case> cases{
        {"two at a time, the small ones on the caller's thread",
         {1'300'000, 70 * KIB, 10, 2'100'000, 0, 300 * KIB, 64 * KIB - 1, 64 * KIB, 1'500'000, 5,
          900 * KIB},
         {},
         {2, 5},
         true},
        {"two at a time, hints off the mark",
         {200 * KIB, 1'500'000, 100 * KIB, 3},
         {200 * KIB, 10, 100 * KIB, 2'000'000},
         {},
         true},
        {"one at a time: an item over the paired limit",
         {zip::PAIRED_MAX_BYTES + 1, 100 * KIB, 1'200'000},
         {},
         {1},
         false},
        {"one at a time: a single item", {3'000'000}, {}, {}, false},
        {"one at a time: small items only", {10, 20 * KIB, 0}, {}, {}, false},
        {"no items", {}, {}, {}, false},
    };
    const std::thread::id caller = std::this_thread::get_id();
    const std::size_t threads_before = threads_before_a_run();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        std::vector<std::string> contents;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            contents.push_back(mixed_bytes(c.sizes[i], static_cast<std::uint32_t>(i + 1)));
        const std::vector<std::uintmax_t> hints =
            c.hints.empty() ? std::vector<std::uintmax_t>(c.sizes.begin(), c.sizes.end()) : c.hints;

        // load may run on several threads at once and they all record themselves in one map, so
        // the map needs a lock. It is read without one after deflate_in_order has returned.
        std::mutex loaders_mutex;
        std::map<std::size_t, std::thread::id> loaders;
        const zip::LoadItem load = [&](std::size_t index, zip::ByteBuffer& into) {
            {
                // The inner scope releases the lock before the loading starts, so the loads
                // themselves can overlap.
                std::lock_guard<std::mutex> hold(loaders_mutex);
                loaders[index] = std::this_thread::get_id();
            }
            // An unreadable item is not dropped: take still receives its index, in its place, with
            // no result.
            if (c.unreadable.contains(index))
                return std::optional<std::size_t>();
            return loaded(contents[index], into);
        };
        std::vector<std::size_t> taken;
        const zip::TakeItem take = [&](std::size_t index, const std::optional<zip::Made>& made) {
            SCOPED_TRACE(index);
            taken.push_back(index);
            EXPECT_EQ(std::this_thread::get_id(), caller);
            EXPECT_EQ(made.has_value(), !c.unreadable.contains(index));
            // Returning true asks for the next item, so one unreadable item does not end the run.
            if (!made)
                return true;
            const std::string& content = contents[index];
            EXPECT_EQ(made->size, content.size());
            EXPECT_EQ(made->deflated.crc, crc_of(content));
            const auto out = inflated(made->deflated.head, made->deflated.tail, content.size());
            EXPECT_TRUE(out && *out == content);
            // Two at a time, every item is one stream and must equal libdeflate's own output byte
            // for byte. One at a time, the head must show a split from SPLIT_MIN_BYTES on.
            if (c.paired) {
                EXPECT_TRUE(made->deflated.head.empty());
                EXPECT_TRUE(std::string(made->deflated.tail.begin(), made->deflated.tail.end()) ==
                            libdeflate_level_6(content));
            } else {
                EXPECT_EQ(made->deflated.head.empty(), content.size() < zip::SPLIT_MIN_BYTES);
            }
            return true;
        };
        zip::deflate_in_order(hints, load, take, {});

        // Comparing with 0, 1, 2 and so on proves order and completeness together: a skipped,
        // repeated or swapped item changes the list.
        EXPECT_EQ(taken, first_indices(c.sizes.size()));
        ASSERT_EQ(loaders.size(), c.sizes.size());
        for (const auto& [index, loader] : loaders) {
            // A worker is expected for items whose hint reaches HANDED_MIN_BYTES, and then only
            // when two go at a time; the rest are loaded by the caller.
            const bool handed = c.paired && hints[index] >= zip::HANDED_MIN_BYTES;
            EXPECT_EQ(loader != caller, handed) << index;
        }
        EXPECT_EQ(threads_settled_to(threads_before), threads_before);
    }
}

// A run that ends early, on either road, hands over nothing further and leaves no thread.
TEST(ZipPipeline, ARunEndedEarlyLeavesNoThreadBehind) {
    enum class End { take_declines, load_throws, stop_requested };
    struct Case {
        const char* what;
        End end;
        // When loading item 3 throws, item 2 is the last one taken. In the other two cases item 3
        // itself has been handed over before the run ends.
        std::size_t last_taken;  // items 0 to this one reach the caller
    };
    const Case cases[] = {
        {"the caller declines item 3", End::take_declines, 3},
        {"item 3 cannot be loaded for an exception", End::load_throws, 2},
        {"a stop requested while item 3 is taken", End::stop_requested, 3},
    };
    const std::size_t threads_before = threads_before_a_run();
    for (const bool paired : {true, false}) {
        // The size picks the road: eight items of 100,000 bytes go two at a time, eight of 1,000
        // go one at a time.
        const std::string content = mixed_bytes(paired ? 100'000 : 1'000, 9);
        const std::vector<std::uintmax_t> hints(8, content.size());
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.what << (paired ? ", two at a time" : ", one at a time"));
            std::stop_source stop;
            const zip::LoadItem load = [&](std::size_t index, zip::ByteBuffer& into) {
                // The exception may arise on a worker thread, yet it has to come out of
                // deflate_in_order on the caller's, where EXPECT_THROW waits for it.
                if (c.end == End::load_throws && index == 3)
                    throw std::runtime_error("unreadable");
                return loaded(content, into);
            };
            std::vector<std::size_t> taken;
            const zip::TakeItem take = [&](std::size_t index,
                                           const std::optional<zip::Made>& made) {
                EXPECT_TRUE(made);
                taken.push_back(index);
                // take still returns true after requesting the stop, so the token alone must keep
                // item 4 from arriving.
                if (index == 3 && c.end == End::stop_requested)
                    stop.request_stop();
                return !(index == 3 && c.end == End::take_declines);
            };
            if (c.end == End::load_throws) {
                EXPECT_THROW(zip::deflate_in_order(hints, load, take, stop.get_token()),
                             std::runtime_error);
            } else {
                zip::deflate_in_order(hints, load, take, stop.get_token());
            }
            EXPECT_EQ(taken, first_indices(c.last_taken + 1));
            EXPECT_EQ(threads_settled_to(threads_before), threads_before);
        }
    }
}

// --- ZIP64 at its limits, without writing gigabytes -------------------------------------------

constexpr std::uint64_t LIMIT = 0xFFFFFFFFu;

// The archive's file for the writer: what lies before the writer's first byte is a hole, and so
// is every long run of zero bytes written, so a "4 GiB" archive takes little room.
class SparseFile : public std::filebuf {
  protected:
    // Bulk writes to the buffer arrive here. A run of at least 4096 zeros becomes a seek forward
    // that reports the bytes as written, and a failed seek reports none. Seeking alone does not
    // lengthen a file, but the archive's end records follow and are written as real bytes.
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        if (count >= 4096 && std::all_of(bytes, bytes + count, [](char c) { return c == 0; }))
            return pubseekoff(count, std::ios::cur, std::ios::out) == pos_type(off_type(-1))
                       ? 0
                       : count;
        return std::filebuf::xsputn(bytes, count);
    }
};

// An archive whose first byte is `start` bytes into the file, filled by `fill`.
void write_archive(const fs::path& path, std::uint64_t start,
                   const std::function<void(zip::ZipWriter&)>& fill) {
    SparseFile file;
    ASSERT_TRUE(file.open(path, std::ios::out | std::ios::binary | std::ios::trunc));
    // Moves past `start` bytes without writing them; they read back as zeros and take hardly any
    // room.
    ASSERT_EQ(file.pubseekoff(static_cast<std::streamoff>(start), std::ios::beg, std::ios::out),
              std::streampos(static_cast<std::streamoff>(start)));
    // The writer is told where it begins, so the offsets it records count from the start of the
    // file and not from its own first byte.
    zip::ZipWriter writer(zip::dos_stamp(AT), file, start);
    fill(writer);
    const auto finished = writer.finish();
    ASSERT_TRUE(finished) << finished.error();
    // The last buffered bytes go out on closing, so a write error may show here for the first
    // time.
    ASSERT_NE(file.close(), nullptr);
}

void add_deflated(zip::ZipWriter& writer, const std::string& name, const std::string& content) {
    zip::Deflater deflater;
    const auto deflated =
        deflater.deflate({reinterpret_cast<const unsigned char*>(content.data()), content.size()});
    ASSERT_TRUE(deflated);
    // The local header goes before the data and states CRC and both sizes, so deflating has to be
    // finished first. The head must then be written before the tail.
    ASSERT_TRUE(
        writer.start_entry(name, deflated->crc, content.size(), deflated->compressed_size()));
    writer.write(deflated->head);
    writer.write(deflated->tail);
}

// One MiB of zeros, the source for the zero-filled entries below, none of which takes more than
// this length at once.
const std::string ZEROS(1 << 20, '\0');

// CRC-32 of `count` zero bytes.
std::uint32_t zeros_crc(std::uint64_t count) {
    // Computes the checksum without reading gigabytes: the CRC of one MiB is combined with itself
    // for each full MiB, 4096 times for 4 GiB, and the remainder is added last. With no remainder,
    // the final step leaves the value as it is.
    const uLong mib = crc32(0, reinterpret_cast<const Bytef*>(ZEROS.data()), ZEROS.size());
    uLong crc = 0;
    for (; count >= ZEROS.size(); count -= ZEROS.size())
        crc = crc32_combine(crc, mib, static_cast<z_off_t>(ZEROS.size()));
    const uLong rest = crc32(0, reinterpret_cast<const Bytef*>(ZEROS.data()), uInt(count));
    return static_cast<std::uint32_t>(crc32_combine(crc, rest, static_cast<z_off_t>(count)));
}

// `count` zero bytes as non-final deflate blocks ending on a byte boundary, referring to
// nothing before them: copies of it can follow each other.
std::string deflated_zeros_piece(std::size_t count) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The additional 64 bytes leave room for the flush marker, so that one deflate call can finish
    // the job.
    std::string out(deflateBound(&stream, count) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(ZEROS.data()));
    stream.avail_in = static_cast<uInt>(count);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends with an empty stored block, which brings the output to a byte boundary
    // without marking the stream as final. That is what lets pieces be repeated and followed by
    // others, and it works for a count of 0 as well.
    EXPECT_EQ(deflate(&stream, Z_SYNC_FLUSH), Z_OK);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// An entry of `size` zero bytes, deflated to about a thousandth of that.
void add_zeros_deflated(zip::ZipWriter& writer, const std::string& name, std::uint64_t size) {
    // For 0xFFFFFFFF bytes there are 4095 full pieces and a rest of 1,048,575; for one byte more
    // there are 4096 and an empty rest, which still contributes its flush marker.
    const std::string mib = deflated_zeros_piece(ZEROS.size());
    const std::string rest = deflated_zeros_piece(size % ZEROS.size());
    // The bits are 1 for final, 01 for fixed codes and seven zeros for end of block: ten bits,
    // padded to two bytes. The length is given because the second byte is NUL.
    const std::string end("\x03\x00", 2);  // an empty final block with fixed codes
    const std::uint64_t pieces = size / ZEROS.size();
    // The compressed size has to be known before any data is written, so it is summed from the
    // pieces; the writes below must add up to exactly this.
    ASSERT_TRUE(writer.start_entry(name, zeros_crc(size), size,
                                   pieces * mib.size() + rest.size() + end.size()));
    auto bytes = [](const std::string& text) {
        return zip::Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };
    for (std::uint64_t i = 0; i < pieces; ++i)
        writer.write(bytes(mib));
    writer.write(bytes(rest));
    writer.write(bytes(end));
}

// An entry whose deflate data is exactly `compressed` bytes: stored blocks of zero bytes.
// Answers the entry's size.
std::uint64_t add_zeros_stored(zip::ZipWriter& writer, const std::string& name,
                               std::uint64_t compressed) {
    // A stored block is a 5-byte header and at most 65,535 bytes, so this many blocks always have
    // enough room. For 0xFFFFFFFF compressed bytes: 65,532 + 2 = 65,534 blocks and 4,294,639,625
    // zeros. `compressed` must be at least 10, for the headers of two blocks.
    const std::uint64_t blocks = compressed / (5 + 65535) + 2;
    const std::uint64_t size = compressed - 5 * blocks;
    EXPECT_TRUE(writer.start_entry(name, zeros_crc(size), size, compressed));
    for (std::uint64_t i = 0; i < blocks; ++i) {
        // The zeros are spread evenly, with the remainder going one each to the first blocks. In
        // the example above, three blocks take 65,534 bytes and the others 65,533, all within the
        // 16-bit length.
        const auto length = static_cast<std::uint16_t>(size / blocks + (i < size % blocks ? 1 : 0));
        // The first byte is 1 for the last block alone. Then comes the length, low byte first, and
        // its complement, which inflaters check against it.
        const unsigned char header[5] = {
            static_cast<unsigned char>(i + 1 == blocks ? 1 : 0), static_cast<unsigned char>(length),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(~length),
            static_cast<unsigned char>(~length >> 8)};
        writer.write(zip::Bytes(header, 5));
        writer.write(zip::Bytes(reinterpret_cast<const unsigned char*>(ZEROS.data()), length));
    }
    return size;
}

// Reads a little-endian number by going from its last byte down to its first: 2D 00 with width 2
// gives 45. Reading past the end throws through at().
std::uint64_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The reverse of le, as hex text, for comparison with extra fields: 0xFFFFFFFF in 8 bytes is
// "ffffffff00000000".
std::string le_hex(std::uint64_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i)
        bytes += static_cast<char>(value >> (8 * i));
    return hex(bytes);
}

// Seeks to the spot, so a few header bytes can be taken from a 4 GiB file without reading the
// rest. A short read is recorded as a failure and leaves zeros at the end.
std::string read_at(const fs::path& path, std::uint64_t offset, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(count));
    return bytes;
}

// The end of central directory record and, when there is one, the ZIP64 end record.
struct EndRecords {
    std::uint64_t entries_field = 0;    // 16 bits
    std::uint64_t directory_field = 0;  // 32 bits: the central directory's offset
    bool zip64 = false;
    std::uint64_t entries64 = 0;
    std::uint64_t directory64 = 0;
};

EndRecords end_records(const fs::path& path) {
    const std::uint64_t size = fs::file_size(path);
    // The record is 22 bytes long when the archive has no comment, which is why it can be read
    // from the very end.
    const std::string end = read_at(path, size - 22, 22);
    EXPECT_EQ(le(end, 0, 4), 0x06054b50u);
    EndRecords records{le(end, 10, 2), le(end, 16, 4)};
    // The ZIP64 locator has 20 bytes and stands right before the end record, hence 42 from the
    // end. Without ZIP64 these bytes belong to the central directory and the signature does not
    // match.
    const std::string locator = read_at(path, size - 42, 20);
    records.zip64 = le(locator, 0, 4) == 0x07064b50u;
    if (records.zip64) {
        const std::uint64_t record_at = le(locator, 8, 8);
        EXPECT_EQ(record_at, size - 42 - 56);  // right before the locator
        const std::string record = read_at(path, record_at, 56);
        EXPECT_EQ(le(record, 0, 4), 0x06064b50u);
        // The total number of entries is at byte 32 of this record and the directory's offset at
        // byte 48, both 8 bytes wide.
        records.entries64 = le(record, 32, 8);
        records.directory64 = le(record, 48, 8);
    }
    return records;
}

// A local header's version needed, its two 32-bit size fields and its extra field.
struct LocalHeader {
    std::uint64_t version = 0;
    std::uint64_t compressed_field = 0;
    std::uint64_t size_field = 0;
    std::string extra_hex;
};

// The fixed part is 30 bytes, with the lengths of name and extra field at 26 and 28. The extra
// field follows the name, so its place depends on the name's length.
LocalHeader local_header(const fs::path& path, std::uint64_t offset) {
    const std::string fixed = read_at(path, offset, 30);
    EXPECT_EQ(le(fixed, 0, 4), 0x04034b50u);
    const std::string extra = read_at(path, offset + 30 + le(fixed, 26, 2), le(fixed, 28, 2));
    return {le(fixed, 4, 2), le(fixed, 18, 4), le(fixed, 22, 4), hex(extra)};
}

// Sparse archives of "4 GiB" go to memory where it can be had: on a disk mounted with
// discard, freeing their scattered blocks takes minutes.
fs::path sparse_base() {
    std::error_code ec;
    // With the error_code, a missing folder answers false and does not throw, and the usual
    // temporary folder is taken.
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// 0xFFFFFFFF in a 32-bit field means "see the ZIP64 field", so a true value of exactly that
// already needs ZIP64. The change is therefore expected at the middle value, not after it.
const std::uint64_t AT_THE_LIMIT[] = {LIMIT - 1, LIMIT, LIMIT + 1};

// An entry's local header at the limit, then the central directory there.
TEST(ZipWriter64, OffsetsTakeZip64FieldsFromFFFFFFFFOn) {
    const std::string content = "the entry past the hole";
    std::uint64_t entry_bytes = 0;  // local header, name and deflate data of "a.txt"
    {
        // A trial run in memory measures the entry. The size is taken without calling finish, so
        // the central directory is not part of it.
        std::ostringstream sink;
        zip::ZipWriter writer({}, *sink.rdbuf());
        add_deflated(writer, "a.txt", content);
        entry_bytes = sink.str().size();
    }
    TempDir tmp(sparse_base());
    std::vector<fs::path> zips;  // per limit case: the entry there, then the directory there
    for (const std::uint64_t at : AT_THE_LIMIT) {
        const std::string name = std::to_string(at);
        zips.push_back(tmp.path / (name + "-entry.zip"));
        write_archive(zips.back(), at,
                      [&](auto& writer) { add_deflated(writer, "a.txt", content); });
        zips.push_back(tmp.path / (name + "-directory.zip"));
        // Starting earlier by the entry's own length puts the central directory exactly at the
        // limit value, while the entry itself begins below it.
        write_archive(zips.back(), at - entry_bytes,
                      [&](auto& writer) { add_deflated(writer, "a.txt", content); });
    }
    const json reports = read_back_all(zips);
    for (std::size_t i = 0; i < zips.size(); ++i) {
        SCOPED_TRACE(zips[i].filename().string());
        ASSERT_EQ(reports[i]["entries"].size(), 1u);
        EXPECT_EQ(reports[i]["entries"][0]["data_hex"], hex(content));
        EXPECT_TRUE(reports[i]["bad_entry"].is_null());
        unzip_tests_clean(zips[i]);
    }
    for (std::size_t i = 0; i < std::size(AT_THE_LIMIT); ++i) {
        const std::uint64_t at = AT_THE_LIMIT[i];
        SCOPED_TRACE(::testing::Message() << std::hex << at);
        const bool big = at >= LIMIT;
        // Two archives were added per limit value, so 2 * i has the entry there and 2 * i + 1 the
        // directory.
        const json& entry = reports[2 * i]["entries"][0];
        EXPECT_EQ(entry["header_offset"], at);
        EXPECT_EQ(entry["extract_version"], big ? 45 : 20);
        // The extra field is tag 1 and length 8, both as 16-bit little-endian, then the offset in
        // 8 bytes. Version 45 marks an entry that needs ZIP64, 20 one that needs just deflate.
        EXPECT_EQ(entry["extra_hex"], big ? "01000800" + le_hex(at, 8) : "");
        // The offset lives in the central directory only; sizes stay in the local header.
        const LocalHeader local = local_header(zips[2 * i], at);
        EXPECT_EQ(local.version, big ? 45u : 20u);
        EXPECT_EQ(local.extra_hex, "");

        const EndRecords end = end_records(zips[2 * i + 1]);
        // Once the real offset no longer fits, the 32-bit field is filled with 0xFFFFFFFF and the
        // ZIP64 record holds the value.
        EXPECT_EQ(end.directory_field, big ? LIMIT : at);
        EXPECT_EQ(end.zip64, big);
        if (big) {
            EXPECT_EQ(end.directory64, at);
        }
        // The entry starts below the limit in this archive, so it needs no ZIP64 field of its own
        // even when the end records do.
        EXPECT_EQ(reports[2 * i + 1]["entries"][0]["extra_hex"], "");
    }
}

TEST(ZipWriter64, EntryCountTakesZip64EndRecordsFromFFFFOn) {
    const std::uint64_t counts[] = {0xFFFE, 0xFFFF, 0x10000};
    TempDir tmp(sparse_base());
    std::vector<fs::path> zips;
    for (const std::uint64_t count : counts) {
        zips.push_back(tmp.path / (std::to_string(count) + ".zip"));
        write_archive(zips.back(), 0, [&](auto& writer) {
            for (std::uint64_t i = 0; i < count; ++i) {
                // Empty entries keep the archive small: CRC 0, size 0 and two bytes of data, the
                // empty final deflate block written next.
                ASSERT_TRUE(writer.start_entry(std::to_string(i), 0, 0, 2));
                writer.write(zip::Bytes(reinterpret_cast<const unsigned char*>("\x03\x00"), 2));
            }
        });
    }
    const json reports = read_back_all(zips, "--no-data");
    for (std::size_t i = 0; i < zips.size(); ++i) {
        const std::uint64_t count = counts[i];
        SCOPED_TRACE(count);
        const EndRecords end = end_records(zips[i]);
        // The 16-bit field stops at 0xFFFF. A true count of 65,535 looks the same as that marker,
        // so ZIP64 records are expected from there on.
        EXPECT_EQ(end.entries_field, std::min<std::uint64_t>(count, 0xFFFF));
        EXPECT_EQ(end.zip64, count >= 0xFFFF);
        if (end.zip64) {
            EXPECT_EQ(end.entries64, count);
        }
        EXPECT_EQ(reports[i]["entries"].size(), count);
        EXPECT_EQ(reports[i]["entries"].back()["name"], std::to_string(count - 1));
        unzip_tests_clean(zips[i]);
    }
}

// The number zipinfo -v prints after `label` (as "  label:   123 bytes"), or -1.
long long zipinfo_number(const std::string& listing, const std::string& label) {
    // The line feed and two blanks tie the label to the start of a line; otherwise "compressed
    // size" would also be found inside "uncompressed size".
    const auto at = listing.find("\n  " + label + ":");
    if (at == std::string::npos)
        return -1;
    // The 4 covers the line feed, the two blanks and the colon. stoll skips the padding after that
    // and stops at the word that follows the number.
    return std::stoll(listing.substr(at + label.size() + 4));
}

// Sizes at the limit: the entry's size (zeros deflate a thousandfold), then its compressed size
// (stored blocks whose zeros are holes in the file). The headers are read back by zipfile and
// Info-ZIP's zipinfo; inflating the gigabytes (unzip -t takes some 40 s for each) is left out.
// One entry per archive: Info-ZIP 6.0 misreads the ZIP64 extra of an entry that follows one of
// exactly 0xFFFFFFFF compressed bytes (a stale marker check); zipfile reads it right.
TEST(ZipWriter64, SizesTakeZip64FieldsFromFFFFFFFFOn) {
    for (const bool compressed_at_limit : {false, true}) {
        for (const std::uint64_t at : AT_THE_LIMIT) {
            SCOPED_TRACE(::testing::Message()
                         << (compressed_at_limit ? "compressed size " : "size ") << std::hex << at);
            // Made inside the loop, so each archive is deleted before the next one is written.
            TempDir tmp(sparse_base());
            const fs::path path = tmp.path / "big.zip";
            std::uint64_t size = at;
            write_archive(path, 0, [&](auto& writer) {
                if (compressed_at_limit)
                    size = add_zeros_stored(writer, "zeros", at);
                else
                    add_zeros_deflated(writer, "zeros", at);
            });
            const json report = read_back(path, "--no-data");
            ASSERT_EQ(report["entries"].size(), 1u);
            const json& entry = report["entries"][0];
            const std::uint64_t compressed = entry["compress_size"];
            EXPECT_EQ(entry["size"], size);
            if (compressed_at_limit) {
                EXPECT_EQ(compressed, at);
            }
            const bool big = at >= LIMIT;
            // Tag 1 and length 16, then the size before the compressed size. Both go into ZIP64
            // fields even if one alone reaches the limit: with 0xFFFFFFFF compressed bytes the
            // size is 4,294,639,625, which would still fit in 32 bits.
            const std::string extra =
                big ? "01001000" + le_hex(size, 8) + le_hex(compressed, 8) : "";
            EXPECT_EQ(entry["extract_version"], big ? 45 : 20);
            EXPECT_EQ(entry["extra_hex"], extra);
            const LocalHeader local = local_header(path, 0);
            EXPECT_EQ(local.version, big ? 45u : 20u);
            EXPECT_EQ(local.compressed_field, big ? LIMIT : compressed);
            EXPECT_EQ(local.size_field, big ? LIMIT : size);
            EXPECT_EQ(local.extra_hex, extra);
            const EndRecords end = end_records(path);
            // The directory starts after the 30-byte header, the 5-byte name "zeros", the extra
            // field and the data. With 0xFFFFFFFE compressed bytes the entry needs no ZIP64 but
            // the directory's offset does; with highly deflated zeros it is the other way round
            // from the limit on.
            EXPECT_EQ(end.zip64, 30 + 5 + local.extra_hex.size() / 2 + compressed >= LIMIT);

            const Ran info = run("zipinfo -v " + quote(path.string()) + " 2>&1");
            EXPECT_EQ(info.status, 0) << info.out;
            EXPECT_EQ(zipinfo_number(info.out, "compressed size"),
                      static_cast<long long>(compressed));
            EXPECT_EQ(zipinfo_number(info.out, "uncompressed size"), static_cast<long long>(size));
        }
    }
}

}  // namespace
}  // namespace quorvane
