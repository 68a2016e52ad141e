// Screenshots on a Wayland desktop go through the desktop portal: a stand-in portal on a private
// session bus reaches its refusals and silences, and an Xvfb whose monitors are named as
// XWayland names them makes the program take the desktop for a Wayland one, as it must.
#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) collide with gtest names.
#include <X11/Xlib.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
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

// Two monitors side by side; the desktop's picture is red on the left one, blue on the right.
constexpr std::uint32_t MONITOR_WIDTH = 320;
constexpr std::uint32_t HEIGHT = 240;

class Desktop : public ::testing::Environment {
  public:
    void SetUp() override {
        XServerOptions options;
        options.width = 2 * MONITOR_WIDTH;
        options.height = HEIGHT;
        options.window_manager = false;
        server = XServer::start(options);
        display_env = std::make_unique<DisplayEnv>(server->display_name());
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_CURRENT_DESKTOP");
        write_desktop_picture();
    }
    void TearDown() override {
        display_env.reset();
        server.reset();
        folder.reset();
    }
    static fs::path picture() { return folder->path() / "desktop.png"; }

    static inline std::unique_ptr<XServer> server;
    static inline std::unique_ptr<DisplayEnv> display_env;
    static inline std::unique_ptr<TempDir> folder;

  private:
    static void write_desktop_picture() {
        folder = std::make_unique<TempDir>();
        std::vector<std::uint8_t> rgba(std::size_t{2} * MONITOR_WIDTH * HEIGHT * 4);
        for (std::uint32_t y = 0; y < HEIGHT; ++y) {
            for (std::uint32_t x = 0; x < 2 * MONITOR_WIDTH; ++x) {
                std::uint8_t* pixel = &rgba[(std::size_t{y} * 2 * MONITOR_WIDTH + x) * 4];
                const bool left = x < MONITOR_WIDTH;
                pixel[0] = left ? 255 : 0;
                pixel[1] = 0;
                pixel[2] = left ? 0 : 255;
                pixel[3] = 255;
            }
        }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = 2 * MONITOR_WIDTH;
        image.height = HEIGHT;
        image.format = PNG_FORMAT_RGBA;
        ASSERT_TRUE(png_image_write_to_file(&image, picture().c_str(), 0, rgba.data(), 0, nullptr));
    }
};
const auto* const desktop = ::testing::AddGlobalTestEnvironment(new Desktop);

int xrandr(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_end(argv, Desktop::server->display_name());
}

