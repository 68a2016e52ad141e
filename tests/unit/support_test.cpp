/*
 * Checks the helpers for timestamps, UTF-8 and UTF-16 text, paths and URL origins against fixed
 * inputs and results. Most tests walk a table of cases, and no test shares state with another, so
 * they can run in any order. Ill-formed text is the common thread: the lossy conversions must
 * agree on how many U+FFFD a broken sequence becomes, whichever encoding they start from. Expected
 * bytes are mostly written as hex escapes, so they don't hang on the encoding of the source.
 */
#include <gtest/gtest.h>

#include "support/text.hpp"
#include "support/timestamp.hpp"
#include "support/url.hpp"

namespace quorvane {
namespace {

using namespace std::chrono;

// The fraction comes in groups of three digits: none, 3, 6 or 9. So 1ms keeps its leading zeros as
// .001, and 589793200ns needs all nine digits because it is no whole number of microseconds.
TEST(Timestamp, FractionHasTheFewestExactDigits) {
    const UtcNanos base = sys_days{2025y / March / 14} + 9h + 26min + 53s;
    const struct {
        nanoseconds sub;
        const char* text;
    } cases[] = {
        {0ns, "2025-03-14T09:26:53+00:00"},
        {589ms, "2025-03-14T09:26:53.589+00:00"},
        {1ms, "2025-03-14T09:26:53.001+00:00"},
        {589793us, "2025-03-14T09:26:53.589793+00:00"},
        {589793200ns, "2025-03-14T09:26:53.589793200+00:00"},  // 100-ns ticks
        {1ns, "2025-03-14T09:26:53.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_utc(base + c.sub), c.text);
    }
}

TEST(Timestamp, DateEdgesAndNow) {
    EXPECT_EQ(rfc3339_utc(UtcNanos{}), "1970-01-01T00:00:00+00:00");
    // The last millisecond of a leap day: rounding up to the second would carry the result into
    // March.
    EXPECT_EQ(rfc3339_utc(sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms),
              "2024-02-29T23:59:59.999+00:00");
    const auto now = rfc3339_utc_now();
    EXPECT_TRUE(now.ends_with("+00:00")) << now;
    // The date takes the indexes 0 to 9, as in 2025-03-14, so the separator stands at 10.
    EXPECT_EQ(now[10], 'T');
}

// Lossy text gets one U+FFFD (EF BF BD) for each piece that cannot be continued. C0 can start
// nothing and AF cannot stand alone, so they give two, while E2 82 is a good start cut short and
// gives one. F4 90 would pass U+10FFFF, so its four bytes give four.
TEST(Utf8, ValidityAndLossyReplacement) {
    // The literal is split after \xFF because a hex escape would take the following b as another
    // digit. The text with a NUL carries its length, 6, or it would end at the NUL.
    const struct {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"cs2.exe", true, "cs2.exe"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xF0\x9F\x8E\xAE", true, "\xF0\x9F\x8E\xAE"},
        {"a\xFF"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // cut short: one U+FFFD
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    }
    // Made through path_from_utf8: the library's own narrow conversion reads the ANSI code
    // page on Windows.
    EXPECT_EQ(path_text(path_from_utf8("/data/m\xFF/x")), "/data/m\xEF\xBF\xBD/x");
}

// Windows hands text out as UTF-16 and wants it back so.
TEST(Utf16, UnpairedSurrogatesAreReplacedOrKeptApart) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        std::u16string in;
        std::string lossy;
        std::string wtf8;
    } cases[] = {
        {u"cs2.exe", "cs2.exe", "cs2.exe"},
        {u"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {u"\U0001F3AE", "\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},
        {{u'a', 0xD800, u'b'},
         "a" + replacement + "b",
         "a\xED\xA0\x80"
         "b"},
        {{0xDC00, 0xD800}, replacement + replacement, "\xED\xB0\x80\xED\xA0\x80"},
        {{u'x', 0xD83C}, "x" + replacement, "x\xED\xA0\xBC"},  // a pair cut at the end
        {std::u16string(u"nul\0in", 6), std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8_from_utf16(c.in), c.lossy) << c.lossy;
        EXPECT_EQ(wtf8_from_utf16(c.in), c.wtf8) << c.lossy;
        // What is not Unicode stays recognisable as such.
        EXPECT_EQ(is_valid_utf8(c.wtf8), c.wtf8 == c.lossy) << c.lossy;
    }
}

// Going from UTF-8 to UTF-16 replaces ill-formed bytes by the same count as lossy_utf8: the three
// bytes of an encoded surrogate give three U+FFFD, the cut E2 82 only one.
TEST(Utf16, FromUtf8ReplacesEachIllFormedSequence) {
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"caf\xC3\xA9", u"caf\u00e9"},
        {"\xF0\x9F\x8E\xAE!", u"\U0001F3AE!"},
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not UTF-8
        {"\xE2\x82", u"\uFFFD"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf16_from_utf8(c.in), c.out) << c.in;
        // The way back through UTF-16 must give what lossy_utf8 gives directly, which holds the
        // two conversions to the same rule.
        EXPECT_EQ(lossy_utf8_from_utf16(c.out), lossy_utf8(c.in)) << c.in;
    }
}

