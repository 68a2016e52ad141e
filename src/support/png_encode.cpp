#include "support/png_encode.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace quorvane {
namespace {

constexpr std::size_t CHANNELS = 4;
constexpr std::size_t WINDOW_BYTES = 32 * 1024;
// Pieces well beyond the core count balance uneven content (a detailed lower half, a plain
// sky); each costs a flush marker of a few bytes.
constexpr std::size_t PIECES_PER_THREAD = 4;
constexpr std::size_t MIN_PIECE_BYTES = 256 * 1024;
// Rows are filtered in batches that stay in the cache before deflate reads them.
constexpr std::size_t BATCH_BYTES = 128 * 1024;

// A byte buffer that grows but never shrinks and never zero-fills: its pages stay mapped
// from one image to the next.
struct Bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    void reserve(std::size_t bytes) {
        if (bytes <= capacity) return;
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
        if (size) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = bytes;
    }
    void append(const void* bytes, std::size_t length) {
        reserve(size + length);
        if (length) std::memcpy(data.get() + size, bytes, length);
        size += length;
    }
};

void put_u32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

void append_u32(Bytes& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    put_u32(bytes, value);
    out.append(bytes, 4);
}

void append_chunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t length) {
    append_u32(out, static_cast<std::uint32_t>(length));
    const std::size_t type_at = out.size;
    out.append(type, 4);
    out.append(data, length);
    append_u32(out, static_cast<std::uint32_t>(crc32(0, out.data.get() + type_at,
                                                      static_cast<uInt>(length + 4))));
}

std::uint8_t paeth(int left, int up, int up_left) {
    const int estimate = left + up - up_left;
    const int to_left = std::abs(estimate - left);
    const int to_up = std::abs(estimate - up);
    const int to_up_left = std::abs(estimate - up_left);
    if (to_left <= to_up && to_left <= to_up_left) return static_cast<std::uint8_t>(left);
    return static_cast<std::uint8_t>(to_up <= to_up_left ? up : up_left);
}

