// The store of large answers: who may read one, how often, in which pieces.
#include "shell/bridge/bulk_answer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/base64.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* SITE = "https://play.example";

// Reads every piece in order; nullopt as soon as one is refused.
std::optional<std::string> read_all(BulkAnswers& store, const std::string& token,
                                    std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (!store.piece(token, SITE, "main", i, text))
            return std::nullopt;
    }
    return text;
}

TEST(BulkAnswers, PiecesMakeUpTheAnswerAndNeverSplitACharacter) {
    // A string's contents are served without its quotes; other JSON whole. "é" is two bytes,
    // "€" three: no piece may end inside one.
    struct Case {
        // json goes into the store, and served is the exact text that must come out again. With
        // piece_bytes 100 the eight characters of QUJDRA== fit in one piece, with 3 they cannot.
        // In the non-ASCII case byte 12 of the text is the second byte of an é, so cutting blindly
        // every 4 bytes would break it.
        std::string json;
        std::size_t piece_bytes;
        std::string served;
        bool is_string;
    } cases[] = {
        {"\"QUJDRA==\"", 3, "QUJDRA==", true},
        {"\"QUJDRA==\"", 100, "QUJDRA==", true},
        {"{\"a\":\"\xC3\xA9\xE2\x82\xAC\xC3\xA9\xE2\x82\xAC\"}", 4,
         "{\"a\":\"\xC3\xA9\xE2\x82\xAC\xC3\xA9\xE2\x82\xAC\"}", false},
        {"\"a\\\"b\"", 4, "\"a\\\"b\"", false},  // an escape: parsed by the page
        {"\"\"", 4, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        BulkAnswers store;
        const auto token = store.add(c.json, SITE, "main", c.piece_bytes);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 64u);
        EXPECT_EQ(is_plain_json_string(c.json), c.is_string);
        // The empty string needs a piece as well: were the count 0, read_all would ask for nothing
        // and the token would still be held at the end.
        const std::size_t count = store.piece_count(*token);
        std::size_t served = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Each index is tried on a fresh copy, because serving can end with the token
            // forgotten; the original stays untouched for read_all below. It also means that piece
            // i is asked for without the ones before it.
            BulkAnswers copy = store;
            std::string piece = "kept";
            ASSERT_TRUE(copy.piece(*token, SITE, "main", i, piece));
            ASSERT_EQ(piece.substr(0, 4), "kept") << "a piece is appended";
            const std::size_t length = piece.size() - 4;
            // The limit never drops below 4, the length of the longest UTF-8 character, since a
            // smaller piece could not hold such a character whole.
            EXPECT_LE(length, std::max<std::size_t>(c.piece_bytes, 4));
            served += length;
            // served already counts this piece, so c.served[served] is the first byte of the next
            // one, if there is one. UTF-8 continuation bytes have the form 10xxxxxx, which the
            // mask 0xC0 reduces to 0x80.
            if (length > 0 && served < c.served.size()) {
                const auto next = static_cast<unsigned char>(c.served[served]);
                EXPECT_NE(next & 0xC0, 0x80) << "piece " << i << " ends inside a character";
            }
        }
        EXPECT_EQ(read_all(store, *token, count), c.served);
        EXPECT_FALSE(store.holds(*token)) << "read whole, it is forgotten";
    }
}

TEST(BulkAnswers, OnlyTheAskingDocumentReadsAndOnlyOnce) {
    BulkAnswers store;
    // Every check gets a fresh token, since a read or a refused try uses it up.
    const auto add = [&store] { return *store.add("\"QUJD\"", SITE, "main"); };

    const auto token = add();
    const auto whole = store.take(token, SITE, "main");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text->substr(whole->offset, whole->length), "QUJD");
    EXPECT_FALSE(store.take(token, SITE, "main")) << "a second read";

    // A stranger's try spends the token: it has leaked.
    for (const auto& [origin, view] :
         {std::pair{"https://evil.example", "main"}, std::pair{"null", "main"},
          std::pair{SITE, "other-window"}}) {
        const auto leaked = add();
        EXPECT_FALSE(store.take(leaked, origin, view)) << origin << " " << view;
        EXPECT_FALSE(store.holds(leaked));
    }
    const auto pieces = add();
    std::string out;
    // The short answer fits in a single piece, so index 1 is the first one out of range, and
    // asking for it costs the token just as a stranger's try does.
    EXPECT_FALSE(store.piece(pieces, SITE, "main", 1, out)) << "past the last piece";
    EXPECT_EQ(out, "");
    EXPECT_FALSE(store.holds(pieces));

    const auto unread = add();
    const auto elsewhere = *store.add("\"QUJD\"", SITE, "other-window");
    store.forget_view("main");
    EXPECT_FALSE(store.holds(unread)) << "its view went to another document";
    EXPECT_TRUE(store.holds(elsewhere));
    EXPECT_NE(add(), add()) << "tokens are random";
}

