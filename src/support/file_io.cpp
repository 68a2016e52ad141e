#include "support/file_io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quorvane {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string system_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

Expected<std::string> read_file(const std::filesystem::path& path) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return fail(system_error_text(errno));
    std::string data;
    char chunk[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        data.append(chunk, n);
        if (n < sizeof chunk) {
            if (std::ferror(file.get()))
                return fail(system_error_text(errno ? errno : EIO));
            break;
        }
    }
    return data;
}

}  // namespace quorvane
