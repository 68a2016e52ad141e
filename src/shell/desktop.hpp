// Handing things to the desktop: the default handler of an address, the file manager.
// Implemented by the backend (src/shell/gtk/desktop_gtk.cpp); callable from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "support/expected.hpp"

namespace quorvane::shell {

// Opens `uri` with the desktop's default handler for its scheme or file type.
Expected<void> open_with_default_handler(const std::string& uri);

// Opens a file with the desktop's default handler for its type.
Expected<void> open_path_with_default_handler(const std::filesystem::path& path);

// Shows `path` selected in the file manager, or at least its folder.
Expected<void> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace quorvane::shell
