// The screenshot capture against real Xvfb servers: windows of our own painted with known
// colours and pictures, monitors set with xrandr, PNG files read back with libpng.
#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) collide with gtest names.
#include <X11/Xlib.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "screenshot_capturer.hpp"
#include "x_server.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace xtest;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

class MainServer : public ::testing::Environment {
  public:
    void SetUp() override {
        XServerOptions options;
        options.width = WIDTH;
        options.height = HEIGHT;
        server = XServer::start(options);
        display_env = std::make_unique<DisplayEnv>(server->display_name());
    }
    void TearDown() override {
        display_env.reset();
        server.reset();
    }
    static inline std::unique_ptr<XServer> server;
    static inline std::unique_ptr<DisplayEnv> display_env;
};
const auto* const main_server = ::testing::AddGlobalTestEnvironment(new MainServer);

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (std::size_t{y} * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
};

// libpng reads the file back: an encoder other than ours judges it.
Decoded read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Decoded decoded;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "libpng: " << image.message;
        return decoded;
    }
    image.format = PNG_FORMAT_RGBA;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr))
        ADD_FAILURE() << "libpng: " << image.message;
    return decoded;
}

std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory())
            found.push_back(entry.path());
    }
    return found;
}

using Rgba = std::array<std::uint8_t, 4>;
constexpr Rgba RED{255, 0, 0, 255};
constexpr Rgba BLUE{0, 0, 255, 255};
constexpr Rgba GREEN{0, 255, 0, 255};

// Every pixel of the rectangle has `colour`; reports the first that does not.
::testing::AssertionResult filled(const Decoded& image, int x, int y, int w, int h,
                                  const Rgba& colour) {
    for (int row = y; row < y + h; ++row) {
        for (int column = x; column < x + w; ++column) {
            const auto pixel = image.at(column, row);
            if (pixel != colour)
                return ::testing::AssertionFailure()
                       << "pixel " << column << "," << row << " is " << int(pixel[0]) << ","
                       << int(pixel[1]) << "," << int(pixel[2]) << "," << int(pixel[3]);
        }
    }
    return ::testing::AssertionSuccess();
}

std::unique_ptr<ClientWindow> panel(const std::string& display, const std::string& colour,
                                    const std::string& geometry) {
    return ClientWindow::open(QUORVANE_WINDOW_CLIENT,
                              {"--override", "--color", colour, "--geometry", geometry}, display);
}

std::unique_ptr<ClientWindow> picture(const std::string& display, std::uint32_t seed, int w,
                                      int h) {
    return ClientWindow::open(QUORVANE_WINDOW_CLIENT,
                              {"--override", "--pattern", std::to_string(seed), "--geometry",
                               std::to_string(w) + "x" + std::to_string(h) + "+0+0"},
                              display);
}

