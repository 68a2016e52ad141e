// The screenshot capture: the primary monitor, as a time-stamped PNG file in a given folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"
#include "support/expected.hpp"
#include "support/timestamp.hpp"

namespace quorvane {

struct ScreenshotResult {
    bool success = false;
    std::optional<std::string> file_path;  // on success: the folder joined with the file name
    std::optional<std::string> error;      // on failure: why
    std::string timestamp;                 // when the capture began
};

// What the capture uses of the machine: the screen and the clock. Tests replace parts to
// reach a fixed time or a faulty capture.
struct ScreenSource {
    std::function<Expected<std::vector<platform::Monitor>>()> list_monitors = [] {
        return platform::list_monitors();
    };
    std::function<Expected<void>(const platform::Monitor&, platform::RgbaImage&)> capture =
        [](const platform::Monitor& monitor, platform::RgbaImage& into) {
            return platform::capture_monitor(monitor, into);
        };
    std::function<UtcNanos()> now = [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    };
};

// The file name for a capture at `time`: "screenshot_" + "%Y%m%d_%H%M%S%3f" in UTC + ".png".
std::string screenshot_file_name(UtcNanos time);

// Writes the primary monitor into `dir` (an existing folder; it is not created here), through a
// temporary name renamed onto the final one once the file is whole and on the disk. Never fails
// as a call: a failure is described in the result.
ScreenshotResult capture_screenshot(const std::filesystem::path& dir);
ScreenshotResult capture_screenshot_using(const std::filesystem::path& dir,
                                          const ScreenSource& source);

}  // namespace quorvane
