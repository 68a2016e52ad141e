#include "support/base64_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "support/base64.hpp"

namespace quorvane {
namespace {

// A multiple of three, so only the file's last stretch can carry padding.
constexpr std::size_t BUFFER_BYTES = std::size_t{3} << 20;

std::string system_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

Expected<std::unique_ptr<Base64File>> Base64File::open(const std::filesystem::path& path) {
    // A folder opens as a stream on some systems and only fails when read.
    std::error_code status_error;
    if (std::filesystem::is_directory(path, status_error))
        return fail(system_error_text(EISDIR));
    std::unique_ptr<Base64File> file(new Base64File());
    // A file buffer opens the path in the system's own units (wide on Windows).
    errno = 0;
    if (!file->file_.open(path, std::ios::in | std::ios::binary))
        return fail(system_error_text(errno ? errno : ENOENT));
    const auto end = file->file_.pubseekoff(0, std::ios::end, std::ios::in);
    if (end < 0)
        return fail(system_error_text(errno ? errno : EIO));
    file->size_ = static_cast<std::uint64_t>(end);
    file->buffer_ = std::make_unique<char[]>(BUFFER_BYTES);
    return file;
}

std::uint64_t Base64File::text_length() const {
    return base64_length(size_);
}

Expected<void> Base64File::append_base64(std::uint64_t first, std::uint64_t count,
                                         std::string& out) {
    if (first % 3 != 0 || first > size_ || count > size_ - first)
        return fail("the stretch asked for is not in the file");
    errno = 0;
    if (file_.pubseekpos(static_cast<std::streamoff>(first), std::ios::in) < 0)
        return fail(system_error_text(errno ? errno : EIO));
    // On a failure `out` is left as it came.
    const std::size_t start = out.size();
    std::size_t at = start;
    out.resize(start + base64_length(count));
    while (count > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, BUFFER_BYTES));
        std::size_t got = 0;
        errno = 0;
        try {
            got = static_cast<std::size_t>(
                file_.sgetn(buffer_.get(), static_cast<std::streamsize>(want)));
        } catch (const std::exception&) {
            // The library reports a failed read (a device gone) by throwing.
            out.resize(start);
            return fail(system_error_text(errno ? errno : EIO));
        }
        if (got < want) {
            out.resize(start);
            return fail(errno ? system_error_text(errno)
                              : "the file ended sooner than its size said");
        }
        base64_encode_into({buffer_.get(), got}, out.data() + at);
        at += base64_length(got);
        count -= got;
    }
    return {};
}

}  // namespace quorvane
