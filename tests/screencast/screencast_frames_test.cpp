// Screenshots on a Wayland desktop that shares its screen through PipeWire: frames of a real
// GNOME compositor (mutter, headless) showing a window of a known colour, the stream's end when
// the desktop stops sharing, and the DMA-BUF road through a source of the test's own, as a
// compositor on a GPU would send.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dmabuf_producer.hpp"
#include "mutter_desktop.hpp"
#include "platform/linux/pipewire_frames.hpp"
#include "screenshot_capturer.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace screencast_test;
using platform::RgbaImage;
using platform::linux_capture::ScreenCastStream;

constexpr std::uint32_t SCREEN_WIDTH = 640;
constexpr std::uint32_t SCREEN_HEIGHT = 480;
constexpr std::uint32_t WINDOW_WIDTH = 200;
constexpr std::uint32_t WINDOW_HEIGHT = 120;
constexpr const char* WINDOW_COLOUR = "c03070";
constexpr std::uint8_t WINDOW_RGB[] = {0xC0, 0x30, 0x70};
constexpr int TOLERANCE = 6;  // the compositor's blending may round a step or two
constexpr std::string_view ENDED = "the screen-sharing stream has ended";

class Desktop : public ::testing::Environment {
  public:
    void SetUp() override {
        auto started = MutterDesktop::start(SCREEN_WIDTH, SCREEN_HEIGHT);
        ASSERT_TRUE(started) << started.error();
        desktop = std::move(*started);
        auto shown = desktop->open_window(WINDOW_COLOUR, WINDOW_WIDTH, WINDOW_HEIGHT);
        ASSERT_TRUE(shown) << shown.error();
    }
    void TearDown() override { desktop.reset(); }
    static inline std::unique_ptr<MutterDesktop> desktop;
};
const auto* const desktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// A connection of its own to the desktop's PipeWire daemon, as the portal's
// OpenPipeWireRemote hands one over.
int pipewire_connection() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pipewire-0";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

const std::uint8_t* pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    return &image.pixels[(std::size_t{y} * image.width + x) * 4];
}

// Where the window's colour is in a frame, and how much of the rest is more than black.
struct Layout {
    std::uint32_t left = UINT_MAX, top = UINT_MAX, right = 0, bottom = 0;
    std::size_t window_pixels = 0;
    std::size_t lit_elsewhere = 0;
    bool opaque = true;

    bool window_whole() const {
        return window_pixels == std::size_t{WINDOW_WIDTH} * WINDOW_HEIGHT &&
               right - left + 1 == WINDOW_WIDTH && bottom - top + 1 == WINDOW_HEIGHT;
    }
};

Layout layout_of(const RgbaImage& frame) {
    Layout layout;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const std::uint8_t* p = pixel(frame, x, y);
            layout.opaque = layout.opaque && p[3] == 0xFF;
            if (std::abs(p[0] - WINDOW_RGB[0]) <= TOLERANCE &&
                std::abs(p[1] - WINDOW_RGB[1]) <= TOLERANCE &&
                std::abs(p[2] - WINDOW_RGB[2]) <= TOLERANCE) {
                ++layout.window_pixels;
                layout.left = std::min(layout.left, x);
                layout.top = std::min(layout.top, y);
                layout.right = std::max(layout.right, x);
                layout.bottom = std::max(layout.bottom, y);
            } else if (p[0] + p[1] + p[2] > 24) {
                ++layout.lit_elsewhere;
            }
        }
    }
    return layout;
}

