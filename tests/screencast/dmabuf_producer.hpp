// A stand-in for a compositor on a GPU, which shares the screen in DMA-BUFs only: mutter on
// this machine (no GPU) offers shared memory, so the DMA-BUF road is reached with a PipeWire
// video source of the test's own whose buffers are memfds announced as DMA-BUFs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "support/expected.hpp"

namespace quorvane::screencast_test {

struct DmaBufPicture {
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::uint32_t stride = 64 * 4;
    std::uint64_t modifier = 0;  // the layout announced; 0 is linear
    bool send = true;            // one frame once the stream runs, or none ever
    struct Crop {
        std::int32_t x = 0, y = 0;
        std::uint32_t width = 0, height = 0;
    };
    std::optional<Crop> crop;
};

// The picture's bytes: pixel (x, y) is blue x * 3, green y * 5, red x + y, its fourth byte
// 0x77; the bytes past each row's end are 0xEE.
std::uint8_t picture_red(std::uint32_t x, std::uint32_t y);
std::uint8_t picture_green(std::uint32_t x, std::uint32_t y);
std::uint8_t picture_blue(std::uint32_t x, std::uint32_t y);

class DmaBufProducer {
  public:
    // Connects to the default PipeWire daemon and waits until the source's node is there.
    static Expected<std::unique_ptr<DmaBufProducer>> start(const DmaBufPicture& picture);
    ~DmaBufProducer();
    DmaBufProducer(const DmaBufProducer&) = delete;
    DmaBufProducer& operator=(const DmaBufProducer&) = delete;

    std::uint32_t node_id() const;

    struct State;

  private:
    explicit DmaBufProducer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::screencast_test
