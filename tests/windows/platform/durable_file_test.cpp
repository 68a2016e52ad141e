// Archives and screenshots reach their final names through a temporary file, flushed and moved
// with MoveFileExW: the final name holds the whole file, nothing else is left in the folder, a
// file of the same name is replaced, and a move the system refuses keeps the earlier file.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <fstream>

#include "audit_zip.hpp"
#include "platform/windows/win32.hpp"
#include "screenshot_capturer.hpp"
#include "support/file_io.hpp"
#include "support/text.hpp"
#include "win_fixture.hpp"
#include "zip_reader.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace wintest;

const UtcNanos AT = sys_days{2025y / 3 / 14} + 9h + 26min + 53s + 589ms;
const platform::LocalDateTime AT_LOCAL{2025, 3, 14, 10, 26, 53};
const std::string AT_NAME = "14-03-2025-(alice)-102653.zip";

std::vector<std::string> listing_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
        names.push_back(path_text(item.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> entry_names(const fs::path& zip) {
    std::vector<std::string> names;
    const auto bytes = read_file(zip);
    if (!bytes) {
        ADD_FAILURE() << bytes.error();
        return names;
    }
    const auto entries = read_zip(*bytes);
    if (!entries) {
        ADD_FAILURE() << path_text(zip) << " does not read back";
        return names;
    }
    for (const auto& entry : *entries)
        names.push_back(entry.name);
    return names;
}

AuditZipResult pack(const fs::path& shots, const fs::path& audits) {
    return generate_audit_zip("m-1", "alice", shots, audits, {"p"}, {"f"}, AT, AT_LOCAL);
}

TEST(DurableFile, AnArchiveLandsWholeUnderItsNameAndReplacesTheEarlierOne) {
    TempDir tmp;
    const fs::path shots = tmp.path() / "screenshots";
    const fs::path audits = tmp.path() / "audits";
    fs::create_directories(shots);
    std::ofstream(shots / "a.png", std::ios::binary) << "picture a";

    const auto first = pack(shots, audits);
    ASSERT_TRUE(first.success) << first.error.value_or("");
    EXPECT_EQ(first.zip_path, path_text(audits / AT_NAME));
    EXPECT_EQ(listing_of(audits), std::vector<std::string>{AT_NAME});
    EXPECT_EQ(entry_names(audits / AT_NAME),
              (std::vector<std::string>{"screenshots/a.png", "process_log.txt", "focus_log.txt",
                                        "metadata.txt"}));

    // The same name again, with one more picture: replaced in one move.
    std::ofstream(shots / "b.png", std::ios::binary) << "picture b";
    const auto second = pack(shots, audits);
    ASSERT_TRUE(second.success) << second.error.value_or("");
    EXPECT_EQ(listing_of(audits), std::vector<std::string>{AT_NAME});
    EXPECT_EQ(entry_names(audits / AT_NAME).size(), 5u);
    EXPECT_EQ(second.file_size, fs::file_size(audits / AT_NAME));
}

// A reader holding the archive open without delete sharing: the move onto it fails, the
// earlier archive stays as it was and the writer's temporary file goes.
TEST(DurableFile, AMoveTheSystemRefusesKeepsTheEarlierArchive) {
    TempDir tmp;
    const fs::path audits = tmp.path() / "audits";
    fs::create_directories(audits);
    std::ofstream(audits / AT_NAME, std::ios::binary) << "an earlier archive";
    platform::win32::UniqueHandle reader(CreateFileW((audits / AT_NAME).c_str(), GENERIC_READ,
                                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader);

    const auto result = pack(tmp.path() / "none", audits);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.zip_path.has_value());
    EXPECT_EQ(result.error, "Failed to finalize zip: Permission denied");
    reader.reset();
    EXPECT_EQ(listing_of(audits), std::vector<std::string>{AT_NAME});
    EXPECT_EQ(read_file(audits / AT_NAME).value_or(""), "an earlier archive");
}

// The colour of every pixel of a decoded picture, or a failure.
std::optional<std::uint32_t> single_colour(const fs::path& path) {
    const auto bytes = read_file(path);
    if (!bytes)
        return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint32_t> pixels(image.width * image.height);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return std::nullopt;
    if (std::adjacent_find(pixels.begin(), pixels.end(), std::not_equal_to<>()) != pixels.end())
        return std::nullopt;
    return pixels.front();
}

TEST(DurableFile, AScreenshotLandsWholeUnderItsNameAndReplacesTheEarlierOne) {
    TempDir dir;
    std::uint8_t shade = 0x20;
    ScreenSource source;
    source.list_monitors = [] {
        return Expected<std::vector<platform::Monitor>>(
            std::vector<platform::Monitor>{{0, 0, 64, 48, true}});
    };
    source.capture = [&shade](const platform::Monitor& monitor, platform::RgbaImage& into) {
        into.width = monitor.width;
        into.height = monitor.height;
        into.pixels.assign(std::size_t{monitor.width} * monitor.height * 4, shade);
        return Expected<void>{};
    };
    source.now = [] { return AT; };
    const std::string name = "screenshot_20250314_092653589.png";

    for (const std::uint8_t colour : {std::uint8_t{0x20}, std::uint8_t{0xC0}}) {
        shade = colour;
        const auto result = capture_screenshot_using(dir.path(), source);
        ASSERT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(result.file_path, path_text(dir.path() / name));
        EXPECT_EQ(listing_of(dir.path()), std::vector<std::string>{name});
        EXPECT_EQ(single_colour(dir.path() / name), colour * 0x01010101u);
    }
}

}  // namespace
}  // namespace quorvane
