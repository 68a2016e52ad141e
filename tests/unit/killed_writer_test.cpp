// The archive writer and the screenshot writer killed with SIGKILL part-way: each runs in a
// fork()ed child writing into a tmpfs folder that inotify watches, and the parent kills it at a
// chosen event (a file created, grown past a size, closed, renamed). Afterwards every file under
// a final name must be whole: each "*.zip" reads back with Python's zipfile and every entry's CRC
// right, each "*.png" decodes with libpng.
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "audit_zip.hpp"
#include "screenshot_capturer.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

const fs::path ZIPCHECK = fs::path(__FILE__).parent_path() / "zipcheck.py";
const UtcNanos AT = sys_days{2025y / 3 / 14} + 9h + 26min + 53s;
const platform::LocalDateTime AT_LOCAL{2025, 3, 14, 10, 26, 53};
const std::string AT_NAME = "14-03-2025-(alice)-102653.zip";

// On a tmpfs where there is one: the kills must land while bytes move, not while a disk syncs.
struct TempDir {
    fs::path path;
    TempDir() {
        const fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "quorvane-kill-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Bytes no deflater can shrink, as real screenshots nearly are.
std::string noise(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + i, &state, 8);
    }
    return bytes;
}

struct Event {
    std::uint32_t mask = 0;
    std::string name;
};

