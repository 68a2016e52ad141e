#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/base64_file.hpp"
#include "support/expected.hpp"

namespace quorvane {

// The whole file, or the system's error text.
Expected<std::string> read_file(const std::filesystem::path& path);

// The size of the file, or the system's error text.
Expected<std::uint64_t> file_size_of(const std::filesystem::path& path);

// The open file's bytes, from its first, as standard Base64 between `prefix` and `suffix`, made
// in one pass into the one buffer it is answered in: the file is read a piece at a time and
// never held whole.
Expected<std::string> read_file_base64(Base64File& file, std::string_view prefix,
                                       std::string_view suffix);

}  // namespace quorvane
