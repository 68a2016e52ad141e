// WebKitGTK: runs in the page's own world of every frame, before the page's scripts. Everything
// it uses is taken up front, so a page that later replaces built-ins cannot break its own calls.
// It trusts nothing that comes back except an answer carrying the random id of a call it made.
//
// document.open() (and a document.write() after load) drops every listener of the document and
// the window, in every world, and the engine then runs the scripts again in the same window.
// This run's closure holds the calls in flight, so a second run leaves everything to it: a
// mutation observer, which open() keeps, sees the old children go and puts the listener back.
(() => {
  'use strict';

  // @include webkit_names.js

  if (Object.getOwnPropertyDescriptor(window, 'quorvane') !== undefined) {
    return;
  }
  const doc = document;

  // @include call_helpers.js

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
    const encoded = encodedArgs(args);
    if (typeof encoded === 'string') {
      reject(encoded);
      return;
    }
    const request = {__proto__: null, id, name, ...encoded};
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
})();