// The monitors as XWayland names them, or as a plain X server would.
void name_monitors(const std::string& prefix) {
    for (const char* old : {"XWAYLAND0", "XWAYLAND1", "LEFT", "RIGHT"})
        xrandr({"--delmonitor", old});
    const std::string left = prefix == "XWAYLAND" ? "XWAYLAND0" : "LEFT";
    const std::string right = prefix == "XWAYLAND" ? "XWAYLAND1" : "RIGHT";
    // The left one takes the place of the monitor Xvfb makes of its whole screen.
    ASSERT_EQ(xrandr({"--setmonitor", left, "320/85x240/64+0+0", "screen"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", right, "320/85x240/64+320+0", "none"}), 0);
}

struct Decoded {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

Decoded read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Decoded decoded;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return decoded;
    image.format = PNG_FORMAT_RGBA;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
        decoded.width = image.width;
        decoded.height = image.height;
    }
    return decoded;
}

// The stand-in portal, up and owning the portal's name, for as long as it lives.
class FakePortal {
  public:
    explicit FakePortal(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVANE_FAKE_PORTAL);
        child_ = Child::start(args, std::nullopt, true);
        EXPECT_EQ(child_->read_line(10'000), "ready");
    }
    // The calls it has had, a line each (see fake_portal.cpp).
    std::vector<std::string> calls(int wait_ms = 200) {
        for (std::string line; !(line = child_->read_line(wait_ms)).empty();)
            calls_.push_back(line);
        return calls_;
    }
    // The calls up to the first that begins with `word`, waiting for it up to 10 s.
    std::vector<std::string> calls_until(const std::string& word) {
        for (int waited = 0; waited < 50; ++waited) {
            for (const auto& line : calls(200)) {
                if (line.rfind(word, 0) == 0)
                    return calls_;
            }
        }
        ADD_FAILURE() << "the portal had no call \"" << word << "\"";
        return calls_;
    }

  private:
    std::unique_ptr<Child> child_;
    std::vector<std::string> calls_;
};

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        found.push_back(entry.path());
    return found;
}

class PortalCapture : public ::testing::Test {
  protected:
    void SetUp() override { name_monitors("XWAYLAND"); }
    void TearDown() override { unsetenv("XDG_CURRENT_DESKTOP"); }
    TempDir shots;
};

TEST_F(PortalCapture, TheDesktopsPictureIsCroppedToThePrimaryMonitorAndTheFileRemoved) {
    FakePortal portal({"picture", Desktop::picture()});
    const ScreenshotResult shot = capture_screenshot(shots.path());
    ASSERT_TRUE(shot.success) << shot.error.value_or("");

    const Decoded png = read_png(*shot.file_path);
    ASSERT_EQ(png.width, MONITOR_WIDTH);
    ASSERT_EQ(png.height, HEIGHT);
    std::size_t red = 0;
    for (std::size_t i = 0; i < png.rgba.size(); i += 4)
        red += png.rgba[i] == 255 && png.rgba[i + 1] == 0 && png.rgba[i + 2] == 0;
    EXPECT_EQ(red, std::size_t{MONITOR_WIDTH} * HEIGHT) << "the left monitor is red all over";

    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    std::smatch file;
    ASSERT_TRUE(std::regex_search(calls[0], file, std::regex("interactive=false .* file=(\\S+)")))
        << calls[0];
    EXPECT_FALSE(fs::exists(file[1].str())) << "the portal's copy is deleted once read";
}

TEST_F(PortalCapture, EitherMonitorCanBeCut) {
    FakePortal portal({"picture", Desktop::picture()});
    auto monitors = platform::list_monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_TRUE((*monitors)[0].primary);
    platform::RgbaImage right;
    ASSERT_TRUE(platform::capture_monitor((*monitors)[1], right));
    ASSERT_EQ(right.width, MONITOR_WIDTH);
    EXPECT_EQ(right.pixels[0], 0);
    EXPECT_EQ(right.pixels[2], 255) << "the right monitor is the blue half";
}

// Each failure is a failed capture whose reason says what to do, and no file is written.
TEST_F(PortalCapture, FailuresNameTheirCauseAndWriteNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> portal;  // empty: none on the bus
        const char* desktop;
        const char* reason;
    };
    const Case cases[] = {
        {"no portal",
         {},
         nullptr,
         "^Capture failed: the desktop offers no screenshot portal .*install xdg-desktop-portal"},
        {"refused", {"refuse"}, nullptr, "^Capture failed: the desktop refused the screenshot"},
        {"silent",
         {"stall"},
         nullptr,
         "^Capture failed: the screenshot portal did not answer within 10 s$"},
        {"GNOME",
         {"picture", Desktop::picture()},
         "ubuntu:GNOME",
         "^Capture failed: GNOME's screenshot portal flashes the screen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakePortal> portal;
        if (!c.portal.empty())
            portal = std::make_unique<FakePortal>(c.portal);
        if (c.desktop)
            setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        const ScreenshotResult shot = capture_screenshot(shots.path());
        unsetenv("XDG_CURRENT_DESKTOP");
        EXPECT_FALSE(shot.success);
        EXPECT_TRUE(std::regex_search(shot.error.value_or(""), std::regex(c.reason)))
            << shot.error.value_or("");
        EXPECT_TRUE(files_in(shots.path()).empty());
        if (c.desktop) {
            EXPECT_TRUE(portal->calls().empty()) << "GNOME's portal is never asked";
        }
    }
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A match's screen sharing is asked for once and remembered: the desktop's restore token is kept
// in the data folder for the player alone and presented by the next match; the session is
// closed with the match. While sharing gives no frames, the portal's Screenshot takes them.
TEST_F(PortalCapture, ScreenSharingIsRememberedClosedAndStoodInFor) {
    FakePortal portal({"--screencast", "grant", "picture", Desktop::picture()});
    TempDir data;
    {
        const auto session = platform::CaptureSession::begin(data.path());
        const auto calls = portal.calls_until("remote");
        EXPECT_TRUE(has(calls, "select types=1 multiple=false persist=2 restore=none"));
        const fs::path token = data.path() / "screen-sharing.token";
        std::ifstream in(token);
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "token-1");
        EXPECT_EQ(fs::status(token).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

        const ScreenshotResult shot = capture_screenshot(shots.path());
        ASSERT_TRUE(shot.success) << shot.error.value_or("");
        EXPECT_EQ(read_png(*shot.file_path).width, MONITOR_WIDTH);
    }
    EXPECT_TRUE(has(portal.calls(), "close-session")) << "closed before the session is gone";
    const auto again = platform::CaptureSession::begin(data.path());
    EXPECT_TRUE(has(portal.calls_until("remote"),
                    "select types=1 multiple=false persist=2 restore=token-1"));
}

// On GNOME, where the Screenshot is not used, a refused sharing leaves no picture and says why.
TEST_F(PortalCapture, OnGnomeARefusedSharingFailsTheCaptureSayingSo) {
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    FakePortal portal({"--screencast", "refuse", "picture", Desktop::picture()});
    TempDir data;
    const auto session = platform::CaptureSession::begin(data.path());
    portal.calls_until("start");
    ScreenshotResult shot;
    for (int tries = 0; tries < 50; ++tries) {
        shot = capture_screenshot(shots.path());
        if (shot.error.value_or("").find("did not allow") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(shot.success);
    EXPECT_TRUE(
        std::regex_search(shot.error.value_or(""),
                          std::regex("^Capture failed: GNOME's screenshot portal .*\\(screen "
                                     "sharing: the player did not allow screen sharing")))
        << shot.error.value_or("");
    EXPECT_TRUE(files_in(shots.path()).empty());
    EXPECT_FALSE(fs::exists(data.path() / "screen-sharing.token"));
}

// A real X11 session copies its own screen: the portal is not asked, however present.
TEST(X11Desktop, CapturesWithoutThePortal) {
    name_monitors("PLAIN");
    FakePortal portal({"picture", Desktop::picture()});
    TempDir shots;
    const ScreenshotResult shot = capture_screenshot(shots.path());
    ASSERT_TRUE(shot.success) << shot.error.value_or("");
    EXPECT_TRUE(portal.calls().empty());
    EXPECT_EQ(read_png(*shot.file_path).width, MONITOR_WIDTH);
}

}  // namespace
}  // namespace quorvane
