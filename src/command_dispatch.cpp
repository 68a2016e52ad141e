#include "command_dispatch.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <optional>
#include <stdexcept>

#include "diagnostic_log.hpp"
#include "support/text.hpp"

namespace quorvane {
namespace {

// Our commands take a handful of short strings; anything far larger or deeper is not a call
// of ours and is refused before the JSON reader sees it.
constexpr std::size_t MAX_ARGS_BYTES = 1 << 20;
constexpr int MAX_ARGS_DEPTH = 64;

// Which top-level key of an argument object breaks a cap, found by a lexical pass before any
// parsing: the key whose value first nests deeper than `depth_limit`, and the key with the
// largest value (the one to blame when the whole text is too large). Empty views where the
// text is no object or the culprit lies outside any member.
struct CapCulprits {
    bool too_deep = false;
    std::string_view deep_key;     // raw, still escaped, without its quotes
    std::string_view largest_key;  // likewise
};

CapCulprits find_cap_culprits(std::string_view text, int depth_limit) {
    CapCulprits found;
    int depth = 0;
    bool in_string = false, escaped = false;
    bool top_is_object = false, expect_key = false;
    std::size_t key_start = 0, value_start = 0, largest_size = 0;
    std::string_view key;
    auto end_member = [&](std::size_t at) {
        if (!key.empty() && at - value_start >= largest_size) {
            largest_size = at - value_start;
            found.largest_key = key;
        }
        key = {};
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                if (depth == 1 && top_is_object && expect_key) {
                    key = text.substr(key_start, i - key_start);
                    expect_key = false;
                }
            }
        } else if (c == '"') {
            in_string = true;
            key_start = i + 1;
        } else if (c == '[' || c == '{') {
            if (depth == 0) {
                top_is_object = c == '{';
                expect_key = top_is_object;
            }
            if (++depth > depth_limit) {
                found.too_deep = true;
                found.deep_key = key;
                return found;
            }
        } else if (c == ']' || c == '}') {
            if (depth == 1 && top_is_object)
                end_member(i);
            --depth;
        } else if (depth == 1 && top_is_object) {
            if (c == ':') {
                value_start = i + 1;
            } else if (c == ',') {
                end_member(i);
                expect_key = true;
            }
        }
    }
    if (depth >= 1 && top_is_object)
        end_member(text.size());  // cut off inside a member
    return found;
}

// The reader's own message without its internal "[json.exception...]" tag.
std::string reader_message(const std::exception& error) {
    std::string_view what = error.what();
    if (what.starts_with("[json.exception.")) {
        const auto close = what.find("] ");
        if (close != std::string_view::npos)
            what.remove_prefix(close + 2);
    }
    return lossy_utf8(what);
}

// Short description of a JSON value for type errors, never echoing more than a few bytes.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            if (s.size() > 32)
                return "string";
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Expected<CommandArgs::Value> decode_value(const Json& value, ArgType type) {
    if (type == ArgType::String) {
        if (!value.is_string())
            return fail("invalid type: " + describe(value) + ", expected a string");
        return CommandArgs::Value{value.get<std::string>()};
    }
    if (value.is_number_unsigned())
        return CommandArgs::Value{value.get<std::uint64_t>()};
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0)
            return fail("invalid value: " + describe(value) + ", expected u64");
        return CommandArgs::Value{static_cast<std::uint64_t>(n)};
    }
    return fail("invalid type: " + describe(value) + ", expected u64");
}

std::string arg_error(const CommandSignature& signature, std::string_view key,
                      const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(signature.name) +
           "`: " + reason;
}

