// The monitor's services for tests that run a match on virtual time: the observers see nothing
// (or a fixed process table), the service says the match is still on, and archives are written
// by the real writer; a test replaces whichever entry it is about.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "audit_zip.hpp"
#include "match_monitor.hpp"
#include "screenshot_capturer.hpp"
#include "window_focus.hpp"

namespace quorvane::test_support {

// A process monitor whose table always lists `processes`.
inline std::function<ProcessMonitor()> fixed_process_table(
    std::vector<platform::ProcessEntry> processes = {}) {
    return [processes = std::move(processes)] {
        return ProcessMonitor(
            [processes] { return std::optional<std::vector<platform::ProcessEntry>>(processes); });
    };
}

inline MatchStatusResult match_in_progress(const std::string& id) {
    return MatchStatusResult{true, MatchInfo{id, "g", "in_progress", "5v5", "a", "b"},
                             std::nullopt};
}

inline std::shared_ptr<MonitorServices> quiet_services(Clock clock) {
    auto s = std::make_shared<MonitorServices>();
    s->clock = std::move(clock);
    s->new_process_monitor = fixed_process_table();
    s->check_foreground_window = [] { return ForegroundCheckResult{}; };
    s->capture_screenshot = [](const std::filesystem::path&) { return ScreenshotResult{}; };
    s->check_match_status = match_in_progress;
    s->generate_audit_zip =
        [](const std::string& match_id, const std::string& username,
           const std::filesystem::path& shots, const std::filesystem::path& audits,
           const std::vector<std::string>& process_log, const std::vector<std::string>& focus_log) {
            return generate_audit_zip(match_id, username, shots, audits, process_log, focus_log);
        };
    s->upload_audit_zip = [](const std::string&, const std::filesystem::path&, const std::string&,
                             const std::string&) -> Expected<void> { return {}; };
    return s;
}

}  // namespace quorvane::test_support
