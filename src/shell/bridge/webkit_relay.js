// WebKitGTK: runs in the isolated world of every frame. Page script cannot see or patch this world,
// so the origin read here is the engine's. self.origin is the document's real origin: a sandboxed
// frame is "null" there while location.origin still names the URL's host.
//
// Like the page script it keeps its listener through document.open(), and a second run in the
// same window only re-arms the first: two listeners would post every call twice. Its global
// lives in this world only, out of the page's reach; read as an own property, so an element of
// that id or name (which window shows in every world) cannot stand in for it.
(() => {
  'use strict';

  // @include webkit_names.js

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
    return typeof message === 'string' && message.startsWith(head) ? message.slice(head.length) :
                                                                     null;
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
})();
