#include "support/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>

#include "support/base64.hpp"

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

// A multiple of three, so only the file's last stretch of Base64 can carry padding.
constexpr std::size_t BASE64_BUFFER_BYTES = std::size_t{3} << 20;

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
    file->buffer_ = std::make_unique<char[]>(BASE64_BUFFER_BYTES);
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
            static_cast<std::size_t>(std::min<std::uint64_t>(count, BASE64_BUFFER_BYTES));
        auto got = read_some(file_, buffer_.get(), want);
        if (!got) {
            out.resize(start);
            return fail(std::move(got.error()));
        }
        if (*got < want) {
            out.resize(start);
            return fail("the file ended sooner than its size said");
        }
        base64_encode_into({buffer_.get(), *got}, out.data() + at);
        at += base64_length(*got);
        count -= *got;
    }
    return {};
}

Expected<std::string> Base64File::text(std::string_view prefix, std::string_view suffix) {
    // Sized from the open file, so the text is written once into a buffer that never moves.
    std::string text;
    text.reserve(prefix.size() + text_length() + suffix.size());
    text.append(prefix);
    if (auto read = append_base64(0, size_, text); !read)
        return fail(std::move(read.error()));
    text.append(suffix);
    return text;
}

}  // namespace quorvane
