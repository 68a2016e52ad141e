#include "support/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

namespace quorvane {
namespace {

std::string system_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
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
        errno = 0;
        std::streamsize n = 0;
        try {
            n = file.sgetn(chunk, sizeof chunk);
        } catch (const std::exception&) {
            // The library reports a failed read (a folder, a device gone) by throwing.
            return fail(system_error_text(errno ? errno : EIO));
        }
        data.append(chunk, static_cast<std::size_t>(n));
        if (n < static_cast<std::streamsize>(sizeof chunk))
            break;
    }
    return data;
}

}  // namespace quorvane
