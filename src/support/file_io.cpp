#include "support/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>

#include "support/base64.hpp"
#include "support/base64_file.hpp"

namespace quorvane {
namespace {

std::string system_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Fills `buffer` from the file; fewer bytes than asked only at its end.
Expected<std::size_t> read_some(std::filebuf& file, char* buffer, std::size_t size) {
    errno = 0;
    try {
        return static_cast<std::size_t>(file.sgetn(buffer, static_cast<std::streamsize>(size)));
    } catch (const std::exception&) {
        // The library reports a failed read (a folder, a device gone) by throwing.
        return fail(system_error_text(errno ? errno : EIO));
    }
}

}  // namespace

Expected<std::string> read_file(const std::filesystem::path& path) {
    // A file buffer opens the path in the system's own units (wide on Windows); the C
    // library's fopen takes bytes only.
    errno = 0;
    std::filebuf file;
    if (!file.open(path, std::ios::in | std::ios::binary))
        return fail(system_error_text(errno ? errno : ENOENT));
    std::string data;
    char chunk[1 << 16];
    for (;;) {
        const auto n = read_some(file, chunk, sizeof chunk);
        if (!n)
            return fail(n.error());
        data.append(chunk, *n);
        if (*n < sizeof chunk)
            break;
    }
    return data;
}

Expected<std::uint64_t> file_size_of(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return fail(error.message() + " (os error " + std::to_string(error.value()) + ")");
    return static_cast<std::uint64_t>(size);
}

Expected<std::string> read_file_base64(Base64File& file, std::string_view prefix,
                                       std::string_view suffix) {
    // Sized from the open file, so the text is written once into a buffer that never moves.
    std::string text;
    text.reserve(prefix.size() + file.text_length() + suffix.size());
    text.append(prefix);
    if (auto read = file.append_base64(0, file.size(), text); !read)
        return fail(std::move(read.error()));
    text.append(suffix);
    return text;
}

}  // namespace quorvane