::testing::AssertionResult shows_pattern(const Decoded& image, std::uint32_t seed) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const auto rgb = pattern_rgb(seed, x, y);
            if (image.at(x, y) != Rgba{rgb[0], rgb[1], rgb[2], 255})
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(Screenshot, RedWindowIsRedInTheFileNamedForItsTime) {
    TempDir dir;
    auto red = panel(MainServer::server->display_name(), "FF0000", "100x80+30+40");
    const auto result = capture_screenshot(dir.path());
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_FALSE(result.error.has_value());
    ASSERT_TRUE(result.file_path.has_value());
    EXPECT_TRUE(std::regex_match(
        *result.file_path, std::regex(dir.path().string() + R"(/screenshot_20\d{6}_\d{9}\.png)")))
        << *result.file_path;
    EXPECT_TRUE(std::regex_match(
        result.timestamp,
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << result.timestamp;

    const Decoded image = read_png(*result.file_path);
    ASSERT_EQ(image.width, WIDTH);
    ASSERT_EQ(image.height, HEIGHT);
    EXPECT_TRUE(filled(image, 30, 40, 100, 80, RED));
    EXPECT_NE(image.at(29, 40), RED);
    EXPECT_NE(image.at(130, 120), RED);
}

// What was drawn, what the capture facility handed over and what the file decodes to are
// the same pixels, through the shared-memory copy and through the plain one.
TEST(Screenshot, FileHoldsExactlyThePixelsOnScreen) {
    XServerOptions options;
    options.width = 321;
    options.height = 203;
    options.window_manager = false;
    options.extra_args = {"-extension", "MIT-SHM"};
    auto no_shm = XServer::start(options);
    struct Row {
        const char* name;
        std::string display;
        int width, height;
    };
    const Row rows[] = {
        {"MIT-SHM", MainServer::server->display_name(), WIDTH, HEIGHT},
        {"plain GetImage", no_shm->display_name(), 321, 203},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DisplayEnv use(row.display);
        auto window = picture(row.display, 7, row.width, row.height);
        TempDir dir;
        platform::RgbaImage handed_over;
        ScreenSource source;
        source.capture = [&](const platform::Monitor& monitor, platform::RgbaImage& into) {
            auto captured = platform::capture_monitor(monitor, into);
            handed_over = into;
            return captured;
        };
        const auto result = capture_screenshot_using(dir.path(), source);
        ASSERT_TRUE(result.success) << result.error.value_or("");
        const Decoded image = read_png(*result.file_path);
        ASSERT_EQ(image.width, row.width);
        ASSERT_EQ(image.height, row.height);
        EXPECT_EQ(image.rgba, handed_over.pixels);
        EXPECT_TRUE(shows_pattern(image, 7));
    }
}

// X need not mark a primary monitor (Xvfb marks none); Windows always has one. Ours: the
// one RandR marks, else the one at the origin, else the first.
TEST(Screenshot, PrimaryMonitorIsCapturedWhereverItIs) {
    XServerOptions options;
    options.width = 1280;
    options.height = 480;
    options.window_manager = false;
    auto server = XServer::start(options);
    const std::string& name = server->display_name();
    DisplayEnv use(name);
    auto left = panel(name, "FF0000", "640x480+0+0");
    auto right = panel(name, "0000FF", "640x480+640+0");
    auto xrandr = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        ASSERT_EQ(run_to_end(args, name), 0);
    };

    struct Row {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        int width;
        Rgba left_colour, right_colour;
    };
    const Row rows[] = {
        {"none marked: the whole screen at the origin", {}, 1280, RED, BLUE},
        {"the second marked primary",
         {{"--setmonitor", "left", "640/169x480/127+0+0", "none"},
          {"--setmonitor", "*right", "640/169x480/127+640+0", "none"}},
         640,
         BLUE,
         BLUE},
        {"none marked, none at the origin: the first",
         {{"--delmonitor", "left"},
          {"--delmonitor", "right"},
          {"--setmonitor", "solo", "640/169x480/127+640+0", "screen"}},
         640,
         BLUE,
         BLUE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& args : row.setup)
            xrandr(args);
        TempDir dir;
        const auto result = capture_screenshot(dir.path());
        ASSERT_TRUE(result.success) << result.error.value_or("");
        const Decoded image = read_png(*result.file_path);
        ASSERT_EQ(image.width, row.width);
        ASSERT_EQ(image.height, 480);
        EXPECT_TRUE(filled(image, 0, 0, 1, 480, row.left_colour));
        EXPECT_TRUE(filled(image, row.width - 1, 0, 1, 480, row.right_colour));
    }
    xrandr({"--delmonitor", "solo"});

    // A monitor reaching past the screen has pixels nobody can copy.
    xrandr({"--setmonitor", "*beyond", "640/169x480/127+1000+0", "none"});
    TempDir dir;
    auto result = capture_screenshot(dir.path());
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error.value_or("").starts_with("Capture failed: "))
        << result.error.value_or("");
    EXPECT_GT(result.error.value_or("").size(), std::string("Capture failed: ").size());
    xrandr({"--delmonitor", "beyond"});

    auto display = open_display(name);
    disable_all_outputs(display.get());
    result = capture_screenshot(dir.path());
    EXPECT_EQ(result.error, "No primary monitor found");
    EXPECT_TRUE(files_under(dir.path()).empty());
}