TEST(MutterScreenCast, FramesShowTheDesktopAsItIs) {
    auto cast = MutterScreenCast::record_monitor();
    ASSERT_TRUE(cast) << cast.error();
    auto stream = ScreenCastStream::connect_fd(pipewire_connection(), (*cast)->node_id());
    ASSERT_TRUE(stream) << stream.error();

    // mutter maps a window with a short animation: the picture settles after a few frames.
    RgbaImage frame;
    Layout layout;
    for (int attempt = 0; attempt < 40 && !layout.window_whole(); ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(250ms);
        auto taken = (*stream)->latest_frame(frame, 10s);
        ASSERT_TRUE(taken) << taken.error();
        ASSERT_EQ(frame.width, SCREEN_WIDTH);
        ASSERT_EQ(frame.height, SCREEN_HEIGHT);
        ASSERT_EQ(frame.pixels.size(), std::size_t{SCREEN_WIDTH} * SCREEN_HEIGHT * 4);
        layout = layout_of(frame);
    }
    EXPECT_TRUE(layout.window_whole())
        << layout.window_pixels << " pixels of the window's colour, from (" << layout.left << ", "
        << layout.top << ") to (" << layout.right << ", " << layout.bottom << ")";
    EXPECT_TRUE(layout.opaque);
    EXPECT_GT(layout.lit_elsewhere, std::size_t{SCREEN_WIDTH} * SCREEN_HEIGHT / 2)
        << "the desktop around the window is black";
    // What was agreed: plain memory, at the rate asked for.
    const std::string agreed = (*stream)->description();
    EXPECT_NE(agreed.find("640x480 in memory buffers"), std::string::npos) << agreed;
    EXPECT_NE(agreed.find("at most 1 frame/s"), std::string::npos) << agreed;
}

TEST(MutterScreenCast, EndsWhenTheDesktopStopsSharing) {
    auto cast = MutterScreenCast::record_monitor();
    ASSERT_TRUE(cast) << cast.error();
    auto stream = ScreenCastStream::connect_default((*cast)->node_id());
    ASSERT_TRUE(stream) << stream.error();
    RgbaImage frame;
    auto taken = (*stream)->latest_frame(frame, 10s);
    ASSERT_TRUE(taken) << taken.error();

    ASSERT_TRUE((*cast)->stop());
    // The frame kept from before is no picture of the screen now: once PipeWire tells of the
    // stream's end, every call says so.
    for (int attempt = 0; attempt < 200 && taken; ++attempt) {
        std::this_thread::sleep_for(50ms);
        taken = (*stream)->latest_frame(frame, 10s);
    }
    ASSERT_FALSE(taken) << "the stream still gives frames after the session stopped";
    EXPECT_EQ(taken.error().rfind(ENDED, 0), 0u) << taken.error();
    EXPECT_FALSE((*stream)->latest_frame(frame, 10s));
}

TEST(ScreenCastStream, RefusesStreamsItCannotReach) {
    auto missing = ScreenCastStream::connect_default(4'000'000);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("PipeWire node 4000000) does not exist"), std::string::npos)
        << missing.error();

    // A remote whose far end is gone, as from a portal whose PipeWire has just died.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    close(ends[1]);
    auto dead = ScreenCastStream::connect_fd(ends[0], 1);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().rfind("cannot reach PipeWire", 0), 0u) << dead.error();
}

TEST(DmaBufFrames, LinearFramesAreReadWithTheirStrideAndCrop) {
    DmaBufPicture picture;
    picture.stride = picture.width * 4 + 64;
    picture.crop = DmaBufPicture::Crop{5, 3, 40, 30};
    auto source = DmaBufProducer::start(picture);
    ASSERT_TRUE(source) << source.error();
    auto stream = ScreenCastStream::connect_default((*source)->node_id());
    ASSERT_TRUE(stream) << stream.error();

    RgbaImage frame;
    auto taken = (*stream)->latest_frame(frame, 10s);
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ(frame.width, 40u);
    ASSERT_EQ(frame.height, 30u);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const std::uint8_t* p = pixel(frame, x, y);
            wrong += p[0] != picture_red(x + 5, y + 3) || p[1] != picture_green(x + 5, y + 3) ||
                     p[2] != picture_blue(x + 5, y + 3) || p[3] != 0xFF;
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_NE((*stream)->description().find("64x48 in linear DMA-BUFs"), std::string::npos)
        << (*stream)->description();
}