// One filtered row: the filter type byte, then width * 4 bytes. `above` is null on the top row.
void filter_row(PngFilter filter, const std::uint8_t* __restrict row,
                const std::uint8_t* __restrict above, std::size_t bytes,
                std::uint8_t* __restrict out) {
    *out++ = static_cast<std::uint8_t>(filter);
    switch (filter) {
        case PngFilter::none:
            std::memcpy(out, row, bytes);
            return;
        case PngFilter::sub:
            for (std::size_t i = 0; i < CHANNELS; ++i) out[i] = row[i];
            for (std::size_t i = CHANNELS; i < bytes; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - row[i - CHANNELS]);
            return;
        case PngFilter::up:
            if (!above) {
                std::memcpy(out, row, bytes);
                return;
            }
            for (std::size_t i = 0; i < bytes; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
            return;
        case PngFilter::paeth:
            for (std::size_t i = 0; i < bytes; ++i) {
                const int left = i >= CHANNELS ? row[i - CHANNELS] : 0;
                const int up = above ? above[i] : 0;
                const int up_left = above && i >= CHANNELS ? above[i - CHANNELS] : 0;
                out[i] = static_cast<std::uint8_t>(row[i] - paeth(left, up, up_left));
            }
            return;
    }
}

// A run of whole rows compressed on its own into a part of the one zlib stream.
struct Piece {
    std::uint32_t first_row = 0;
    std::uint32_t rows = 0;
    uLong adler = 1;           // of the piece's filtered bytes
    std::size_t filtered_bytes = 0;
    Bytes idat;  // the framed IDAT chunk holding the piece's deflate data
    std::string error;
};

// A thread's compressor and row buffer, kept across images.
struct Worker {
    z_stream stream{};
    bool ready = false;
    int level = -1;
    bool run_length_only = false;
    Bytes batch;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (ready) deflateEnd(&stream);
    }

    std::string prepare(const PngSettings& settings) {
        if (ready && level == settings.level && run_length_only == settings.run_length_only)
            return {};
        if (ready) deflateEnd(&stream);
        stream = z_stream{};
        // Raw deflate: the zlib header and checksum are written once for the whole image.
        const int status = deflateInit2(&stream, settings.level, Z_DEFLATED, -15, 8,
                                        settings.run_length_only ? Z_RLE : Z_DEFAULT_STRATEGY);
        ready = status == Z_OK;
        if (!ready) return std::string("zlib: ") + (stream.msg ? stream.msg : zError(status));
        level = settings.level;
        run_length_only = settings.run_length_only;
        return {};
    }

    void compress(Piece& piece, bool first, bool last, const std::uint8_t* rgba,
                  std::size_t row_bytes, const PngSettings& settings) {
        const std::size_t filtered_row = row_bytes + 1;
        piece.filtered_bytes = filtered_row * piece.rows;
        piece.adler = adler32(0, nullptr, 0);
        if (auto error = prepare(settings); !error.empty()) {
            piece.error = std::move(error);
            return;
        }
        deflateReset(&stream);

        const std::size_t rows_per_batch = std::max<std::size_t>(1, BATCH_BYTES / filtered_row);
        batch.reserve(rows_per_batch * filtered_row);
        auto row_at = [&](std::size_t y) { return rgba + y * row_bytes; };
        auto filter_rows = [&](std::size_t from, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t y = from + i;
                filter_row(settings.filter, row_at(y), y ? row_at(y - 1) : nullptr, row_bytes,
                           batch.data.get() + i * filtered_row);
            }
        };

        // Matches may reach back into the piece above, as in one unbroken stream; pointless
        // when only runs of the previous byte are sought.
        if (!first && !settings.run_length_only && settings.level > 0) {
            const std::size_t rows_back =
                std::min<std::size_t>({piece.first_row, rows_per_batch,
                                       (WINDOW_BYTES + filtered_row - 1) / filtered_row});
            filter_rows(piece.first_row - rows_back, rows_back);
            const std::size_t bytes = rows_back * filtered_row;
            const std::size_t keep = std::min(bytes, WINDOW_BYTES);
            deflateSetDictionary(&stream, batch.data.get() + bytes - keep,
                                 static_cast<uInt>(keep));
        }

        // Room for the worst case, so deflate never stops for output space.
        const std::size_t header = first ? 2 : 0;
        const std::size_t bound = deflateBound(&stream, piece.filtered_bytes) + 64;
        piece.idat.reserve(8 + header + bound + 4);
        std::uint8_t* data = piece.idat.data.get() + 8;
        if (first) {
            // CMF: deflate with a 32 KiB window; FLG: the level class, made a multiple of 31.
            const int level_class = settings.level <= 1 ? 0 : settings.level <= 5 ? 1
                                                            : settings.level == 6 ? 2
                                                                                  : 3;
            const unsigned cmf = 0x78;
            unsigned flg = static_cast<unsigned>(level_class) << 6;
            flg += 31 - (cmf * 256 + flg) % 31;
            data[0] = static_cast<std::uint8_t>(cmf);
            data[1] = static_cast<std::uint8_t>(flg);
        }
        stream.next_out = data + header;
        stream.avail_out = static_cast<uInt>(bound);

        for (std::size_t done = 0; done < piece.rows;) {
            const std::size_t count = std::min<std::size_t>(rows_per_batch, piece.rows - done);
            filter_rows(piece.first_row + done, count);
            const std::size_t bytes = count * filtered_row;
            piece.adler = adler32(piece.adler, batch.data.get(), static_cast<uInt>(bytes));
            done += count;
            stream.next_in = batch.data.get();
            stream.avail_in = static_cast<uInt>(bytes);
            // A piece that is not last ends on a byte boundary with a non-final block, so
            // the next piece's blocks can follow it directly.
            const int flush = done < piece.rows ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
            const int status = deflate(&stream, flush);
            const bool ok = flush == Z_FINISH ? status == Z_STREAM_END : status == Z_OK;
            if (!ok || stream.avail_in != 0) {
                piece.error = std::string("zlib: ") + (stream.msg ? stream.msg : zError(status));
                return;
            }
        }

        const std::size_t length = header + bound - stream.avail_out;
        std::uint8_t* chunk = piece.idat.data.get();
        put_u32(chunk, static_cast<std::uint32_t>(length));
        std::memcpy(chunk + 4, "IDAT", 4);
        put_u32(chunk + 8 + length,
                static_cast<std::uint32_t>(crc32(0, chunk + 4, static_cast<uInt>(length + 4))));
        piece.idat.size = 8 + length + 4;
    }
};

}  // namespace

