#include "shell/gtk/bridge.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "shell/bridge_page.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/shell_parts.hpp"

namespace quorvane::shell::gtk {
namespace {

// Runs in the page's own world of every frame, before the page's scripts. Everything it uses
// is taken up front, so a page that later replaces built-ins cannot break its own calls. It
// trusts nothing that comes back except an answer carrying the random id of a call it made.
//
// document.open() (and a document.write() after load) drops every listener of the document and
// the window, in every world, and the engine then runs the scripts again in the same window.
// This run's closure holds the calls in flight, so a second run leaves everything to it: a
// mutation observer, which open() keeps, sees the old children go and puts the listener back.
constexpr const char* PAGE_SCRIPT_HEAD = R"js(
  if (Object.getOwnPropertyDescriptor(window, 'quorvane') !== undefined) {
    return;
  }
  const doc = document;
)js";

constexpr const char* PAGE_SCRIPT_BODY = R"js(
  const parse = JSON.parse;
  const EventOf = CustomEvent;
  const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  const listen = uncurry(EventTarget.prototype.addEventListener);
  const Observer = MutationObserver;
  const observe = uncurry(MutationObserver.prototype.observe);
  const detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  const later = queueMicrotask.bind(window);
  const pending = Object.create(null);

  const invoke = (name, args) => new PromiseOf((resolve, reject) => {
    if (typeof name !== 'string') {
      reject('Command name must be a string');
      return;
    }
    const id = newId();
    let request;
    try {
      const bytes = bytesOf(args);
      if (bytes !== null) {
        request = {__proto__: null, id, name, bytes: base64Of(bytes)};
      } else {
        const text = args === undefined ? '{}' : stringify(args);
        if (typeof text !== 'string') {
          reject('Arguments cannot be sent as JSON');
          return;
        }
        request = {__proto__: null, id, name, args: text};
      }
    } catch (error) {
      reject('Arguments cannot be sent: ' + describe(error));
      return;
    }
    pending[id] = {__proto__: null, resolve, reject};
    const detail = stringify(request);
    if (send(detail)) {
      return;
    }
    // Called right after document.open(): the relay is back once the observers have run.
    later(() => {
      if (!send(detail)) {
        delete pending[id];
        reject('Command could not reach the bridge');
      }
    });
  });

  // The relay cancels every request it takes.
  const send = (detail) =>
      !dispatch(doc, new EventOf(REQUEST, {__proto__: null, detail, cancelable: true}));

  const onResponse = (event) => {
    let answer;
    try {
      const detail = detailOf(event);
      if (typeof detail !== 'string') {
        return;
      }
      answer = parse(detail);
    } catch (_) {
      return;
    }
    if (answer === null || typeof answer !== 'object' || typeof answer.id !== 'string') {
      return;
    }
    const waiting = pending[answer.id];
    if (waiting === undefined) {
      return;
    }
    delete pending[answer.id];
    if (answer.ok === true && answer.bulk === true) {
      // The text itself follows at once as the next event's detail.
      bulkFor = {__proto__: null, waiting, string: answer.string === true};
    } else if (answer.ok === true && typeof answer.json === 'string') {
      let value;
      try {
        value = parse(answer.json);
      } catch (_) {
        waiting.reject('Command answered with malformed JSON');
        return;
      }
      waiting.resolve(value);
    } else {
      waiting.reject(typeof answer.error === 'string' ? answer.error : 'Command failed');
    }
  };

  // A large answer's text, handed over as it is: a string crosses from the relay's world
  // without a copy, where a JSON envelope would be written and parsed again.
  let bulkFor = null;
  const onBulk = (event) => {
    const awaiting = bulkFor;
    bulkFor = null;
    if (awaiting === null) {
      return;
    }
    let text;
    try {
      text = detailOf(event);
    } catch (_) {
      text = undefined;
    }
    if (typeof text !== 'string') {
      awaiting.waiting.reject('Command answer could not be read');
    } else if (awaiting.string) {
      awaiting.waiting.resolve(text);
    } else {
      let value;
      try {
        value = parse(text);
      } catch (_) {
        awaiting.waiting.reject('Command answered with malformed JSON');
        return;
      }
      awaiting.waiting.resolve(value);
    }
  };

  // Adding the same listener again is a no-op, so this runs whenever it might be gone.
  const arm = () => {
    listen(doc, RESPONSE, onResponse);
    listen(doc, BULK, onBulk);
  };
  arm();
  observe(new Observer(arm), doc, {__proto__: null, childList: true});

  Object.defineProperty(window, 'quorvane', {
    value: Object.freeze({invoke: (name, args) => invoke(name, args)}),
    writable: false,
    configurable: false,
    enumerable: true,
  });
)js";

const std::string& page_script() {
    static const std::string script =
        std::string(PAGE_SCRIPT_HEAD) + BRIDGE_CALL_HELPERS + PAGE_SCRIPT_BODY;
    return script;
}

