// The tray's data: the built-in image decodes to 32x32 RGBA, and menu accelerators parse.
#include <gtest/gtest.h>

#include "icons/tray_icon.hpp"
#include "shell/tray.hpp"

namespace quorvane::shell {
namespace {

TEST(TrayIcon, TheBuiltInPngDecodesTo32x32Rgba) {
    auto image = decode_png(icons::TRAY_ICON_PNG);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->height, 32);
    // 4096 bytes, four for each pixel. This is an ASSERT because the checks below index into the
    // buffer.
    ASSERT_EQ(image->rgba.size(), 32u * 32u * 4u);
    // A logo, not a blank: transparent corners and an opaque middle.
    EXPECT_EQ(image->rgba[3], 0);
    // Row 16, column 16, fourth byte: (16 * 32 + 16) * 4 + 3 = 2115, the alpha of that pixel.
    EXPECT_EQ(image->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(TrayIcon, BrokenDataIsAnError) {
    // The first half of the real image, so the data begins properly and then breaks off. The loop
    // below also tries text and no bytes at all.
    const std::vector<std::uint8_t> truncated(icons::TRAY_ICON_PNG,
                                              icons::TRAY_ICON_PNG + icons::TRAY_ICON_PNG_SIZE / 2);
    const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    for (const auto& data : {truncated, garbage, std::vector<std::uint8_t>{}}) {
        EXPECT_FALSE(decode_png(data)) << data.size() << " bytes";
    }
}

// A plus is both the separator and a possible key: in "Ctrl++" the first one separates and the
// second is the key. CmdOrCtrl sets `ctrl`, and a key needs no modifier.
TEST(Accelerator, MenuNotation) {
    struct Case {
        const char* text;
        bool ctrl, shift, alt, super;
        const char* key;
    };
    const Case cases[] = {
        {"CmdOrCtrl+Shift+S", true, true, false, false, "S"},
        {"CmdOrCtrl+Q", true, false, false, false, "Q"},
        {"Alt+F4", false, false, true, false, "F4"},
        {"Super+Shift+Space", false, true, false, true, "Space"},
        {"Ctrl++", true, false, false, false, "+"},
        {"Q", false, false, false, false, "Q"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(
            (std::tuple{parsed->ctrl, parsed->shift, parsed->alt, parsed->super, parsed->key}),
            (std::tuple{c.ctrl, c.shift, c.alt, c.super, std::string(c.key)}))
            << c.text;
    }
    // "Ctrl+" ends without a key, and an unknown modifier such as Hyper is refused instead of
    // being skipped.
    for (const char* invalid : {"", "Ctrl+", "Hyper+S", "Ctrl++S+"}) {
        EXPECT_FALSE(parse_accelerator(invalid)) << invalid;
    }
}

}  // namespace
}  // namespace quorvane::shell