// The argument a cap is broken in, as the page wrote its name; nullopt when it cannot be told
// (not an object, an odd or overlong name), so the error names no key rather than a wrong one.
std::optional<std::string> key_name(std::string_view raw) {
    constexpr std::size_t MAX_NAMED_KEY_BYTES = 64;
    if (raw.empty() || raw.size() > MAX_NAMED_KEY_BYTES)
        return std::nullopt;
    try {
        return lossy_utf8(Json::parse("\"" + std::string(raw) + "\"").get<std::string>());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::string cap_error(const CommandSignature& signature, std::string_view raw_key,
                      const std::string& reason) {
    if (const auto key = key_name(raw_key))
        return arg_error(signature, *key, reason);
    return "invalid args for command `" + std::string(signature.name) + "`: " + reason;
}

// The parsed argument object, or the whole error text.
Expected<Json> parse_args(const CommandSignature& signature, std::string_view text) {
    const bool too_large = text.size() > MAX_ARGS_BYTES;
    const CapCulprits culprits =
        find_cap_culprits(too_large ? text.substr(0, MAX_ARGS_BYTES + 1) : text, MAX_ARGS_DEPTH);
    if (too_large) {
        // Past the cap only the key whose value runs over it can be the culprit.
        return fail(cap_error(signature, culprits.largest_key, "arguments larger than 1 MiB"));
    }
    if (culprits.too_deep)
        return fail(cap_error(signature, culprits.deep_key, "arguments nested too deeply"));
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        return fail(arg_error(signature, signature.args.front().key,
                              "invalid JSON: " + reader_message(error)));
    }
}

asio::awaitable<void> run_call(Command command, std::shared_ptr<AppState> state,
                               shell::InvokeRequest call) {
    const auto& signature = command.signature;
    auto answer = [&](CommandOutcome outcome) {
        if (!outcome) {
            call.reply.reject(std::move(outcome.error()));
            return;
        }
        std::string error_prefix;
        if (auto file = outcome->take_base64_of(error_prefix)) {
            call.reply.resolve_base64_of(std::move(file), std::move(error_prefix));
            return;
        }
        auto text = outcome->take_text();
        text ? call.reply.resolve(std::move(*text)) : call.reply.reject(std::move(text.error()));
    };
    try {
        if (signature.state == StateUse::Takes && !state) {
            answer(fail("state not managed for command `" + std::string(signature.name) + "`"));
            co_return;
        }
        auto args = decode_args(signature, call.args);
        if (!args) {
            answer(fail(std::move(args.error())));
            co_return;
        }
        answer(co_await command.body(std::move(state), std::move(*args)));
    } catch (const std::exception& error) {
        std::string text = "Command " + std::string(signature.name) + " failed: " + error.what();
        diagnostics().write(text);
        answer(fail(std::move(text)));
    }
}

}  // namespace

std::shared_ptr<Base64File> Answer::take_base64_of(std::string& error_prefix) {
    auto* file = std::get_if<Base64Of>(&value_);
    if (file == nullptr)
        return nullptr;
    error_prefix = file->error_prefix;
    return std::move(file->file);
}

Expected<std::string> Answer::take_text() {
    if (auto* written = std::get_if<Written>(&value_))
        return std::move(written->text);
    // A file's answer goes to the reply as the file (take_base64_of); its text is the reply's.
    if (const auto* file = std::get_if<Base64Of>(&value_))
        return fail(file->error_prefix + "the answer was already taken");
    return std::get<Json>(value_).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Answer::value() const {
    if (const auto* written = std::get_if<Written>(&value_))
        return Json::parse(written->text);
    if (const auto* file = std::get_if<Base64Of>(&value_)) {
        if (!file->file)
            throw std::runtime_error(file->error_prefix + "the answer was already taken");
        auto text = file->file->text("", "");
        if (!text)
            throw std::runtime_error(file->error_prefix + text.error());
        return Json(std::move(*text));
    }
    return std::get<Json>(value_);
}

Expected<CommandArgs> decode_args(const CommandSignature& signature, const shell::CallArgs& args) {
    std::vector<CommandArgs::Value> values;
    if (signature.args.empty())
        return CommandArgs{std::move(values)};

    const auto& first_key = signature.args.front().key;
    if (std::holds_alternative<shell::BytesArgs>(args)) {
        return fail(arg_error(signature, first_key,
                              "command " + std::string(signature.name) +
                                  " expected a value for key " + std::string(first_key) +
                                  " but the IPC call used a bytes payload"));
    }
    auto object = parse_args(signature, std::get<shell::JsonArgs>(args).text);
    if (!object)
        return fail(std::move(object.error()));

    values.reserve(signature.args.size());
    for (const auto& spec : signature.args) {
        const Json* value = nullptr;
        if (object->is_object()) {
            const auto found = object->find(spec.key);
            if (found != object->end())
                value = &*found;
        }
        if (value == nullptr) {
            return fail(arg_error(signature, spec.key,
                                  "command " + std::string(signature.name) +
                                      " missing required key " + std::string(spec.key)));
        }
        auto decoded = decode_value(*value, spec.type);
        if (!decoded)
            return fail(arg_error(signature, spec.key, decoded.error()));
        values.push_back(std::move(*decoded));
    }
    return CommandArgs{std::move(values)};
}

Dispatcher::Dispatcher(DispatcherConfig config) : config_(std::move(config)) {}

bool Dispatcher::dispatch(shell::InvokeRequest& call) {
    const Command* command = nullptr;
    for (const auto& candidate : config_.commands) {
        if (candidate.signature.name == call.command) {
            command = &candidate;
            break;
        }
    }
    if (command == nullptr)
        return false;

    const auto origin = parse_origin(call.origin);
    const bool allowed =
        origin && std::find(config_.allowed_origins.begin(), config_.allowed_origins.end(),
                            *origin) != config_.allowed_origins.end();
    if (!allowed) {
        call.reply.reject("Command " + call.command + " not allowed by ACL");
        return true;
    }

    auto state =
        command->signature.state == StateUse::Takes && config_.state ? config_.state() : nullptr;
    asio::co_spawn(config_.executor, run_call(*command, std::move(state), std::move(call)),
                   asio::detached);
    return true;
}

}  // namespace quorvane