// Runs in the isolated world of every frame. Page script cannot see or patch this world, so the
// origin read here is the engine's. self.origin is the document's real origin: a sandboxed frame
// is "null" there while location.origin still names the URL's host.
//
// Like the page script it keeps its listener through document.open(), and a second run in the
// same window only re-arms the first: two listeners would post every call twice. Its global
// lives in this world only, out of the page's reach; read as an own property, so an element of
// that id or name (which window shows in every world) cannot stand in for it.
constexpr const char* RELAY_SCRIPT = R"js(
  const RELAY = 'quorvaneRelay';
  const earlier = Object.getOwnPropertyDescriptor(window, RELAY);
  if (earlier !== undefined) {
    earlier.value();
    return;
  }
  const handler = window.webkit.messageHandlers[HANDLER];
  const callerOrigin = () => (self.origin === 'null' ? 'null' : location.origin);
  const PIECES_AHEAD = 3;

  const respond = (id, answer) => {
    const detail = JSON.stringify(Object.assign({id}, answer));
    document.dispatchEvent(new CustomEvent(RESPONSE, {detail}));
  };

  const describe = (error) => {
    try {
      return String(error && error.message !== undefined ? error.message : error);
    } catch (_) {
      return 'Command failed';
    }
  };

  // Every answer comes back as the reason of a refused promise, an Error whose message is
  // marked: "ok:" and the answer's JSON text, "error:" and the error text, "bulk:" and how to
  // read a large answer, or "piece <index>:" and a piece of one. The engine carries a message as
  // plain text, where a value is first converted in a script context of the program's that the
  // engine replaces after ten idle seconds, which a long command outlives. Anything else (a
  // value, a refusal without a mark, the engine's own) is no answer of ours.
  const markedText = (refusal, head) => {
    let message;
    try {
      message = refusal.message;
    } catch (_) {
      return null;
    }
    return typeof message === 'string' && message.startsWith(head) ?
        message.slice(head.length) : null;
  };

  // A large answer waits in the program under a token: read it piece by piece over the
  // handler, which only this world can reach, then hand the page the one string.
  // PIECES_AHEAD pieces are on their way at a time: while this process takes one in, the
  // program already hands the engine the next (four were no faster, eight slower).
  const readBulk = (id, reply) => {
    const count = reply.pieces;
    const parts = [];
    let asked = 0;
    let arrived = 0;
    let over = false;
    const failed = (error) => {
      over = true;
      parts.length = 0;
      respond(id, {ok: false, error: 'Command answer could not be read: ' + describe(error)});
    };
    const finish = () => {
      over = true;
      let text;
      try {
        text = parts.join('');
      } catch (error) {
        failed(error);
        return;
      }
      parts.length = 0;
      respond(id, {ok: true, bulk: true, string: reply.string === true});
      document.dispatchEvent(new CustomEvent(BULK, {detail: text}));
    };
    const ask = () => {
      const index = asked++;
      const take = (refusal) => {
        if (over) {
          return;
        }
        const text = markedText(refusal, 'piece ' + index + ':');
        if (text === null) {
          failed(refusal);
          return;
        }
        parts[index] = text;
        if (++arrived === count) {
          finish();
        } else if (asked < count) {
          ask();
        }
      };
      handler.postMessage({origin: callerOrigin(), pull: reply.bulk, index}).then(() => {
        if (!over) {
          failed('malformed piece');
        }
      }, take);
    };
    if (typeof count !== 'number' || !(count >= 1) || count !== Math.floor(count)) {
      failed('malformed answer');
      return;
    }
    while (asked < count && asked < PIECES_AHEAD) {
      ask();
    }
  };

  const deliver = (id, refusal) => {
    const json = markedText(refusal, 'ok:');
    if (json !== null) {
      respond(id, {ok: true, json});
      return;
    }
    const error = markedText(refusal, 'error:');
    if (error !== null) {
      respond(id, {ok: false, error});
      return;
    }
    const bulk = markedText(refusal, 'bulk:');
    let reply = null;
    try {
      reply = bulk === null ? null : JSON.parse(bulk);
    } catch (_) {
      reply = null;
    }
    if (reply !== null && typeof reply === 'object' && typeof reply.bulk === 'string') {
      readBulk(id, reply);
    } else {
      respond(id, {ok: false, error: 'Command failed'});
    }
  };

  const onRequest = (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') {
      return;
    }
    let request;
    try {
      request = JSON.parse(detail);
    } catch (_) {
      return;
    }
    if (request === null || typeof request !== 'object' || typeof request.id !== 'string' ||
        typeof request.name !== 'string') {
      return;
    }
    event.preventDefault();
    const id = request.id;
    const message = {origin: callerOrigin(), name: request.name};
    if (typeof request.bytes === 'string') {
      message.bytes = request.bytes;
    } else if (typeof request.args === 'string') {
      try {
        JSON.parse(request.args);
      } catch (_) {
        respond(id, {ok: false, error: 'Arguments are not valid JSON'});
        return;
      }
      message.args = request.args;
    } else {
      respond(id, {ok: false, error: 'Arguments are missing'});
      return;
    }
    handler.postMessage(message).then(
        () => respond(id, {ok: false, error: 'Command failed'}), (refusal) => deliver(id, refusal));
  };

  const arm = () => document.addEventListener(REQUEST, onRequest);
  Object.defineProperty(window, RELAY, {value: arm});
  arm();
  new MutationObserver(arm).observe(document, {childList: true});
)js";

