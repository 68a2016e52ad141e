#include "command_dispatch.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <optional>

#include "support/text.hpp"

namespace quorvane {
namespace {

// Our commands take a handful of short strings; anything far larger or deeper is not a call
// of ours and is refused before the JSON reader sees it.
constexpr std::size_t MAX_ARGS_BYTES = 1 << 20;
constexpr int MAX_ARGS_DEPTH = 64;

bool nested_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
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

Expected<Json> parse_args(std::string_view text) {
    if (text.size() > MAX_ARGS_BYTES)
        return fail("arguments larger than 1 MiB");
    if (nested_deeper_than(text, MAX_ARGS_DEPTH))
        return fail("arguments nested too deeply");
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        return fail("invalid JSON: " + reader_message(error));
    }
}

asio::awaitable<void> run_call(Command command, std::shared_ptr<AppState> state, Call call) {
    const auto& signature = command.signature;
    auto answer = [&](CommandOutcome outcome) {
        if (outcome) {
            call.respond(true, outcome->dump(-1, ' ', false, Json::error_handler_t::replace));
        } else {
            call.respond(false, std::move(outcome.error()));
        }
    };
    try {
        if (signature.takes_state && !state) {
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
        answer(fail("Command " + std::string(signature.name) + " failed: " + error.what()));
    }
}

}  // namespace

Expected<CommandArgs> decode_args(const CommandSignature& signature, const CallArgs& args) {
    std::vector<CommandArgs::Value> values;
    if (signature.args.empty())
        return CommandArgs{std::move(values)};

    const auto& first_key = signature.args.front().key;
    if (std::holds_alternative<BytesPayload>(args)) {
        return fail(arg_error(signature, first_key,
                              "command " + std::string(signature.name) +
                                  " expected a value for key " + std::string(first_key) +
                                  " but the IPC call used a bytes payload"));
    }
    auto object = parse_args(std::get<JsonText>(args).text);
    if (!object)
        return fail(arg_error(signature, first_key, object.error()));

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

bool Dispatcher::dispatch(Call call) {
    const Command* command = nullptr;
    for (const auto& candidate : config_.commands) {
        if (candidate.signature.name == call.name) {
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
        call.respond(false, "Command " + call.name + " not allowed by ACL");
        return true;
    }

    auto state = command->signature.takes_state && config_.state ? config_.state() : nullptr;
    asio::co_spawn(config_.executor, run_call(*command, std::move(state), std::move(call)),
                   asio::detached);
    return true;
}

}  // namespace quorvane
