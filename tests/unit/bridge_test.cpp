// The bridge's rules with no engine and no display: what both WebKitGTK and WebView2 apply to a
// page's call, to an answer and to an address.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/bridge/answer.hpp"
#include "shell/bridge/navigation.hpp"
#include "shell/bridge/request.hpp"
#include "support/json.hpp"

namespace quorvane::shell {
namespace {

// The four fields are origin, command name, JSON text and base64 text. Leaving the JSON text as
// nullopt makes read_call take its arguments from the base64 field.
CallMessage bytes_message(std::string base64) {
    return {"https://play.example", "check_processes", std::nullopt, std::move(base64)};
}

TEST(Bridge, BytesAreStrictPaddedBase64) {
    struct Case {
        const char* text;
        // An empty vector and nullopt mean different things here: the text "" is a valid call
        // carrying zero bytes, while nullopt expects the call to be turned away.
        std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: refused
    };
    // Four characters carry three bytes, and each "=" at the end takes one away: "QUJD" gives A B
    // C, "QUI=" gives A B, "QQ==" gives A. The refused rows each break one rule, so a decoder that
    // skips blanks or tolerates short padding fails here.
    const Case cases[] = {
        {"QUJD", std::vector<std::uint8_t>{'A', 'B', 'C'}},
        {"QQ==", std::vector<std::uint8_t>{'A'}},
        {"QUI=", std::vector<std::uint8_t>{'A', 'B'}},
        {"", std::vector<std::uint8_t>{}},
        {"QU JD", std::nullopt},     // a blank
        {"QUJD\n", std::nullopt},    // a line break
        {"Q=Q=", std::nullopt},      // "=" inside
        {"QQ=", std::nullopt},       // not a multiple of four
        {"QUJD====", std::nullopt},  // padding alone
        {"QU*D", std::nullopt},      // outside the alphabet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto request = read_call(bytes_message(c.text));
        if (!c.bytes) {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error(), "Arguments cannot be sent: malformed bytes");
            continue;
        }
        ASSERT_TRUE(request) << request.error();
        // Checked before std::get, which would throw on the wrong alternative and end the test
        // without saying which kind of arguments came back.
        ASSERT_TRUE(std::holds_alternative<BytesArgs>(request->args));
        EXPECT_EQ(std::get<BytesArgs>(request->args).bytes, *c.bytes);
    }
}

TEST(Bridge, ACallNeedsItsOriginNameAndArguments) {
    // The mirror of bytes_message: JSON text is present and the bytes field is empty, so the
    // arguments arrive as JsonArgs with their text unchanged.
    auto json = read_call({"https://play.example", "get_monitor_status", "{\"a\":1}", {}});
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(json->command, "get_monitor_status");
    EXPECT_EQ(json->origin, "https://play.example");
    EXPECT_EQ(std::get<JsonArgs>(json->args).text, "{\"a\":1}");

    // A name is taken as sent, NUL and all: "check_processes\0x" is not check_processes.
    const std::string with_nul("check_processes\0x", 17);
    // The explicit length of 17 above keeps the NUL and the "x" after it; built from the bare
    // literal, the string would stop at 15 characters. The origin "null" also passes, so read_call
    // requires an origin to be present but does not judge it here.
    auto nul = read_call({"null", with_nul, "{}", {}});
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->command, with_nul);

    struct Refused {
        CallMessage message;
        const char* error;
    };
    // A missing origin or name is reported as a malformed message, and this wins when everything
    // is missing, as the all-empty row shows. Only a message with both gets as far as the
    // complaint about arguments. An absent bytes field counts as missing, unlike the empty text in
    // the base64 test.
    const Refused refused[] = {
        {{std::nullopt, "check_processes", "{}", {}}, "Malformed bridge message"},
        {{"https://play.example", std::nullopt, "{}", {}}, "Malformed bridge message"},
        {{}, "Malformed bridge message"},
        {{"https://play.example", "check_processes", {}, {}}, "Arguments are missing"},
    };
    for (const auto& r : refused) {
        auto request = read_call(r.message);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), r.error);
    }
}

TEST(Bridge, ScriptAddressesAreRefusedHoweverWritten) {
    struct Case {
        std::string url;
        const char* error;  // nullptr: the window may go there
    };
    const char* script = "script addresses cannot be opened";
    const char* relative = "not an absolute address";
    // The scheme is matched without regard to case, after leading blanks and control characters
    // and any tabs or line breaks inside it are disregarded, as browsers do when they parse a URL.
    // It must match whole, so "javascriptish:" passes. An address without a scheme is relative,
    // and so is "1https:", because a scheme has to start with a letter.
    const Case cases[] = {
        {"https://play.example/match?id=1", nullptr},
        {"quorvane://localhost/index.html", nullptr},
        {"javascriptish:1", nullptr},
        {"javascript:alert(1)", script},
        {"JavaScript:alert(1)", script},
        {"  javascript:alert(1)", script},
        {"\t\n javaSCRIPT:alert(1)", script},
        {"java\tscr\nipt:alert(1)", script},
        {std::string("\x01\x1f javascript:alert(1)"), script},
        {"", relative},
        {"play.example/match", relative},
        {"/index.html", relative},
        {"1https://play.example", relative},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto allowed = check_navigation(c.url);
        if (c.error == nullptr) {
            EXPECT_TRUE(allowed) << allowed.error();
        } else {
            ASSERT_FALSE(allowed);
            // The message quotes the address exactly as given, with its blanks and control
            // characters, not the form used for the comparison.
            EXPECT_EQ(allowed.error(), "Invalid URL " + c.url + ": " + c.error);
        }
    }
}

