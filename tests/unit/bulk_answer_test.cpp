// The store of large answers: who may read one, how often, in which pieces.
#include "shell/bulk_answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::shell {
namespace {

constexpr const char* SITE = "https://play.example";

// Reads every piece in order; nullopt as soon as one is refused.
std::optional<std::string> read_all(BulkAnswers& store, const std::string& token,
                                    std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        auto piece = store.piece(token, SITE, "main", i);
        if (!piece)
            return std::nullopt;
        text.append(*piece->text, piece->offset, piece->length);
    }
    return text;
}

TEST(BulkAnswers, PiecesMakeUpTheAnswerAndNeverSplitACharacter) {
    // A string's contents are served without its quotes; other JSON whole. "é" is two bytes,
    // "€" three: no piece may end inside one.
    struct Case {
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
        const std::size_t count = store.piece_count(*token);
        for (std::size_t i = 0; i < count; ++i) {
            BulkAnswers copy = store;
            const auto piece = copy.piece(*token, SITE, "main", i);
            ASSERT_TRUE(piece);
            EXPECT_LE(piece->length, std::max<std::size_t>(c.piece_bytes, 4));
            if (piece->length > 0) {
                const auto next =
                    static_cast<unsigned char>((*piece->text)[piece->offset + piece->length]);
                EXPECT_NE(next & 0xC0, 0x80) << "piece " << i << " ends inside a character";
            }
        }
        EXPECT_EQ(read_all(store, *token, count), c.served);
        EXPECT_FALSE(store.holds(*token)) << "read whole, it is forgotten";
    }
}

TEST(BulkAnswers, OnlyTheAskingDocumentReadsAndOnlyOnce) {
    BulkAnswers store;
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
    EXPECT_FALSE(store.piece(pieces, SITE, "main", 1)) << "past the last piece";
    EXPECT_FALSE(store.holds(pieces));

    const auto unread = add();
    const auto elsewhere = *store.add("\"QUJD\"", SITE, "other-window");
    store.forget_view("main");
    EXPECT_FALSE(store.holds(unread)) << "its view went to another document";
    EXPECT_TRUE(store.holds(elsewhere));
    EXPECT_NE(add(), add()) << "tokens are random";
}

}  // namespace
}  // namespace quorvane::shell