TEST(Screenshot, FailuresAreDescribedAndLeaveNoFile) {
    TempDir root;
    std::ofstream(root.path() / "notes.txt") << "a file, not a folder";
    const auto short_frame = [](const platform::Monitor&, platform::RgbaImage& into) {
        into.width = 4;
        into.height = 4;
        into.pixels.assign(4 * 4 * 4 - 1, 0);
        return Expected<void>{};
    };
    const auto lost_device = [](const platform::Monitor&, platform::RgbaImage&) {
        return Expected<void>(fail("device lost"));
    };
    struct Row {
        const char* name;
        fs::path dir;
        std::function<Expected<void>(const platform::Monitor&, platform::RgbaImage&)> capture;
        std::string error;
    };
    const Row rows[] = {
        {"missing folder",
         root.path() / "missing" / "deeper",
         {},
         "Failed to save screenshot: No such file or directory"},
        {"folder is a file",
         root.path() / "notes.txt" / "sub",
         {},
         "Failed to save screenshot: Not a directory"},
        {"short pixel data", root.path(), short_frame,
         "Failed to create image buffer from raw data"},
        {"capture fails", root.path(), lost_device, "Capture failed: device lost"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScreenSource source;
        if (row.capture)
            source.capture = row.capture;
        const auto result = capture_screenshot_using(row.dir, source);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, row.error);
        EXPECT_FALSE(result.file_path.has_value());
        EXPECT_FALSE(result.timestamp.empty());
        EXPECT_EQ(files_under(root.path()), std::vector<fs::path>{root.path() / "notes.txt"});
    }

    DisplayEnv nowhere(":59999");
    const auto result = capture_screenshot(root.path());
    EXPECT_TRUE(result.error.value_or("").starts_with("Failed to enumerate monitors: cannot"))
        << result.error.value_or("");
    EXPECT_EQ(files_under(root.path()).size(), 1u);
}

TEST(Screenshot, SameMillisecondReplacesTheEarlierFile) {
    TempDir dir;
    ScreenSource source;
    // 2025-03-14T09:26:53.589 UTC
    source.now = [] {
        using namespace std::chrono;
        return UtcNanos{sys_days{2025y / March / 14} + 9h + 26min + 53s + 589ms};
    };
    const std::string& display = MainServer::server->display_name();
    const fs::path expected = dir.path() / "screenshot_20250314_092653589.png";
    Rgba colours[] = {RED, GREEN};
    const char* hex[] = {"FF0000", "00FF00"};
    for (int i = 0; i < 2; ++i) {
        auto window = panel(display, hex[i], "640x480+0+0");
        const auto result = capture_screenshot_using(dir.path(), source);
        ASSERT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(result.timestamp, "2025-03-14T09:26:53.589+00:00");
        EXPECT_EQ(result.file_path, expected.string());
        EXPECT_EQ(files_under(dir.path()), std::vector<fs::path>{expected});
        EXPECT_TRUE(filled(read_png(expected), 0, 0, WIDTH, HEIGHT, colours[i]));
    }
}

TEST(Screenshot, LosingTheServerIsSurvivedAndTheNextServerServes) {
    TempDir dir;
    {
        XServerOptions options;
        options.window_manager = false;
        auto doomed = XServer::start(options);
        DisplayEnv use(doomed->display_name());
        EXPECT_TRUE(capture_screenshot(dir.path()).success);
        doomed->kill();
        const auto result = capture_screenshot(dir.path());
        EXPECT_TRUE(result.error.value_or("").starts_with("Failed to enumerate monitors: "))
            << result.error.value_or("");
    }
    EXPECT_TRUE(capture_screenshot(dir.path()).success);
}

TEST(Screenshot, CapturesFromManyThreadsLeaveNothingBehind) {
    TempDir dir;
    const std::string& display_name = MainServer::server->display_name();
    auto window = picture(display_name, 3, WIDTH, HEIGHT);
    auto display = open_display(display_name);
    ASSERT_TRUE(capture_screenshot(dir.path()).success);
    const Footprint before = footprint(display.get());
    EXPECT_EQ(before.shared_segments, 1u);  // the kept one, marked for removal already

    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const fs::path own = dir.path() / std::to_string(t);
                fs::create_directories(own);
                if (capture_screenshot(own).success)
                    ++written;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(written.load(), 24);
    EXPECT_EQ(settled_footprint(display.get(), before), before);
}

}  // namespace
}  // namespace quorvane
