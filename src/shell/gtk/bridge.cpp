#include "shell/gtk/bridge.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "shell/bridge/answer.hpp"
#include "shell/bridge/request.hpp"
#include "shell/bridge/webkit_page.js.hpp"
#include "shell/bridge/webkit_relay.js.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/shell_parts.hpp"

namespace quorvane::shell::gtk {
namespace {

// Whether `script` declares `const <name> = '<value>';`.
constexpr bool declares(std::string_view script, std::string_view name, std::string_view value) {
    for (std::size_t at = 0; (at = script.find(name, at)) != std::string_view::npos; ++at) {
        const auto rest = script.substr(at + name.size());
        if (at >= 6 && script.substr(at - 6, 6) == "const " && rest.starts_with(" = '") &&
            rest.substr(4).starts_with(value) && rest.substr(4 + value.size()).starts_with("';")) {
            return true;
        }
    }
    return false;
}

// Both worlds' scripts (src/shell/bridge/webkit_page.js and webkit_relay.js) name the events and
// the handler themselves, from webkit_names.js: the names the program registers and documents.
constexpr bool names_ours(std::string_view script) {
    return declares(script, "REQUEST", BRIDGE_REQUEST_EVENT) &&
           declares(script, "RESPONSE", BRIDGE_RESPONSE_EVENT) &&
           declares(script, "BULK", BRIDGE_BULK_EVENT) &&
           declares(script, "HANDLER", BRIDGE_HANDLER);
}
static_assert(names_ours(scripts::WEBKIT_PAGE_SCRIPT) && names_ours(scripts::WEBKIT_RELAY_SCRIPT),
              "webkit_names.js must name the events and the handler as bridge.hpp does");

using ScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>>;
using ScriptReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, Releaser<webkit_script_message_reply_unref>>;

// Where a large answer waits for the document that asked.
struct BulkRoad {
    std::shared_ptr<BulkAnswers> answers;
    std::string view;
    std::string origin;  // the asking document's, once the message is read
};

// One piece of a large answer per message. The time goes mostly by the byte: of 256 KiB to 32 MiB,
// 4 MiB pieces were the quickest, and smaller ones leave less behind in the program meanwhile.
constexpr std::size_t BULK_PIECE_BYTES = std::size_t{4} << 20;

// The engine's reply handle for one call, answered exactly once on the UI thread. The reply keeps
// its own reference, so it stays valid even when the view or the page is gone by then.
//
// Every answer goes as the reply's error message, marked for the relay ("ok:", "error:",
// "bulk:"), never as a value: the engine converts a reply value in the script context it shares
// for script messages, which it drops after ten idle seconds, and a value made in the context a
// message came with is then read in another one, which corrupts the engine's memory (a stop that
// archives and uploads a long match takes longer than that).
class PendingAnswer {
  public:
    PendingAnswer(WebKitScriptMessageReply* reply, BulkRoad road)
        : reply_(webkit_script_message_reply_ref(reply)), road_(std::move(road)) {}
    explicit PendingAnswer(ScriptReplyPtr reply) : reply_(std::move(reply)) {}
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;

    ~PendingAnswer() {
        if (!reply_) {
            return;
        }
        if (on_ui_thread()) {
            send(false, std::string(NOT_ANSWERED));
            return;
        }
        // Engine objects are only touched on the UI thread, even to let them go.
        auto orphan = std::make_shared<PendingAnswer>(std::move(reply_));
        post_to_ui([orphan] { orphan->send(false, std::string(NOT_ANSWERED)); });
    }

    void set_origin(std::string origin) { road_.origin = std::move(origin); }

    // A success travels as JSON text and is parsed only in the page, which rejects text that is
    // not JSON: a value handed over as an object would lose the key order of the answer.
    void send(bool ok, std::string text) {
        if (!reply_) {
            return;
        }
        if (takes_bulk_road(ok, text.size()) && road_.answers) {
            send_bulk(std::move(text));
            return;
        }
        finish(marked_answer(ok, text));
    }

    // The answer is the Base64 text of `file`: the relay reads it piece by piece, each made from
    // the file when it is asked for, so the whole text is never held and the first piece goes
    // at once. A small one goes as text.
    void send_base64_of(std::shared_ptr<Base64File> file, const std::string& error_prefix) {
        if (!reply_) {
            return;
        }
        if (takes_bulk_road(true, file->text_length() + 2) && road_.answers) {
            announce(road_.answers->add_file(std::move(file), road_.origin, road_.view,
                                             BULK_PIECE_BYTES));
            return;
        }
        auto text = file->text("ok:\"", "\"");
        finish(text ? *text : marked_answer(false, error_prefix + text.error()));
    }

  private:
    // The answer waits under a one-time token that only this reply names; the relay reads it
    // from there. Our JSON writer made it, so it is not parsed again here.
    void send_bulk(std::string text) {
        announce(road_.answers->add(std::move(text), road_.origin, road_.view, BULK_PIECE_BYTES));
    }

