// Answers too large for one script message (the archive's read-back runs to hundreds of MB)
// reach the page by a road built for bulk data: they wait in the program under a one-time,
// unguessable token that only the document that asked is told, and the page-side bridge reads
// them from there (as one address on WebView2, piece by piece over the bridge's own channel on
// WebKitGTK). Only a reader of the asking document's origin in its view may read an answer, and
// only once; a navigation of the view forgets whatever its documents did not read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/file_io.hpp"

namespace quorvane::shell {

// Answers from this size on take the bulk road; smaller ones stay script messages.
inline constexpr std::size_t BULK_ANSWER_MIN_BYTES = std::size_t{1} << 20;

// Path segment of the addresses under the program's own content origin.
inline constexpr std::string_view BULK_ANSWER_PATH = "answer";

// One answer waiting to be read.
struct BulkAnswer {
    // Where its pieces start (relative to `offset`), for a reader that takes it piece by
    // piece, and which of them are out.
    std::vector<std::size_t> piece_starts;
    std::vector<bool> piece_out;
    // The answer's JSON text; the bytes served are [offset, offset + length) of it.
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0;
    std::size_t length = 0;
    // Or, instead of a text, a file whose Base64 text is served, made piece by piece as it is
    // read (then `length` is that text's).
    std::shared_ptr<Base64File> file;
    // The bytes served are the contents of a JSON string that needs no unescaping, and the
    // page takes them as they are; otherwise they are JSON text the page parses.
    bool is_string = false;
    // Who asked: the document's origin as the engine reported it, and its view.
    std::string origin;
    std::string view;
    std::chrono::steady_clock::time_point made;
};

// The answers waiting to be read. UI thread only.
class BulkAnswers {
  public:
    // Keeps `json_text` for a document of `origin` in `view`; answers the token of its
    // address, or nullopt when no random token could be made.
    std::optional<std::string> add(std::string json_text, std::string origin, std::string view);
    // The same, to be read in pieces of at most `piece_bytes` that never cut a UTF-8 sequence.
    std::optional<std::string> add(std::string json_text, std::string origin, std::string view,
                                   std::size_t piece_bytes);

    // Keeps a file whose Base64 text is the answer, a JSON string, for a reader that takes it in
    // pieces of `piece_bytes` characters (a multiple of 4, which is 3 bytes of the file each).
    std::optional<std::string> add_file(std::shared_ptr<Base64File> file, std::string origin,
                                        std::string view, std::size_t piece_bytes);

    // The answer for `token`, handed out once, to a reader of its origin in its view. A token
    // that anyone else presents is spent all the same: it has leaked.
    std::optional<BulkAnswer> take(std::string_view token, std::string_view origin,
                                   std::string_view view);

    // The view's documents are gone: nobody can read their answers any more.
    void forget_view(std::string_view view);

    // The answer waiting under `token`, to tell the page how to read it; nullptr when none is.
    const BulkAnswer* find(std::string_view token) const;

    // How many pieces the answer for `token` comes in (0 when there is no such answer).
    std::size_t piece_count(std::string_view token) const;

    // Appends piece `index` of the answer for `token` to `out`, once, for a reader of its origin
    // in its view; the answer is forgotten once every piece is out. A token that anyone else
    // presents is spent, and so is one whose file cannot be read. Answers whether a piece was
    // appended (`out` is left as it was otherwise).
    bool piece(std::string_view token, std::string_view origin, std::string_view view,
               std::size_t index, std::string& out);

    // Whether the answer for `token` is still waiting (for tests).
    bool holds(std::string_view token) const;

  private:
    std::optional<std::string> keep(BulkAnswer answer);

    std::unordered_map<std::string, BulkAnswer> waiting_;
};

// Whether `json_text` is a JSON string whose contents need no unescaping; then the page is
// served just those contents.
bool is_plain_json_string(std::string_view json_text);

}  // namespace quorvane::shell
