// WebView2: runs first in every document. Only the top-level document reaches the program: the
// runtime delivers an iframe's postMessage elsewhere, so a frame's calls are refused here at once
// rather than left hanging. Everything it uses is taken up front, so a page that later replaces
// built-ins cannot break its own calls; an answer counts only when it carries the random id of a
// call this document made.
(() => {
  'use strict';
  if (Object.getOwnPropertyDescriptor(window, 'quorvane') !== undefined) {
    return;
  }
  const webview = window.chrome && window.chrome.webview;
  const reachable = window === window.top && !!webview;
  const post = reachable ? webview.postMessage.bind(webview) : null;
  const pending = Object.create(null);

  // @include call_helpers.js

  // @include fetch_helpers.js

  const doc = newId();

  const invoke = (name, args) => new PromiseOf((resolve, reject) => {
    if (typeof name !== 'string') {
      reject('Command name must be a string');
      return;
    }
    if (!reachable) {
      reject('Command could not reach the bridge');
      return;
    }
    const id = newId();
    const encoded = encodedArgs(args);
    if (typeof encoded === 'string') {
      reject(encoded);
      return;
    }
    const request = {doc, id, name, ...encoded};
    pending[id] = {__proto__: null, resolve, reject};
    try {
      post(stringify(request));
    } catch (_) {
      delete pending[id];
      reject('Command could not reach the bridge');
    }
  });

  if (reachable) {
    webview.addEventListener('message', (event) => {
      const answer = event.data;
      if (answer === null || typeof answer !== 'object' || typeof answer.id !== 'string') {
        return;
      }
      const waiting = pending[answer.id];
      if (waiting === undefined) {
        return;
      }
      delete pending[answer.id];
      if (answer.ok === true && typeof answer.bulk === 'string') {
        readBulk(answer, waiting);
      } else if (answer.ok === true) {
        waiting.resolve(answer.value);
      } else {
        waiting.reject(typeof answer.error === 'string' ? answer.error : 'Command failed');
      }
    });
    post(stringify({doc}));
    // A document restored from the back/forward cache is the view's document again.
    window.addEventListener('pageshow', (event) => {
      if (event.persisted) {
        post(stringify({doc}));
      }
    });
  }

  Object.defineProperty(window, 'quorvane', {
    value: Object.freeze({invoke: (name, args) => invoke(name, args)}),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