    void announce(const std::optional<std::string>& token) {
        const BulkAnswer* kept = token ? road_.answers->find(*token) : nullptr;
        if (kept == nullptr) {
            finish(marked_answer(false, NOT_HANDED_OVER));
            return;
        }
        finish(marked_bulk(*token, kept->piece_starts.size(), kept->is_string));
    }

    void finish(const std::string& message) {
        webkit_script_message_reply_return_error_message(reply_.get(), message.c_str());
        reply_.reset();
    }

    ScriptReplyPtr reply_;
    BulkRoad road_;
};

Reply reply_for(const std::shared_ptr<PendingAnswer>& pending) {
    return Reply(
        [pending](bool ok, std::string text) {
            if (on_ui_thread()) {
                pending->send(ok, std::move(text));
                return;
            }
            post_to_ui([pending, ok, text = std::move(text)]() mutable {
                pending->send(ok, std::move(text));
            });
        },
        [pending](std::shared_ptr<Base64File> file, std::string error_prefix) {
            post_to_ui([pending, file = std::move(file), error_prefix = std::move(error_prefix)] {
                pending->send_base64_of(file, error_prefix);
            });
        });
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) {
        return std::nullopt;
    }
    // Read with its length: a C string would end at a NUL, and "check_processes\0x" must not
    // reach dispatch as "check_processes".
    GBytesPtr bytes(jsc_value_to_string_as_bytes(value.get()));
    if (!bytes) {
        return std::nullopt;
    }
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &length));
    return length == 0 ? std::string() : std::string(data, length);
}

// What the relay posted, read field by field; the rules for them are the bridge's own.
CallMessage call_message(JSCValue* message) {
    if (!jsc_value_is_object(message)) {
        return {};
    }
    return {string_property(message, "origin"), string_property(message, "name"),
            string_property(message, "args"), string_property(message, "bytes")};
}

}  // namespace

Bridge::Bridge(WebKitUserContentManager* manager, BridgeDispatch dispatch, BulkSettings bulk)
    : manager_(static_cast<WebKitUserContentManager*>(g_object_ref(manager))),
      dispatch_(std::move(dispatch)),
      bulk_(std::move(bulk)) {}

Bridge::~Bridge() {
    if (signal_id_ != 0) {
        g_signal_handler_disconnect(manager_.get(), signal_id_);
    }
}

Expected<std::unique_ptr<Bridge>> Bridge::install(WebKitUserContentManager* manager,
                                                  BridgeDispatch dispatch, BulkSettings bulk) {
    std::unique_ptr<Bridge> bridge(new Bridge(manager, std::move(dispatch), std::move(bulk)));
    const std::string detailed =
        std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    bridge->signal_id_ =
        g_signal_connect(manager, detailed.c_str(), G_CALLBACK(on_message), bridge.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, BRIDGE_HANDLER, BRIDGE_WORLD)) {
        return fail("cannot register the script bridge handler");
    }
    const std::string relay(scripts::WEBKIT_RELAY_SCRIPT);
    ScriptPtr relay_script(webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, relay_script.get());
    const std::string page(scripts::WEBKIT_PAGE_SCRIPT);
    ScriptPtr page_script(
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, page_script.get());
    return bridge;
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    if (jsc_value_is_object(message)) {
        if (auto token = string_property(message, "pull")) {
            bridge->answer_pull(message, *token, reply);
            return TRUE;
        }
    }
    auto pending = std::make_shared<PendingAnswer>(
        reply, BulkRoad{bridge->bulk_.answers, bridge->bulk_.view, {}});
    Reply answer = reply_for(pending);
    auto request = read_call(call_message(message));
    if (!request) {
        answer.reject(request.error());
        return TRUE;
    }
    pending->set_origin(request->origin);
    request->reply = std::move(answer);
    run_guarded("command handler", [&] { bridge->dispatch_(*request); });
    return TRUE;
}

void Bridge::answer_pull(JSCValue* message, const std::string& token,
                         WebKitScriptMessageReply* reply) {
    const auto origin = string_property(message, "origin");
    GObjectPtr<JSCValue> index(jsc_value_object_get_property(message, "index"));
    std::optional<std::size_t> at;
    if (index && jsc_value_is_number(index.get())) {
        const double number = jsc_value_to_double(index.get());
        if (number >= 0 && number < 1e9 &&
            number == static_cast<double>(static_cast<std::size_t>(number))) {
            at = static_cast<std::size_t>(number);
        }
    }
    // The piece goes as the reply's error message, which the engine carries as plain text: a
    // value is first converted on this thread, which took three to six times as long.
    std::string& text = piece_text_;
    bool found = false;
    if (origin && bulk_.answers && at) {
        text.assign(piece_mark(*at));
        const std::size_t head = text.size();
        found = bulk_.answers->piece(token, *origin, bulk_.view, *at, text);
        // JSON text holds no NUL byte, and the message below would end at one.
        found = found && std::memchr(text.data() + head, '\0', text.size() - head) == nullptr;
    }
    if (!found) {
        webkit_script_message_reply_return_error_message(reply, "no such answer");
        return;
    }
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace quorvane::shell::gtk
