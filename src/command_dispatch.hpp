// The command interface the page reaches: a table of commands, dispatch by exact name, the
// origin rule, argument decoding and compact JSON answers. Knows nothing of the web view; the
// shell adapts its bridge calls into `Call`s.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/expected.hpp"
#include "support/file_io.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace quorvane {

struct AppState;

enum class ArgType { String, U64 };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// Decoded arguments, in the order of the command's ArgSpecs.
class CommandArgs {
  public:
    using Value = std::variant<std::string, std::uint64_t>;
    explicit CommandArgs(std::vector<Value> values) : values_(std::move(values)) {}
    const std::string& text(std::size_t index) const {
        return std::get<std::string>(values_.at(index));
    }
    std::uint64_t u64(std::size_t index) const {
        return std::get<std::uint64_t>(values_.at(index));
    }

  private:
    std::vector<Value> values_;
};

// What a command answers the page: a JSON value, or one already written out as compact JSON
// text, for an answer too large to be held twice, or an open file whose Base64 text is the
// answer as one JSON string (the archive's read-back runs to hundreds of MB), which a shell may
// read from the file piece by piece.
class Answer {
  public:
    Answer() = default;
    Answer(Json value) : value_(std::move(value)) {}  // NOLINT: a JSON value is an answer
    static Answer from_json_text(std::string text) { return Answer(Written{std::move(text)}); }
    // `error_prefix` starts the error text when the file cannot be read after all.
    static Answer base64_of(std::shared_ptr<Base64File> file, std::string error_prefix) {
        return Answer(FileText{std::move(file), std::move(error_prefix)});
    }

    // The file whose Base64 text is the answer and the text that starts its read errors, or
    // nullptr when the answer is not one; the answer is spent.
    std::shared_ptr<Base64File> take_file(std::string& error_prefix);
    // The compact JSON text the page receives, or the error text of a file that cannot be read;
    // the answer is spent.
    Expected<std::string> take_text();
    // The answer as a JSON value (parsed when it was written out, read when it is a file).
    Json value() const;
    bool operator==(const Json& other) const { return value() == other; }

  private:
    struct Written {
        std::string text;
    };
    struct FileText {
        std::shared_ptr<Base64File> file;
        std::string error_prefix;
    };
    explicit Answer(Written written) : value_(std::move(written)) {}
    explicit Answer(FileText file) : value_(std::move(file)) {}
    std::variant<Json, Written, FileText> value_;
};

// A command body answers its result or an error text for the page.
using CommandOutcome = Expected<Answer>;
using CommandBody =
    std::function<asio::awaitable<CommandOutcome>(std::shared_ptr<AppState>, CommandArgs)>;

// What a command looks like to the page: its name, its arguments, whether it needs AppState.
struct CommandSignature {
    std::string_view name;
    std::span<const ArgSpec> args;
    bool takes_state;
};

struct Command {
    CommandSignature signature;
    CommandBody body;
};

// The page's arguments as the bridge carried them.
struct JsonText {
    std::string text;
};
struct BytesPayload {};
using CallArgs = std::variant<JsonText, BytesPayload>;

struct Call {
    std::string name;
    std::string origin;  // as the engine reported it for the calling document
    CallArgs args;
    // Gets the answer exactly once: ok with compact JSON text, or an error text.
    std::function<void(bool ok, std::string text)> respond;
    // Where the shell reads a file's Base64 answer from the file itself, it takes such an
    // answer here instead (then `respond` is not called), with the text that starts the error
    // when the file cannot be read after all; without it the text is read whole.
    std::function<void(std::shared_ptr<Base64File> file, std::string error_prefix)> respond_file =
        nullptr;
};

struct DispatcherConfig {
    std::vector<Command> commands;
    // Pages of these origins are served; every other origin is refused.
    std::vector<Origin> allowed_origins;
    asio::any_io_executor executor;
    // Looks up the managed AppState; may answer nullptr before it is registered.
    std::function<std::shared_ptr<AppState>()> state;
};

class Dispatcher {
  public:
    explicit Dispatcher(DispatcherConfig config);

    // On the UI thread. Answers false when no command has this exact name (the shell then
    // rejects with "Command {name} not found"). Otherwise refuses foreign origins at once, or
    // starts one task for the call and returns without waiting for it.
    bool dispatch(Call call);

  private:
    DispatcherConfig config_;
};

// Decodes the arguments of `signature` from `args`: keys in order, stopping at the first that
// fails, with the error text the page receives.
Expected<CommandArgs> decode_args(const CommandSignature& signature, const CallArgs& args);

}  // namespace quorvane