// A file's Base64 text, made piece by piece from the open file as the pieces are asked for.
TEST(BulkAnswers, FilePiecesMakeUpItsBase64) {
    const auto folder = std::filesystem::temp_directory_path() / "quorvane-bulk-file-test";
    std::filesystem::create_directories(folder);
    const auto path = folder / "archive.zip";
    // Files of 0 to 3 bytes cover the empty answer and each kind of Base64 padding. 10 and 12
    // bytes both give 16 characters, exactly two pieces of 8. In the last case 3 MiB + 2 bytes
    // give 4,194,308 characters, four more than a piece holds, so a second piece carries just the
    // final group.
    struct Case {
        std::size_t file_bytes;
        std::size_t piece_bytes;
    } cases[] = {{0, 8},
                 {1, 8},
                 {2, 8},
                 {3, 8},
                 {10, 8},
                 {12, 8},
                 {5 << 20 | 7, 1 << 20},
                 {(3 << 20) + 2, 4 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file_bytes << " bytes in pieces of " << c.piece_bytes);
        std::string bytes(c.file_bytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7919 + i / 251);
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before it is opened for reading.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto file = Base64File::open(path);
        ASSERT_TRUE(file) << file.error();
        BulkAnswers store;
        const auto token = store.add_file(std::move(*file), SITE, "main", c.piece_bytes);
        ASSERT_TRUE(token);
        ASSERT_TRUE(store.find(*token)->is_string);
#ifndef _WIN32
        // Replaced under its name meanwhile: the file as it was opened is read. (Windows keeps
        // a file the C library opened from being replaced; there the text is read whole at once.)
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << "something else";
#endif
        const std::size_t count = store.piece_count(*token);
        // Rounded up and at least 1: 10 bytes make 16 characters and (16 + 7) / 8 = 2 pieces,
        // while an empty file gives (0 + 7) / 8 = 0, raised to 1.
        EXPECT_EQ(count, std::max<std::size_t>(
                             1, (base64_length(c.file_bytes) + c.piece_bytes - 1) / c.piece_bytes));
        EXPECT_EQ(read_all(store, *token, count), base64_encode(bytes));
        EXPECT_FALSE(store.holds(*token));
    }
    std::filesystem::remove_all(folder);
}

TEST(BulkAnswers, FileThatShrinksUnderTheReaderSpendsTheAnswer) {
    const auto folder = std::filesystem::temp_directory_path() / "quorvane-bulk-shrink-test";
    std::filesystem::create_directories(folder);
    const auto path = folder / "archive.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(3000, 'x');
    auto file = Base64File::open(path);
    ASSERT_TRUE(file) << file.error();
    BulkAnswers store;
    // 1000 characters of Base64 stand for 750 bytes, so piece 0 needs bytes 0 to 749 and piece 1
    // bytes 750 to 1499. Once the file is cut to 1000 bytes, piece 1 can no longer be filled.
    const auto token = *store.add_file(std::move(*file), SITE, "main", 1000);
    std::string text;
    ASSERT_TRUE(store.piece(token, SITE, "main", 0, text));
    std::filesystem::resize_file(path, 1000);  // cut short in place
    const std::string before = text;
    EXPECT_FALSE(store.piece(token, SITE, "main", 1, text));
    EXPECT_EQ(text, before) << "nothing of a failed piece is kept";
    EXPECT_FALSE(store.holds(token));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvane::shell
