// One tick of a match as the monitoring task runs it under the monitor lock: the process check
// and the focus check, and the same with a screenshot. Prints median and worst of 50.
// Needs an X display (DISPLAY); run it under the desktop you want to measure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "match_monitor.hpp"
#include "screenshot_capturer.hpp"
#include "window_focus.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Tick>
void measure(const char* name, Tick tick) {
    tick();  // the first call opens connections and buffers; the task pays that once per run
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        tick();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-40s median %8.2f ms   worst %8.2f ms   (50 ticks)\n", name, ms[ms.size() / 2],
                ms.back());
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "quorvane-tick-bench";
    fs::create_directories(dir);

    quorvane::ActiveMonitor active;
    measure("process + focus", [&] {
        active.process_log.push_back(quorvane::process_line(active.process_monitor.check_once()));
        active.focus_log.push_back(quorvane::focus_line(quorvane::check_foreground_window()));
    });
    measure("process + focus + screenshot", [&] {
        active.process_log.push_back(quorvane::process_line(active.process_monitor.check_once()));
        active.focus_log.push_back(quorvane::focus_line(quorvane::check_foreground_window()));
        const auto shot = quorvane::capture_screenshot(dir);
        if (shot.success) {
            active.process_log.push_back(quorvane::screenshot_line(shot));
            fs::remove(*shot.file_path);
        }
    });
    fs::remove_all(dir);
    return 0;
}
