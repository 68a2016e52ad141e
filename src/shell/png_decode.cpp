// PNG to 8-bit RGBA with libpng's simplified reader, which converts every colour type and
// depth and fails on truncated or corrupt data rather than handing back half a picture.
#include <png.h>

#include <memory>

#include "shell/tray.hpp"

namespace quorvane::shell {

Expected<Image> decode_png(std::span<const std::uint8_t> png) {
    if (png.empty()) {
        return fail("no image data");
    }
    png_image header{};
    header.version = PNG_IMAGE_VERSION;
    // Frees what libpng holds on every path; a no-op once finish_read has done it.
    std::unique_ptr<png_image, decltype(&png_image_free)> cleanup(&header, png_image_free);
    if (png_image_begin_read_from_memory(&header, png.data(), png.size()) == 0) {
        return fail(header.message);
    }
    header.format = PNG_FORMAT_RGBA;
    Image image;
    image.width = static_cast<int>(header.width);
    image.height = static_cast<int>(header.height);
    image.rgba.resize(PNG_IMAGE_SIZE(header));
    if (png_image_finish_read(&header, nullptr, image.rgba.data(), 0, nullptr) == 0) {
        return fail(header.message);
    }
    // A warning means the data was damaged and libpng made do: not good enough for us.
    if (PNG_IMAGE_FAILED(header) || header.warning_or_error != 0) {
        return fail(header.message[0] != '\0' ? header.message : "damaged image data");
    }
    return image;
}

}  // namespace quorvane::shell