TEST(Bridge, ContentPathsAreDecodedUnderTheContentOriginOnly) {
    const std::string webkit = "quorvane://localhost";
    const std::string webview2 = "https://quorvane.localhost";
    struct Case {
        std::string origin;
        std::string uri;
        std::optional<std::string> path;
    };
    // Scheme and host compare without case, the query and fragment are dropped, leading slashes
    // are removed and an empty path becomes index.html. The origin must end where the host ends:
    // "localhostile" shares the prefix but is another host, and a port makes another origin too.
    // Broken or cut-off escapes and an encoded NUL give nullopt, not a partly decoded path.
    const Case cases[] = {
        {webkit, "quorvane://localhost/index.html", "index.html"},
        {webkit, "quorvane://localhost/a%20b.html", "a b.html"},
        {webkit, "QUORVANE://LocalHost/app.js?v=2#top", "app.js"},
        {webkit, "quorvane://localhost", "index.html"},
        {webkit, "quorvane://localhost/", "index.html"},
        {webkit, "quorvane://localhost//deep/x.css", "deep/x.css"},
        {webkit, "quorvane://localhostile/x.css", std::nullopt},
        {webkit, "quorvane://localhost/bad%zz", std::nullopt},
        {webkit, "quorvane://localhost/cut%2", std::nullopt},
        {webkit, "quorvane://localhost/nul%00.html", std::nullopt},
        {webview2, "https://quorvane.localhost/answer/0a1b", "answer/0a1b"},
        {webview2, "https://quorvane.localhost:8443/x", std::nullopt},
        {webview2, "https://play.example/answer/0a1b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(content_path(c.origin, c.uri), c.path);
    }
}

TEST(Bridge, MimeTypesByExtension) {
    // The extension is compared without case.
    EXPECT_EQ(mime_type_of("index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type_of("app.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type_of("font.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_of("icon.ico"), "image/x-icon");
    // The dot belongs to the directory "v1.2", so the file has no extension and gets the fallback
    // type.
    EXPECT_EQ(mime_type_of("v1.2/readme"), "application/octet-stream");
    // Only the part after the last dot counts: this is looked up as "gz", not "tar.gz", and falls
    // back as well.
    EXPECT_EQ(mime_type_of("archive.tar.gz"), "application/octet-stream");
}

TEST(Bridge, AnswersReachThePageAsValidUtf8) {
    // Neither 0xFF nor 0xFE can occur in UTF-8. Each bad byte is replaced by its own U+FFFD, which
    // is EF BF BD in UTF-8, so two bad bytes become two replacement characters and the text around
    // them stays.
    const std::string broken = "Cannot open \xff\xfe.png";
    const std::string repaired = "Cannot open \xEF\xBF\xBD\xEF\xBF\xBD.png";
    EXPECT_EQ(marked_answer(false, broken), "error:" + repaired);
    // The name a page sent, NUL and all, is echoed printable.
    EXPECT_EQ(marked_answer(false, std::string("Command a\0b not found", 21)),
              "error:Command a\xEF\xBF\xBD"
              "b not found");
    EXPECT_EQ(marked_answer(true, "{\"b\":1,\"a\":2}"), "ok:{\"b\":1,\"a\":2}");

    // The error answer is parsed and checked by field, so its key order and escaping are not fixed
    // by this test. The success answer below is compared as raw text, because parsing would hide a
    // reordering of the value's keys.
    const Json error = Json::parse(json_answer("7-1", false, broken));
    EXPECT_EQ(error["id"], "7-1");
    EXPECT_EQ(error["ok"], false);
    EXPECT_EQ(error["error"], repaired);
    // A success's JSON text goes through as it is, key order and all.
    EXPECT_EQ(json_answer("7-2", true, "{\"b\":1,\"a\":2}"),
              "{\"id\":\"7-2\",\"ok\":true,\"value\":{\"b\":1,\"a\":2}}");

    // The marked form names the bulk answer by its id and gives the number of pieces; the JSON
    // form below puts a full address in "bulk" instead. Both carry the "string" flag as passed in.
    EXPECT_EQ(marked_bulk("00ff", 3, true),
              "bulk:{\"bulk\":\"00ff\",\"pieces\":3,\"string\":true}");
    const Json bulk =
        Json::parse(json_bulk_answer("7-3", "https://q.localhost/answer/00ff", false));
    EXPECT_EQ(bulk["bulk"], "https://q.localhost/answer/00ff");
    EXPECT_EQ(bulk["string"], false);
    EXPECT_EQ(piece_mark(12), "piece 12:");
}

TEST(Bridge, OnlyLargeSuccessesTakeTheBulkRoad) {
    // The limit is inclusive: one byte less goes the ordinary way, exactly BULK_ANSWER_MIN_BYTES
    // goes in bulk.
    EXPECT_FALSE(takes_bulk_road(true, BULK_ANSWER_MIN_BYTES - 1));
    EXPECT_TRUE(takes_bulk_road(true, BULK_ANSWER_MIN_BYTES));
    // Size does not matter for a failure; even at four times the limit it stays an ordinary
    // answer.
    EXPECT_FALSE(takes_bulk_road(false, BULK_ANSWER_MIN_BYTES * 4));
}

}  // namespace
}  // namespace quorvane::shell