// Runs `work` in a fork()ed child and kills it with SIGKILL at the first event in `dir` that
// `kill_now` picks. True when the kill came before the child had ended on its own.
bool kill_at(const fs::path& dir, const std::function<void()>& work,
             const std::function<bool(const Event&)>& kill_now) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    EXPECT_GE(
        inotify_add_watch(watch, dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO),
        0);
    const pid_t child = fork();
    if (child == 0) {
        work();
        _exit(0);
    }
    EXPECT_GT(child, 0);
    bool killed = false;
    const auto give_up = steady_clock::now() + 30s;
    alignas(inotify_event) char buffer[64 * 1024];
    while (!killed) {
        pollfd ready{watch, POLLIN, 0};
        poll(&ready, 1, 5);
        const ssize_t got = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got && !killed;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (kill_now({event->mask, event->len ? event->name : ""})) {
                kill(child, SIGKILL);
                killed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (got <= 0 && waitpid(child, nullptr, WNOHANG) == child) {
            close(watch);
            return false;
        }
        if (steady_clock::now() > give_up) {
            ADD_FAILURE() << "the child neither ended nor reached the kill point";
            kill(child, SIGKILL);
            break;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(watch);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool has_extension(const std::string& name, const std::string& extension) {
    return fs::path(name).extension() == "." + extension;
}

// Each archive's entry names, from one run of Python's zipfile with a CRC pass over every entry;
// an archive that does not read back whole is a failure naming it.
std::vector<std::vector<std::string>> whole_archive_names(const std::vector<fs::path>& zips) {
    std::string command = "python3 '" + ZIPCHECK.string() + "' --crc";
    for (const auto& zip : zips)
        command += " '" + zip.string() + "'";
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char chunk[4096];
    for (std::size_t got; pipe && (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, got);
    const int status = pipe ? pclose(pipe) : -1;
    std::vector<std::vector<std::string>> all(zips.size());
    const json reports = json::parse(out, nullptr, false);
    if (status != 0 || !reports.is_array() || reports.size() != zips.size()) {
        ADD_FAILURE() << "zipcheck.py failed:\n" << out;
        return all;
    }
    for (std::size_t i = 0; i < zips.size(); ++i) {
        const json& report = reports[i];
        if (report.contains("error")) {
            ADD_FAILURE() << zips[i] << " does not read back: " << report["error"];
            continue;
        }
        EXPECT_TRUE(report["bad_entry"].is_null())
            << zips[i] << ": bad CRC in " << report["bad_entry"];
        for (const auto& entry : report["entries"])
            all[i].push_back(entry["name"]);
    }
    return all;
}

std::vector<std::string> whole_archive_names(const fs::path& zip) {
    return whole_archive_names(std::vector<fs::path>{zip})[0];
}

// Decodes the whole picture; a failure names the file and libpng's reason.
::testing::AssertionResult decodes(const fs::path& path, std::uint32_t width,
                                   std::uint32_t height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return ::testing::AssertionFailure() << path << ": " << image.message;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return ::testing::AssertionFailure() << path << ": " << image.message;
    if (image.width != width || image.height != height)
        return ::testing::AssertionFailure()
               << path << " is " << image.width << "x" << image.height;
    return ::testing::AssertionSuccess();
}

// Where to kill: at the n-th event of any kind, or at the first event of the kinds in `mask`
// whose file has reached `min_bytes`. `mid_write`: the writer is surely still at work there.
struct KillPoint {
    std::string what;
    std::uint32_t mask = 0;
    std::uintmax_t min_bytes = 0;
    int nth_event = -1;
    bool mid_write = true;
};

std::function<bool(const Event&)> trigger(const KillPoint& point, const fs::path& dir) {
    return [point, dir, seen = 0](const Event& event) mutable {
        if (point.nth_event >= 0)
            return seen++ == point.nth_event;
        if ((event.mask & point.mask) == 0)
            return false;
        std::error_code ec;
        const auto size = fs::file_size(dir / event.name, ec);
        return point.min_bytes == 0 || (!ec && size >= point.min_bytes);
    };
}

TEST(KilledWriter, AnArchiveUnderItsFinalNameIsWholeOrTheEarlierOne) {
    TempDir tmp;
    const fs::path shots = tmp.path / "screenshots";
    const fs::path audits = tmp.path / "audits";
    fs::create_directories(shots);
    fs::create_directories(audits);
    constexpr int SHOTS = 6;
    constexpr std::size_t SHOT_BYTES = 2 << 20;
    for (int i = 0; i < SHOTS; ++i)
        std::ofstream(shots / ("shot" + std::to_string(i) + ".png"), std::ios::binary)
            << noise(SHOT_BYTES, i);
    const std::vector<std::string> logs{"process_log.txt", "focus_log.txt", "metadata.txt"};
    std::vector<std::string> full;
    for (int i = 0; i < SHOTS; ++i)
        full.push_back("screenshots/shot" + std::to_string(i) + ".png");
    full.insert(full.end(), logs.begin(), logs.end());

    // An earlier archive of the same name, without screenshots: a killed run must leave it be.
    const auto earlier =
        generate_audit_zip("m-1", "alice", tmp.path / "none", audits, {}, {}, AT, AT_LOCAL);
    ASSERT_TRUE(earlier.success) << earlier.error.value_or("");
    ASSERT_EQ(whole_archive_names(audits / AT_NAME), logs);

    // From the first byte to past the rename, the archive being about SHOTS * SHOT_BYTES long.
    std::vector<KillPoint> points{{"first event", 0, 0, 0}};
    for (int sixth = 1; sixth <= 5; ++sixth)
        points.push_back(
            {"at " + std::to_string(sixth) + "/6", IN_MODIFY, SHOTS * SHOT_BYTES * sixth / 6});
    // Closed and renamed: the writer may have ended before the kill lands.
    points.push_back({"closed", IN_CLOSE_WRITE, 0, -1, false});
    points.push_back({"renamed", IN_MOVED_TO, 0, -1, false});

    // What stands under an archive's name after each kill, copied aside and read back in one go.
    const fs::path seen = tmp.path / "seen";
    fs::create_directories(seen);
    std::vector<fs::path> copies;
    std::vector<std::string> copied_after;
    for (const auto& point : points) {
        SCOPED_TRACE(point.what);
        const auto pack = [&] {
            generate_audit_zip("m-1", "alice", shots, audits, {"p"}, {"f"}, AT, AT_LOCAL);
        };
        const bool killed = kill_at(audits, pack, trigger(point, audits));
        EXPECT_TRUE(killed || !point.mid_write) << "the writer ended before the kill";
        for (const auto& name : names_in(audits)) {
            if (has_extension(name, "zip")) {
                EXPECT_EQ(name, AT_NAME);
                copies.push_back(seen / (std::to_string(copies.size()) + ".zip"));
                fs::copy_file(audits / name, copies.back());
                copied_after.push_back(point.what);
            }
        }
    }
    const auto read_back = whole_archive_names(copies);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_TRUE(read_back[i] == logs || read_back[i] == full)
            << "after the kill " << copied_after[i] << ": " << read_back[i].size() << " entries";
    }
    // What the kills left is no archive to anyone, and a writer after them still succeeds.
    const auto after = generate_audit_zip("m-1", "alice", shots, audits, {}, {}, AT, AT_LOCAL);
    ASSERT_TRUE(after.success) << after.error.value_or("");
    EXPECT_EQ(whole_archive_names(audits / AT_NAME), full);
    for (const auto& name : names_in(audits))
        EXPECT_TRUE(name == AT_NAME || !name.ends_with(".zip")) << name;
}

TEST(KilledWriter, AScreenshotUnderItsFinalNameIsWholeOrTheEarlierOne) {
    TempDir tmp;
    const fs::path shots = tmp.path / "screenshots";
    fs::create_directories(shots);
    constexpr std::uint32_t WIDTH = 1280;
    constexpr std::uint32_t HEIGHT = 720;
    // A frame of noise: a PNG as big as its pixels (3.7 MB), so the write takes its time.
    const std::string frame = noise(std::size_t{WIDTH} * HEIGHT * 4, 99);

    // Every child starts the same clock, so its pictures replace those of the child before.
    const auto capture_some = [&] {
        ScreenSource source;
        source.list_monitors = [] {
            return Expected<std::vector<platform::Monitor>>(
                std::vector<platform::Monitor>{{0, 0, WIDTH, HEIGHT, true}});
        };
        source.capture = [&](const platform::Monitor&, platform::RgbaImage& into) {
            into.width = WIDTH;
            into.height = HEIGHT;
            into.pixels.assign(frame.begin(), frame.end());
            return Expected<void>{};
        };
        int reading = 0;
        source.now = [&reading] { return AT + seconds(reading++ / 2); };
        // Until killed; the count only bounds a child that never is.
        for (int i = 0; i < 50; ++i)
            capture_screenshot_using(shots, source);
    };

    // Create, write, close and the rename onto the final name: about five events a picture.
    int killed = 0;
    std::set<std::tuple<std::string, ino_t, off_t, std::int64_t>> decoded;  // none changed since
    for (int nth = 0; nth < 10; ++nth) {
        SCOPED_TRACE("killed at event " + std::to_string(nth));
        killed += kill_at(shots, capture_some, trigger({"", 0, 0, nth}, shots));
        for (const auto& name : names_in(shots)) {
            struct stat file {};
            if (!has_extension(name, "png") || stat((shots / name).c_str(), &file) != 0)
                continue;
            const auto version = std::make_tuple(
                name, file.st_ino, file.st_size,
                std::int64_t{file.st_mtim.tv_sec} * 1'000'000'000 + file.st_mtim.tv_nsec);
            if (decoded.insert(version).second) {
                EXPECT_TRUE(decodes(shots / name, WIDTH, HEIGHT));
            }
        }
    }
    EXPECT_EQ(killed, 10);

    // The archive packs the whole pictures and nothing the kills left.
    std::vector<std::string> pictures;
    for (const auto& name : names_in(shots)) {
        if (has_extension(name, "png"))
            pictures.push_back("screenshots/" + name);
    }
    ASSERT_FALSE(pictures.empty());
    const fs::path audits = tmp.path / "audits";
    const auto archive = generate_audit_zip("m-1", "alice", shots, audits, {}, {}, AT, AT_LOCAL);
    ASSERT_TRUE(archive.success) << archive.error.value_or("");
    auto packed = whole_archive_names(audits / AT_NAME);
    ASSERT_EQ(packed.size(), pictures.size() + 3);
    packed.resize(pictures.size());
    EXPECT_EQ(packed, pictures);
}

}  // namespace
}  // namespace quorvane