// Text cut as Windows cuts it into a buffer of UTF-16 units: a character outside the BMP takes
// two units and is never split, its lone first half showing as U+FFFD.
TEST(Utf16, FirstUnitsNeverSplitASurrogatePair) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two units
    const std::string replacement = "\xEF\xBF\xBD";
    // In bytes the characters take 2, 3, 4 and 1, so substr(0, 5) ends before the emoji and
    // substr(0, 9) right after it.
    const std::string mixed = "\xC3\xA9\xE2\x82\xAC" + emoji + "z";  // one, one, two, one unit
    const struct {
        std::string in;
        std::size_t units;
        std::string out;
    } cases[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 3, "abc"},
        {"abc", 0, ""},
        {"", 5, ""},
        {mixed, 5, mixed},
        {mixed, 4, mixed.substr(0, 9)},                // the pair just fits
        {mixed, 3, mixed.substr(0, 5) + replacement},  // room for half of it
        {mixed, 2, mixed.substr(0, 5)},
        {mixed, 1, "\xC3\xA9"},
        {emoji + emoji, 3, emoji + replacement},
        {emoji, 1, replacement},
    };
    for (const auto& c : cases) {
        const auto cut = first_utf16_units(c.in, c.units);
        EXPECT_EQ(cut, c.out) << c.in << " in " << c.units << " units";
        EXPECT_TRUE(is_valid_utf8(cut)) << c.in << " in " << c.units << " units";
        // Counts the result in UTF-16 units again. The U+FFFD takes the one unit that the half
        // character had, so the limit still holds.
        EXPECT_LE(lossy_utf16_from_utf8(cut).size(), c.units) << c.in;
    }
}

// Whatever the system's path units, text made into a path reads back as the same text.
TEST(PathText, PathsMadeFromUtf8ReadBackTheSame) {
    for (const std::string name :
         {"m-1", "caf\xC3\xA9", "\xF0\x9F\x8E\xAE", "01-02-2026-(Zo\xC3\xAB)-120000.zip"}) {
        EXPECT_EQ(path_text(path_from_utf8(name)), name);
        const auto joined = std::filesystem::path("base") / path_from_utf8(name);
        EXPECT_EQ(path_text(joined.filename()), name);
    }
    // The exception to the round trip: a byte that is not UTF-8 is replaced, so this name does not
    // come back as it was.
    EXPECT_EQ(path_text(path_from_utf8("a\xFF")), "a\xEF\xBF\xBD");
}

// Length counts too: a text is not equal to its own prefix, whichever side is the longer one.
TEST(AsciiIequals, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(ascii_iequals("cs2.exe", "CS2.EXE"));
    EXPECT_TRUE(ascii_iequals("VALORANT.exe", "valorant.EXE"));
    EXPECT_FALSE(ascii_iequals("cs2.exe", "cs2.exe.old"));
    EXPECT_FALSE(ascii_iequals("cs2.exe", "cs2"));
    EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 vs 0x60 differ by 32 but are not letters
}

// Scheme, host and port must all match. Letter case in scheme and host does not matter, a port of
// 443 equals no port for https, and path, query and fragment are ignored. The host is compared
// whole, so neither a longer name nor a subdomain passes, and text before an @ is not the host.
TEST(Origin, ParsedAndCompared) {
    const auto site = parse_origin("https://play.quorvane.gg");
    ASSERT_TRUE(site);
    const struct {
        const char* url;
        bool same_as_site;
    } cases[] = {
        {"https://play.quorvane.gg", true},
        {"https://PLAY.Quorvane.GG:443/path?x#y", true},
        {"HTTPS://play.quorvane.gg/", true},
        {"http://play.quorvane.gg", false},
        {"https://play.quorvane.gg:8443", false},
        {"https://play.quorvane.gg.evil.example", false},
        {"https://play.quorvane.ggx", false},
        {"https://evil.play.quorvane.gg", false},
        {"https://play.quorvane.gg@evil.example", false},
    };
    for (const auto& c : cases) {
        const auto origin = parse_origin(c.url);
        // A URL that does not parse counts as a different origin here, so a false case does not
        // tell which of the two happened.
        EXPECT_EQ(origin && *origin == *site, c.same_as_site) << c.url;
    }

    // Among these are a missing host, an empty label, ports outside 0 to 65535, an unclosed
    // bracket and a scheme that starts with a digit.
    for (const char* bad : {"null", "", "https://", "https://:443", "https://a..b", "x:y",
                            "https://host:65536", "https://host:-1", "https://[::1", "1http://a"}) {
        EXPECT_FALSE(parse_origin(bad)) << bad;
    }
    const auto v6 = parse_origin("http://[::1]:47801/x");
    ASSERT_TRUE(v6);
    // The brackets stay part of an IPv6 host.
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->port, 47801);
    // No port is given and the scheme is a custom one, so the port reads as 0.
    EXPECT_EQ(parse_origin("quorvane://localhost/index.html")->port, 0);
}

}  // namespace
}  // namespace quorvane
