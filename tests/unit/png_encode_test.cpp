// The PNG encoder: every setting, size and piece split must give a file that libpng and a
// plain zlib inflate accept, holding exactly the pixels given.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>

#include "codec/png_encode.hpp"

namespace quorvane {
namespace {

std::vector<std::uint8_t> frame(std::uint32_t width, std::uint32_t height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
            const bool noisy = (x / 16 + y / 16) % 2;  // noise beside flat runs
            p[0] = noisy ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(x);
            p[1] = noisy ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(seed);
            p[3] = static_cast<std::uint8_t>(x % 3 ? 255 : random());
        }
    }
    return rgba;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Walks the chunks checking each CRC, and inflates the IDAT data as one zlib stream, which
// checks the stream's Adler-32 too. Answers the inflated size, or -1.
long inflated_size(std::span<const std::uint8_t> file, std::size_t expected) {
    std::vector<std::uint8_t> stream;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = be32(&file[at]);
        const std::uint8_t* type = &file[at + 4];
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, type, length + 4));
        if (crc != be32(&file[at + 8 + length]))
            return -1;
        if (std::memcmp(type, "IDAT", 4) == 0)
            stream.insert(stream.end(), type + 4, type + 4 + length);
        at += 12 + length;
    }
    if (at != file.size())
        return -1;
    std::vector<std::uint8_t> out(expected + 1);
    uLongf size = out.size();
    if (uncompress(out.data(), &size, stream.data(), stream.size()) != Z_OK)
        return -1;
    return static_cast<long>(size);
}

std::vector<std::uint8_t> decode(std::span<const std::uint8_t> file, std::uint32_t& width,
                                 std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        ADD_FAILURE() << image.message;
    width = image.width;
    height = image.height;
    return pixels;
}

TEST(PngEncode, EverySettingRoundTripsThroughLibpng) {
    struct Size {
        std::uint32_t width, height;
    };
    // Single pixel, odd sizes, rows of one byte's worth, and frames big enough for many pieces.
    const Size sizes[] = {{1, 1}, {3, 2}, {257, 131}, {1, 900}, {700, 400}};
    const PngFilter filters[] = {PngFilter::none, PngFilter::sub, PngFilter::up, PngFilter::paeth,
                                 PngFilter::sub_or_up};
    struct Coder {
        PngCompressor compressor;
        int level;
    };
    const Coder coders[] = {{PngCompressor::runs, 1},
                            {PngCompressor::zlib_runs, 1},
                            {PngCompressor::zlib, 0},
                            {PngCompressor::zlib, 1},
                            {PngCompressor::zlib, 6}};
    PngEncoder encoder;  // one encoder for all: reuse across sizes and settings is part of it
    for (const auto& size : sizes) {
        const auto pixels = frame(size.width, size.height, size.width ^ size.height);
        for (const auto filter : filters) {
            for (const auto& coder : coders) {
                for (const unsigned threads : {1u, 3u}) {
                    SCOPED_TRACE(::testing::Message()
                                 << size.width << "x" << size.height << " filter " << int(filter)
                                 << " compressor " << int(coder.compressor) << " level "
                                 << coder.level << " threads " << threads);
                    const PngSettings settings{coder.compressor, filter, coder.level, threads};
                    auto file = encoder.encode(pixels.data(), size.width, size.height, settings);
                    ASSERT_TRUE(file) << file.error();
                    const std::size_t filtered = (size.width * 4 + 1) * size.height;
                    EXPECT_EQ(inflated_size(*file, filtered), long(filtered));
                    std::uint32_t width = 0, height = 0;
                    EXPECT_EQ(decode(*file, width, height), pixels);
                    EXPECT_EQ(width, size.width);
                    EXPECT_EQ(height, size.height);
                }
            }
        }
    }
}

// Byte counts in Fibonacci proportion make the optimal code deeper than deflate's 15 bits, so
// the coder must shorten it and still give a complete code.
TEST(PngEncode, SkewedBytesGetLengthLimitedCodes) {
    // 24 byte values, the k-th F(k) times, never twice in a row (so no runs hide them).
    std::vector<std::uint32_t> left;
    for (std::uint32_t a = 1, b = 1; left.size() < 24; std::tie(a, b) = std::pair(b, a + b))
        left.push_back(a);
    std::vector<std::uint8_t> bytes;
    for (int last = -1;;) {
        int pick = -1;
        for (int k = 0; k < static_cast<int>(left.size()); ++k) {
            if (k != last && left[k] && (pick < 0 || left[k] > left[pick]))
                pick = k;
        }
        if (pick < 0)
            break;
        --left[pick];
        bytes.push_back(static_cast<std::uint8_t>(7 * pick + 1));
        last = pick;
    }
    const std::uint32_t width = 64;
    const std::uint32_t height = static_cast<std::uint32_t>(bytes.size() / (width * 4));
    bytes.resize(std::size_t{width} * height * 4);
    PngEncoder encoder;
    PngSettings settings;
    settings.filter = PngFilter::none;
    auto file = encoder.encode(bytes.data(), width, height, settings);
    ASSERT_TRUE(file) << file.error();
    EXPECT_LT(file->size(), bytes.size() * 3 / 4);  // coded, not stored
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(decode(*file, w, h), bytes);
}

TEST(PngEncode, ImpossibleInputIsRefusedWithAReason) {
    PngEncoder encoder;
    const std::uint8_t pixel[4] = {1, 2, 3, 4};
    auto empty = encoder.encode(pixel, 0, 1);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "image size 0x1 cannot be a PNG");
    PngSettings too_high;
    too_high.level = 10;
    auto level = encoder.encode(pixel, 1, 1, too_high);
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error(), "compression level 10 is not 0 to 9");
}

}  // namespace
}  // namespace quorvane
