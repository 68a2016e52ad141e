// Times whole screenshots as a match takes them, on whatever desktop DISPLAY / WAYLAND_DISPLAY
// name: from the request to the PNG file on disk, each printed in milliseconds. With
// --session, a match's capture session is begun first (screen sharing on a Wayland desktop).
//
//   quorvane_bench_shot [--count N] [--session DATA_DIR] OUT_DIR
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/screen_capture.hpp"
#include "screenshot_capturer.hpp"

int main(int argc, char** argv) {
    int count = 5;
    std::filesystem::path session_dir;
    std::filesystem::path out;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--session") == 0 && i + 1 < argc) {
            session_dir = argv[++i];
        } else {
            out = argv[i];
        }
    }
    if (out.empty() || count <= 0) {
        std::fprintf(stderr,
                     "usage: quorvane_bench_shot [--count N] [--session DATA_DIR] OUT_DIR\n");
        return 2;
    }
    std::filesystem::create_directories(out);
    std::unique_ptr<quorvane::platform::CaptureSession> session;
    if (!session_dir.empty()) {
        session = quorvane::platform::CaptureSession::begin(session_dir);
        // Sharing starts in the background; give it the moment a match's first 30 s would.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const auto shot = quorvane::capture_screenshot(out);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - started;
        if (shot.success) {
            std::printf("shot %.1f ms %s\n", took.count(), shot.file_path->c_str());
        } else {
            std::printf("failed %.1f ms %s\n", took.count(), shot.error->c_str());
            ++failed;
        }
        std::fflush(stdout);
    }
    return failed == 0 ? 0 : 1;
}
