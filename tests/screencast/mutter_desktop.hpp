// A real GNOME compositor for the screen-sharing tests: mutter, headless, with one virtual
// monitor, beside a PipeWire daemon and its session manager, all in a runtime folder of their
// own and on the private session bus the test runs on. Screen sharing is asked for through
// mutter's own ScreenCast interface, the one GNOME's desktop portal drives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/expected.hpp"
#include "x_server.hpp"

namespace quorvane::screencast_test {

class MutterDesktop {
  public:
    // Starts everything and waits until mutter offers its ScreenCast interface. Points this
    // process's XDG_RUNTIME_DIR at the desktop's, so PipeWire's default daemon is this one.
    static Expected<std::unique_ptr<MutterDesktop>> start(std::uint32_t width,
                                                          std::uint32_t height);
    ~MutterDesktop();
    MutterDesktop(const MutterDesktop&) = delete;
    MutterDesktop& operator=(const MutterDesktop&) = delete;

    // A native Wayland window of one colour (solid_window.cpp), undecorated, `width` by
    // `height`, wherever mutter places it; returns once its client has painted it.
    Expected<void> open_window(const std::string& rrggbb, int width, int height);

  private:
    MutterDesktop() = default;
    xtest::TempDir folder_;
    std::unique_ptr<xtest::Child> pipewire_;
    std::unique_ptr<xtest::Child> session_manager_;
    std::unique_ptr<xtest::Child> mutter_;
    std::unique_ptr<xtest::Child> window_;
};

// One ScreenCast session of mutter's, recording its primary monitor; stopped when it goes.
class MutterScreenCast {
  public:
    // Creates the session, records the monitor, starts it and waits for the stream's node.
    static Expected<std::unique_ptr<MutterScreenCast>> record_monitor();
    ~MutterScreenCast();
    MutterScreenCast(const MutterScreenCast&) = delete;
    MutterScreenCast& operator=(const MutterScreenCast&) = delete;

    std::uint32_t node_id() const { return node_id_; }
    // Ends the session, as the desktop does when the user stops sharing.
    Expected<void> stop();

  private:
    MutterScreenCast() = default;
    std::string session_;
    std::uint32_t node_id_ = 0;
    bool stopped_ = false;
};

}  // namespace quorvane::screencast_test