TEST(DmaBufFrames, OtherLayoutsAndSilenceAreToldApart) {
    // A GPU's tiled layout cannot be read as rows of pixels: said before anything is linked.
    DmaBufPicture tiled;
    tiled.modifier = 0x0100000000000002;  // Intel's Y tiling
    auto tiled_source = DmaBufProducer::start(tiled);
    ASSERT_TRUE(tiled_source) << tiled_source.error();
    auto tiled_stream = ScreenCastStream::connect_default((*tiled_source)->node_id());
    ASSERT_FALSE(tiled_stream);
    EXPECT_EQ(tiled_stream.error().rfind("the compositor offers only DMA-BUF frames in a GPU "
                                         "memory layout (modifier 0x100000000000002)",
                                         0),
              0u)
        << tiled_stream.error();

    // A readable stream whose compositor has sent nothing yet.
    DmaBufPicture silent;
    silent.send = false;
    auto silent_source = DmaBufProducer::start(silent);
    ASSERT_TRUE(silent_source) << silent_source.error();
    auto silent_stream = ScreenCastStream::connect_default((*silent_source)->node_id());
    ASSERT_TRUE(silent_stream) << silent_stream.error();
    // Linked and agreed first, so what follows is the source's silence alone.
    for (int attempt = 0;
         attempt < 200 && (*silent_stream)->description() == "no format agreed yet"; ++attempt)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE((*silent_stream)->description(), "no format agreed yet");
    RgbaImage frame;
    auto taken = (*silent_stream)->latest_frame(frame, 200ms);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "no frame arrived within 0.2 s");
}

// A match's screenshots on a desktop that shares its screen: the portal (a stand-in, handing
// over mutter's stream and a connection to its PipeWire daemon as GNOME's portal does) is asked
// once at the match's start, each screenshot is a frame of the shared screen, and the end of
// the match ends the sharing. On GNOME the portal's Screenshot is never used, so every picture
// here came through the stream.
TEST(PortalScreenCast, AMatchsScreenshotsAreFramesOfTheSharedScreen) {
    auto cast = MutterScreenCast::record_monitor();
    ASSERT_TRUE(cast) << cast.error();
    auto portal = xtest::Child::start({QUORVANE_FAKE_PORTAL, "--screencast", "grant", "--node",
                                       std::to_string((*cast)->node_id()), "refuse"},
                                      std::nullopt, true);
    ASSERT_EQ(portal->read_line(10'000), "ready");
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    xtest::TempDir data, shots;

    auto session = platform::CaptureSession::begin(data.path());
    ScreenshotResult shot;
    Layout layout;
    for (int attempt = 0; attempt < 60 && !layout.window_whole(); ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(250ms);
        shot = capture_screenshot(shots.path());
        if (!shot.success)
            continue;
        RgbaImage picture;
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, shot.file_path->c_str()));
        image.format = PNG_FORMAT_RGBA;
        picture.width = image.width;
        picture.height = image.height;
        picture.pixels.resize(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr));
        ASSERT_EQ(picture.width, SCREEN_WIDTH);
        ASSERT_EQ(picture.height, SCREEN_HEIGHT);
        layout = layout_of(picture);
    }
    unsetenv("XDG_CURRENT_DESKTOP");
    ASSERT_TRUE(shot.success) << shot.error.value_or("");
    EXPECT_TRUE(layout.window_whole()) << layout.window_pixels << " pixels of the window's colour";
    EXPECT_GT(layout.lit_elsewhere, std::size_t{SCREEN_WIDTH} * SCREEN_HEIGHT / 2);
    EXPECT_EQ(session->describe().rfind("screen sharing: BGRx 640x480 in memory buffers", 0), 0u)
        << session->describe();

    session.reset();
    std::vector<std::string> calls;
    for (std::string line; !(line = portal->read_line(500)).empty();)
        calls.push_back(line);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "close-session"), calls.end())
        << "the sharing ends with the match";
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& call) { return call.rfind("screenshot", 0) == 0; }),
        0);
}

}  // namespace
}  // namespace quorvane
