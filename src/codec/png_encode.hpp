// PNG writing for screenshots: our own small container writer, so the image can be cut into
// pieces of rows compressed on all cores that still join into the one zlib stream PNG wants
// (the way parallel gzip tools join theirs).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "support/expected.hpp"

namespace quorvane {

// Values below 5 are the filter type bytes of the PNG format.
enum class PngFilter {
    none = 0,
    sub = 1,
    up = 2,
    paeth = 4,
    sub_or_up = 255,  // per row, whichever of sub and up leaves the smaller differences
};

enum class PngCompressor {
    // Ours: runs of the previous byte and literals, Huffman-coded per block (what zlib's
    // Z_RLE strategy finds, written several times faster).
    runs,
    zlib_runs,  // zlib at `level` with the Z_RLE strategy
    zlib,       // zlib at `level` with its default strategy
};

// Defaults chosen by measurement on game and desktop frames (bench/README.md).
struct PngSettings {
    PngCompressor compressor = PngCompressor::runs;
    PngFilter filter = PngFilter::sub_or_up;  // the rows' filter, or the per-row choice
    int level = 1;                            // zlib's level, 0 to 9, when zlib compresses
    unsigned threads = 0;                     // 0: one per core
};

// Keeps its buffers and compressors from one image to the next: fresh pages cost more than
// the compression of a frame. One image at a time; not shared between threads.
class PngEncoder {
  public:
    PngEncoder();
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // The complete PNG file (colour type RGBA, 8 bits per channel) of `width` x `height`
    // pixels given as rows of width * 4 bytes, top row first. The answer points into the
    // encoder and stays valid until its next use.
    Expected<std::span<const std::uint8_t>> encode(const std::uint8_t* rgba, std::uint32_t width,
                                                   std::uint32_t height,
                                                   const PngSettings& settings = {});

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvane
