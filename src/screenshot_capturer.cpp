#include "screenshot_capturer.hpp"

#include <cstdio>
#include <span>

#include "codec/png_encode.hpp"
#include "platform/durable_file.hpp"
#include "support/reusable.hpp"
#include "support/text.hpp"

namespace quorvane {
namespace {

// The frame and the encoder's buffers, kept between captures: a 1080p frame's worth of
// fresh pages costs more than capturing it.
struct Scratch {
    platform::RgbaImage frame;
    PngEncoder encoder;
};

// Never destroyed, like the platform's connection it goes with.
Reusable<Scratch>& scratches() {
    static auto* kept = new Reusable<Scratch>();
    return *kept;
}

ScreenshotResult failure(std::string timestamp, std::string error) {
    ScreenshotResult result;
    result.error = std::move(error);
    result.timestamp = std::move(timestamp);
    return result;
}

// Creates or replaces `path` with `bytes`, through a temporary name: a capture that fails or
// is killed part-way never leaves a cut-off picture under a name the archive would pack.
Expected<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto file = platform::DurableFile::create(path);
    if (!file)
        return fail(std::move(file.error()));
    (*file)->sputn(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    return (*file)->commit();  // the failed write's text, if one failed
}

}  // namespace

std::string screenshot_file_name(UtcNanos time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{floor<milliseconds>(time - day)};
    char name[64];
    std::snprintf(name, sizeof name, "screenshot_%04d%02u%02u_%02d%02d%02d%03d.png",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return name;
}

ScreenshotResult capture_screenshot_using(const std::filesystem::path& dir,
                                          const ScreenSource& source) {
    std::string timestamp = rfc3339_utc(source.now());
    const std::string file_name = screenshot_file_name(source.now());

    auto monitors = source.list_monitors();
    if (!monitors)
        return failure(timestamp, "Failed to enumerate monitors: " + monitors.error());
    const platform::Monitor* primary = nullptr;
    for (const auto& monitor : *monitors) {
        if (monitor.primary) {
            primary = &monitor;
            break;
        }
    }
    if (!primary)
        return failure(timestamp, "No primary monitor found");

    std::unique_ptr<Scratch> scratch = scratches().take();
    if (!scratch)
        scratch = std::make_unique<Scratch>();
    auto result = [&]() -> ScreenshotResult {
        platform::RgbaImage& frame = scratch->frame;
        if (auto captured = source.capture(*primary, frame); !captured)
            return failure(timestamp, "Capture failed: " + captured.error());

        const std::filesystem::path path = dir / path_from_utf8(file_name);
        std::size_t needed = 0;
        if (__builtin_mul_overflow(std::size_t{frame.width}, std::size_t{frame.height}, &needed) ||
            __builtin_mul_overflow(needed, std::size_t{4}, &needed) || frame.pixels.size() < needed)
            return failure(timestamp, "Failed to create image buffer from raw data");

        auto png = scratch->encoder.encode(frame.pixels.data(), frame.width, frame.height);
        if (!png)
            return failure(timestamp, "Failed to save screenshot: " + png.error());
        if (auto written = write_file(path, *png); !written)
            return failure(timestamp, "Failed to save screenshot: " + written.error());

        ScreenshotResult success;
        success.success = true;
        success.file_path = path_text(path);
        success.timestamp = timestamp;
        return success;
    }();
    scratches().give_back(std::move(scratch));
    return result;
}

ScreenshotResult capture_screenshot(const std::filesystem::path& dir) {
    static const ScreenSource machine;
    return capture_screenshot_using(dir, machine);
}

}  // namespace quorvane