struct PngEncoder::State {
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Piece> pieces;
    Bytes file;
};

PngEncoder::PngEncoder() : state_(std::make_unique<State>()) {}
PngEncoder::~PngEncoder() = default;

Expected<std::span<const std::uint8_t>> PngEncoder::encode(const std::uint8_t* rgba,
                                                           std::uint32_t width,
                                                           std::uint32_t height,
                                                           const PngSettings& settings) {
    constexpr std::uint32_t PNG_MAX = 0x7FFFFFFF;
    if (width == 0 || height == 0 || width > PNG_MAX || height > PNG_MAX)
        return fail("image size " + std::to_string(width) + "x" + std::to_string(height) +
                    " cannot be a PNG");
    if (settings.level < 0 || settings.level > 9)
        return fail("compression level " + std::to_string(settings.level) + " is not 0 to 9");
    const std::size_t row_bytes = std::size_t{width} * CHANNELS;
    const std::size_t total = (row_bytes + 1) * height;

    unsigned threads = settings.threads ? settings.threads : std::thread::hardware_concurrency();
    threads = std::max(1u, threads);
    const std::size_t wanted = std::clamp<std::size_t>(
        total / MIN_PIECE_BYTES, 1, std::size_t{threads} * PIECES_PER_THREAD);
    const std::size_t rows_per_piece = (height + wanted - 1) / wanted;
    const std::size_t count = (height + rows_per_piece - 1) / rows_per_piece;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));

    auto& pieces = state_->pieces;
    auto& workers = state_->workers;
    pieces.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i].first_row = static_cast<std::uint32_t>(i * rows_per_piece);
        pieces[i].rows = static_cast<std::uint32_t>(
            std::min<std::size_t>(rows_per_piece, height - i * rows_per_piece));
        pieces[i].error.clear();
    }
    while (workers.size() < threads) workers.push_back(std::make_unique<Worker>());

    std::atomic<std::size_t> next{0};
    auto work = [&](Worker& worker) {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            worker.compress(pieces[i], i == 0, i + 1 == count, rgba, row_bytes, settings);
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads);
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, std::ref(*workers[t]));
    } catch (const std::exception&) {
        // No thread to be had: the caller's thread does the rest.
    }
    work(*workers[0]);
    for (auto& helper : helpers) helper.join();

    for (const auto& piece : pieces) {
        if (!piece.error.empty()) return fail(piece.error);
    }
    uLong adler = pieces[0].adler;
    std::size_t idat_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) {
            adler = adler32_combine(adler, pieces[i].adler,
                                    static_cast<z_off_t>(pieces[i].filtered_bytes));
        }
        idat_bytes += pieces[i].idat.size;
    }

    Bytes& file = state_->file;
    file.size = 0;
    file.reserve(idat_bytes + 128);
    static constexpr std::uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    file.append(SIGNATURE, sizeof SIGNATURE);
    std::uint8_t header[13];
    put_u32(header, width);
    put_u32(header + 4, height);
    header[8] = 8;   // bits per channel
    header[9] = 6;   // colour type: RGBA
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering with the five basic filters
    header[12] = 0;  // not interlaced
    append_chunk(file, "IHDR", header, sizeof header);
    for (const auto& piece : pieces) file.append(piece.idat.data.get(), piece.idat.size);
    // The stream's checksum is known only once every piece is done: its own IDAT.
    std::uint8_t checksum[4];
    put_u32(checksum, static_cast<std::uint32_t>(adler));
    append_chunk(file, "IDAT", checksum, sizeof checksum);
    append_chunk(file, "IEND", nullptr, 0);
    return std::span<const std::uint8_t>(file.data.get(), file.size);
}

}  // namespace quorvane
