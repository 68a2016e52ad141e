// The command interface the page reaches: a table of commands, dispatch by exact name, the
// origin rule, argument decoding and compact JSON answers. Knows nothing of the web view: it
// takes the bridge's calls as the shell delivers them and answers through their replies.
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

#include "shell/bridge/call.hpp"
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
        return Answer(Base64Of{std::move(file), std::move(error_prefix)});
    }

    // The file whose Base64 text is the answer and the text that starts its read errors, or
    // nullptr when the answer is not one; the answer is spent.
    std::shared_ptr<Base64File> take_base64_of(std::string& error_prefix);
    // The compact JSON text the page receives; the answer is spent. A file's answer has none
    // here: it is taken with take_base64_of and its text made by the reply.
    Expected<std::string> take_text();
    // The answer as a JSON value (parsed when it was written out, read when it is a file).
    Json value() const;
    bool operator==(const Json& other) const { return value() == other; }

  private:
    struct Written {
        std::string text;
    };
    struct Base64Of {
        std::shared_ptr<Base64File> file;
        std::string error_prefix;
    };
    explicit Answer(Written written) : value_(std::move(written)) {}
    explicit Answer(Base64Of file) : value_(std::move(file)) {}
    std::variant<Json, Written, Base64Of> value_;
};

// A command body answers its result or an error text for the page.
using CommandOutcome = Expected<Answer>;
using CommandBody =
    std::function<asio::awaitable<CommandOutcome>(std::shared_ptr<AppState>, CommandArgs)>;

// Whether a command's body is handed the program's AppState.
enum class StateUse { None, Takes };

// What a command looks like to the page: its name, its arguments, whether it needs AppState.
struct CommandSignature {
    std::string_view name;
    std::span<const ArgSpec> args;
    StateUse state;
};

struct Command {
    CommandSignature signature;
    CommandBody body;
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

    // On the UI thread. Answers false when no command has this exact name, leaving the call as
    // it was (the shell then rejects it with "Command {name} not found"). Otherwise takes the
    // call's reply: refuses foreign origins at once, or starts one task for the call and
    // returns without waiting for it.
    bool dispatch(shell::InvokeRequest& call);
    // The same for a call nothing else holds: one not handled is dropped, which rejects it.
    bool dispatch(shell::InvokeRequest&& call) { return dispatch(call); }

  private:
    DispatcherConfig config_;
};

// Decodes the arguments of `signature` from `args`: keys in order, stopping at the first that
// fails, with the error text the page receives.
Expected<CommandArgs> decode_args(const CommandSignature& signature, const shell::CallArgs& args);

}  // namespace quorvane
