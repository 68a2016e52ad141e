// Running a verified update package. Implemented by the backend: on Windows the package is an
// installer program (win32/installer_win32.cpp), under GTK it opens with the desktop's handler
// for its type (gtk/desktop_gtk.cpp).
#pragma once

#include <filesystem>
#include <string_view>

#include "support/expected.hpp"

namespace quorvane::shell {

// Starts `package` and returns without waiting for it. On Windows it runs as an installer with
// the switches of `install_mode`: "passive" (progress only, asks nothing), "quiet" (nothing
// shown) or "basicUi" (the installer's own pages); any other mode is an error. Elsewhere
// `install_mode` is not used.
Expected<void> run_update_package(const std::filesystem::path& package,
                                  std::string_view install_mode);

// Whether the program must end once a package has started, to let it be replaced: true on
// Windows, where the installer writes over the running program's files.
bool update_ends_program();

}  // namespace quorvane::shell
