// A page's call through the script bridge and its one answer: the vocabulary the engines, the
// shell's own functions and the program's command table all speak, passed through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/file_io.hpp"

namespace quorvane::shell {

// Arguments of a call exactly as the page sent them: JSON text, or raw bytes when the page
// passed an ArrayBuffer or typed array.
struct JsonArgs {
    std::string text;
};
struct BytesArgs {
    std::vector<std::uint8_t> bytes;
};
using CallArgs = std::variant<JsonArgs, BytesArgs>;

// The one answer of a call. Move-only; the first answer wins. A reply dropped without an
// answer rejects, so a page's promise never hangs forever. Safe to answer from any thread;
// the engine carries the answer to the UI thread before it reaches the page.
class Reply {
  public:
    // ok == true: `text` is a JSON value; ok == false: `text` is the error string.
    using Deliver = std::function<void(bool ok, std::string text)>;
    // The Base64 text of `file`, as one JSON string, is the answer; an engine that takes it
    // this way reads it from the file as the page takes it. A read that fails is answered with
    // `error_prefix` and the reason.
    using DeliverBase64Of =
        std::function<void(std::shared_ptr<Base64File> file, std::string error_prefix)>;

    Reply() = default;
    explicit Reply(Deliver deliver, DeliverBase64Of deliver_base64_of = {});
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(std::string json_value) { answer(true, std::move(json_value)); }
    void reject(std::string error_text) { answer(false, std::move(error_text)); }
    // Answers the Base64 text of `file`: handed to the engine as the file where it takes one,
    // otherwise read whole here and resolved as text.
    void resolve_base64_of(std::shared_ptr<Base64File> file, std::string error_prefix);

  private:
    void answer(bool ok, std::string text);
    struct State;
    std::shared_ptr<State> state_;
};

struct InvokeRequest {
    std::string command;
    // The calling document's origin ("scheme://host[:port]" or "null"), as the engine knows it.
    std::string origin;
    CallArgs args;
    Reply reply;
};

}  // namespace quorvane::shell
