#pragma once

#include <filesystem>
#include <string>

#include "support/expected.hpp"

namespace quorvane {

// The whole file, or the system's error text.
Expected<std::string> read_file(const std::filesystem::path& path);

}  // namespace quorvane
