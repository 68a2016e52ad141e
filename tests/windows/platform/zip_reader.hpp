// A small reader of the archives the program writes, independent of the writer: the central
// directory's names in order, and each entry's bytes inflated with zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::wintest {

struct ZipEntry {
    std::string name;
    std::string data;
};

// Reads a little-endian number of `size` bytes, starting at the highest: 34 12 becomes 0x12, then
// 0x1234. The index is not checked, so callers make sure the bytes exist first.
inline std::uint32_t le(std::string_view bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The entries in central-directory order; nullopt when the bytes are not a readable archive.
inline std::optional<std::vector<ZipEntry>> read_zip(std::string_view zip) {
    // The end record is the last structure of an archive, hence the search from the back; its
    // fixed part is 22 bytes.
    const std::size_t eocd = zip.rfind(std::string_view("PK\x05\x06", 4));
    if (eocd == std::string_view::npos || eocd + 22 > zip.size())
        return std::nullopt;
    const std::uint32_t count = le(zip, eocd + 10, 2);
    std::size_t at = le(zip, eocd + 16, 4);
    std::vector<ZipEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The fixed part of a directory entry is 46 bytes, and the fields below all lie within it.
        if (at + 46 > zip.size() || zip.substr(at, 4) != std::string_view("PK\x01\x02", 4))
            return std::nullopt;
        const std::uint32_t method = le(zip, at + 10, 2);
        const std::uint32_t crc = le(zip, at + 16, 4);
        const std::uint32_t packed = le(zip, at + 20, 4);
        const std::uint32_t size = le(zip, at + 24, 4);
        const std::uint32_t name_length = le(zip, at + 28, 2);
        const std::uint32_t extra_length = le(zip, at + 30, 2);
        const std::uint32_t comment_length = le(zip, at + 32, 2);
        const std::uint32_t local = le(zip, at + 42, 4);
        ZipEntry entry{std::string(zip.substr(at + 46, name_length)), std::string(size, '\0')};
        // Moves on to the next directory entry; this one's fields have been read by now.
        at += 46 + name_length + extra_length + comment_length;

        if (local + 30 > zip.size())
            return std::nullopt;
        // The local header has name and extra lengths of its own, which may differ from the
        // directory's, so the start of the data is worked out from these.
        const std::size_t data_at = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
        if (data_at + packed > zip.size())
            return std::nullopt;
        if (method == 0) {
            entry.data = std::string(zip.substr(data_at, packed));
        } else if (method == 8) {
            z_stream stream{};
            // Negative window bits mean raw deflate: a zip entry carries no zlib header or
            // checksum.
            if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
                return std::nullopt;
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data_at));
            stream.avail_in = packed;
            stream.next_out = reinterpret_cast<Bytef*>(entry.data.data());
            stream.avail_out = size;
            const int status = inflate(&stream, Z_FINISH);
            inflateEnd(&stream);
            // The stream must end and fill the buffer exactly, so a wrong size in the directory is
            // refused in either direction.
            if (status != Z_STREAM_END || stream.avail_out != 0)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        // The checksum covers the unpacked bytes, so one check serves both methods.
        if (crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                  static_cast<uInt>(entry.data.size())) != crc)
            return std::nullopt;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace quorvane::wintest