std::string quoted(const char* text) {
    return std::string("'") + text + "'";
}

// Both scripts share one preamble naming the events, so the two worlds cannot drift apart.
std::string wrap(const char* body) {
    return "(() => {\n  'use strict';\n  const REQUEST = " + quoted(BRIDGE_REQUEST_EVENT) +
           ";\n  const RESPONSE = " + quoted(BRIDGE_RESPONSE_EVENT) +
           ";\n  const BULK = " + quoted(BRIDGE_BULK_EVENT) +
           ";\n  const HANDLER = " + quoted(BRIDGE_HANDLER) + ";\n" + body + "})();\n";
}

using ScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>>;
using ScriptReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, Releaser<webkit_script_message_reply_unref>>;

std::string valid_utf8(const std::string& text) {
    GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed ? std::string(fixed.get()) : std::string();
}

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
            send(false, "Command was not answered");
            return;
        }
        // Engine objects are only touched on the UI thread, even to let them go.
        auto orphan = std::make_shared<PendingAnswer>(std::move(reply_));
        post_to_ui([orphan] { orphan->send(false, "Command was not answered"); });
    }

    void set_origin(std::string origin) { road_.origin = std::move(origin); }

    // A success travels as JSON text and is parsed only in the page, which rejects text that is
    // not JSON: a value handed over as an object would lose the key order of the answer.
    void send(bool ok, std::string text) {
        if (!reply_) {
            return;
        }
        if (ok && text.size() >= BULK_ANSWER_MIN_BYTES && road_.answers) {
            send_bulk(std::move(text));
            return;
        }
        finish((ok ? "ok:" : "error:") + valid_utf8(text));
    }

    // The answer is the Base64 text of `file`: the relay reads it piece by piece, each made from
    // the file when it is asked for, so the whole text is never held and the first piece goes
    // at once. A small one goes as text.
    void send_file(std::shared_ptr<Base64File> file, const std::string& error_prefix) {
        if (!reply_) {
            return;
        }
        if (file->text_length() + 2 >= BULK_ANSWER_MIN_BYTES && road_.answers) {
            announce(road_.answers->add_file(std::move(file), road_.origin, road_.view,
                                             BULK_PIECE_BYTES));
            return;
        }
        auto text = file->text("ok:\"", "\"");
        finish(text ? *text : "error:" + valid_utf8(error_prefix + text.error()));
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
            finish("error:Command answer could not be handed over");
            return;
        }
        // The token is hex digits, so it needs no escaping inside the JSON string.
        finish("bulk:{\"bulk\":\"" + *token +
               "\",\"pieces\":" + std::to_string(kept->piece_starts.size()) +
               ",\"string\":" + (kept->is_string ? "true" : "false") + "}");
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
                pending->send_file(file, error_prefix);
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

bool is_base64(const std::string& text) {
    if (text.size() % 4 != 0) {
        return false;
    }
    for (char c : text) {
        if (!g_ascii_isalnum(c) && c != '+' && c != '/' && c != '=') {
            return false;
        }
    }
    return true;
}

std::optional<InvokePayload> payload_of(JSCValue* message) {
    if (auto encoded = string_property(message, "bytes")) {
        if (!is_base64(*encoded)) {
            return std::nullopt;
        }
        BytesArgs bytes;
        if (!encoded->empty()) {
            gsize length = 0;
            GCharPtr decoded(reinterpret_cast<gchar*>(g_base64_decode(encoded->c_str(), &length)));
            const auto* first = reinterpret_cast<const std::uint8_t*>(decoded.get());
            bytes.bytes.assign(first, first + length);
        }
        return InvokePayload(std::move(bytes));
    }
    if (auto text = string_property(message, "args")) {
        return InvokePayload(JsonArgs{std::move(*text)});
    }
    return std::nullopt;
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
    const std::string relay = wrap(RELAY_SCRIPT);
    ScriptPtr relay_script(webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, relay_script.get());
    const std::string page = wrap(page_script().c_str());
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
    if (!jsc_value_is_object(message)) {
        answer.reject("Malformed bridge message");
        return TRUE;
    }
    auto origin = string_property(message, "origin");
    auto name = string_property(message, "name");
    auto payload = payload_of(message);
    if (!origin || !name || !payload) {
        answer.reject("Malformed bridge message");
        return TRUE;
    }
    pending->set_origin(*origin);
    InvokeRequest request{std::move(*name), std::move(*origin), std::move(*payload),
                          std::move(answer)};
    run_guarded("command handler", [&] { bridge->dispatch_(request); });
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
        text.assign("piece " + std::to_string(*at) + ":");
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
