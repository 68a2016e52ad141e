#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "support/expected.hpp"

namespace quorvane {

// The whole file, or the system's error text.
Expected<std::string> read_file(const std::filesystem::path& path);

// The size of the file, or the system's error text.
Expected<std::uint64_t> file_size_of(const std::filesystem::path& path);

// A file answered as its Base64 text without that text ever being held whole: the text of any
// stretch of the file is made when it is asked for, from the file held open since the start.
// The archive's read-back runs to hundreds of MB, and a reader that takes it piece by piece
// then needs only a piece's worth of memory, and can start before the last byte is encoded.
class Base64File {
  public:
    // Opens `path` and takes its size; the system's error text when it cannot. What is read
    // later is this file as it was opened: a file renamed onto the path meanwhile is not seen.
    static Expected<std::unique_ptr<Base64File>> open(const std::filesystem::path& path);

    Base64File(const Base64File&) = delete;
    Base64File& operator=(const Base64File&) = delete;

    std::uint64_t size() const { return size_; }
    // Characters of the whole Base64 text.
    std::uint64_t text_length() const;

    // Appends the Base64 text of the file's bytes [first, first + count) to `out`: characters
    // [first / 3 * 4, ...) of the whole text. `first` is a multiple of 3; only a stretch that
    // ends with the file carries padding. Fails with the system's error text, or when the file
    // ends sooner than its size said.
    Expected<void> append_base64(std::uint64_t first, std::uint64_t count, std::string& out);

    // The whole Base64 text between `prefix` and `suffix`, made in one pass into the one buffer
    // it is answered in: the file is read a piece at a time and never held whole.
    Expected<std::string> text(std::string_view prefix, std::string_view suffix);

  private:
    Base64File() = default;

    std::filebuf file_;
    std::uint64_t size_ = 0;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace quorvane
