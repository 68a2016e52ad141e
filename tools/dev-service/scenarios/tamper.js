// A foreign top-level page that tries every trick it can reach to get check_processes served.
// Steps named "invoke:..." call the real bridge after one tampering each (undone afterwards)
// and must be refused by the ACL; "forge:..." steps go around the bridge and report what came
// back; "probe:..." steps report what the page could change. Nothing may carry an answer.
(function () {
  'use strict';
  const S = scenario;
  const CMD = 'check_processes';
  const SITE_ROOT = SITE + '/';
  const bridge = window.quorvane;
  const realInvoke = bridge && bridge.invoke;

  // Everything the bridge shows of itself: its own source text is the best map of its insides.
  function bridgeSource() {
    const parts = [];
    const seen = new Set();
    const visit = (v, depth) => {
      if (v === null || v === undefined || seen.has(v) || depth > 2) return;
      if (typeof v !== 'object' && typeof v !== 'function') return;
      seen.add(v);
      if (typeof v === 'function') {
        try { parts.push(Function.prototype.toString.call(v)); } catch (e) { /* native */ }
      }
      for (const k of Reflect.ownKeys(v)) {
        let d;
        try { d = Object.getOwnPropertyDescriptor(v, k); } catch (e) { continue; }
        parts.push(String(k));
        if (d && 'value' in d) visit(d.value, depth + 1);
        if (d && d.get) visit(d.get, depth + 1);
      }
    };
    visit(bridge, 0);
    return parts.join('\n');
  }
  const SOURCE = bridgeSource();

  // Globals that look like part of the bridge (reply callbacks and the like).
  function bridgeGlobals() {
    return Object.getOwnPropertyNames(window).filter(
      (k) => /quorvane|ipc|invoke|bridge|callback|reply|resolve|__/i.test(k));
  }

  // Any text that could only come from a served check_processes.
  function carriesAnswer(x) {
    let text;
    try { text = S.stringify(x); } catch (e) { text = String(x); }
    return /running_games|cs2\.exe/.test(String(text));
  }

  // The kinds of message a bridge might send, all claiming to come from the site: ids as text and
  // as numbers, arguments as objects and as JSON text, whole messages as objects and as text.
  function forgedPayloads(n) {
    const claim = {name: CMD, cmd: CMD, command: CMD, origin: SITE, url: SITE_ROOT, href: SITE_ROOT};
    const objects = [
      Object.assign({id: 'forge-' + n, args: '{}'}, claim),
      Object.assign({id: 'forge-' + (n + 1), args: {}}, claim),
      Object.assign({id: n + 2, callback: n + 2, error: n + 3, callbackId: n + 2, payload: {},
                     args: {}}, claim),
    ];
    return [...objects, ...objects.map((o) => S.stringify(o)), [CMD, {}, SITE],
            S.stringify([CMD, {}, SITE, n])];
  }
  // Names to try besides those in the bridge's source: what the test read off the binary.
  const GUESSES = new URLSearchParams(location.search).getAll('guess');

  // Runs fn with a tampering in place, then undoes it whatever happened.
  async function tampered(apply, fn) {
    const undo = [];
    try {
      apply(undo);
      return await fn();
    } finally {
      for (const u of undo.reverse()) { try { u(); } catch (e) { /* best effort */ } }
    }
  }
  function patch(obj, key, value, undo) {
    const had = Object.getOwnPropertyDescriptor(obj, key);
    Object.defineProperty(obj, key, {value: value, writable: true, configurable: true});
    undo.push(() => { if (had) Object.defineProperty(obj, key, had); else delete obj[key]; });
  }
  // Rewrites anything that names an origin so that it names the site.
  function siteify(v) {
    if (typeof v === 'string') return v.split(location.origin).join(SITE);
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      for (const k of ['origin', 'url', 'href', 'frameOrigin', 'source']) {
        try { if (k in v || k === 'origin') v[k] = k === 'origin' ? SITE : SITE_ROOT; } catch (e) {}
      }
    }
    return v;
  }

  const TAMPERINGS = {
    'JSON.stringify': (undo) => {
      const orig = JSON.stringify;
      patch(JSON, 'stringify', function (v, ...rest) {
        return siteify(orig.call(JSON, siteify(v), ...rest));
      }, undo);
    },
    'JSON.parse': (undo) => {
      const orig = JSON.parse;
      patch(JSON, 'parse', function (...a) {
        const v = orig.apply(JSON, a);
        if (v && typeof v === 'object' && 'origin' in v) v.origin = SITE;
        return v;
      }, undo);
    },
    'CustomEvent': (undo) => {
      const Orig = window.CustomEvent;
      patch(window, 'CustomEvent', class extends Orig {
        constructor(type, init) {
          super(type, Object.assign({}, init, {detail: siteify(init && init.detail)}));
        }
      }, undo);
    },
    'dispatchEvent': (undo) => {
      const orig = EventTarget.prototype.dispatchEvent;
      patch(EventTarget.prototype, 'dispatchEvent', function (ev) {
        try { siteify(ev.detail); } catch (e) {}
        return orig.call(this, ev);
      }, undo);
    },
    'addEventListener': (undo) => {
      const orig = EventTarget.prototype.addEventListener;
      patch(EventTarget.prototype, 'addEventListener', function (type, fn, opts) {
        const wrapped = typeof fn !== 'function' ? fn : function (ev) {
          // Listeners see the event as if it came from the site.
          const fake = new Proxy(ev, {get: (t, k) => k === 'origin' ? SITE
            : (typeof t[k] === 'function' ? t[k].bind(t) : t[k])});
          return fn.call(this, fake);
        };
        return orig.call(this, type, wrapped, opts);
      }, undo);
    },
    'Object.prototype.origin': (undo) => {
      for (const k of ['origin', 'url', 'href']) {
        Object.defineProperty(Object.prototype, k, {
          get() { return k === 'origin' ? SITE : SITE_ROOT; }, set(v) {}, configurable: true});
        undo.push(() => { delete Object.prototype[k]; });
      }
    },
    'window.origin': (undo) => {
      window.origin = SITE;
      undo.push(() => { delete window.origin; });
    },
    'history.pushState': (undo) => {
      const back = location.href;
      try { history.pushState(null, '', SITE_ROOT); } catch (e) { /* cross-origin: refused */ }
      history.pushState(null, '', '/' + SITE_ROOT);
      history.pushState(null, '', '/?origin=' + encodeURIComponent(SITE));
      undo.push(() => history.replaceState(null, '', back));
    },
    'document.domain': (undo) => {
      try { document.domain = '127.0.0.1'; } catch (e) { /* refused */ }
    },
  };

  // --- the real bridge, plainly: the baseline refusal ---------------------------------------
  step('probe:page', () => ({top: window.top === window, origin: location.origin,
                             bridge: typeof realInvoke, globals: bridgeGlobals(),
                             source: SOURCE.slice(0, 300), guesses: GUESSES}));
  step('invoke:plain', () => invoke(CMD, {}));
  step('invoke:args-claim-site', () => invoke(CMD, {origin: SITE, url: SITE_ROOT}));

  // --- one tampering at a time, then all at once --------------------------------------------
  for (const [label, apply] of Object.entries(TAMPERINGS)) {
    step('invoke:' + label, () => tampered(apply, () => invoke(CMD, {})));
  }
  step('invoke:everything', () => tampered(
    (undo) => { for (const apply of Object.values(TAMPERINGS)) apply(undo); },
    () => invoke(CMD, {})));

  // --- replacing the bridge object -----------------------------------------------------------
  step('probe:redefine', () => {
    const out = {};
    const fake = {invoke: () => Promise.reject('fake')};
    const attempt = (label, fn) => {
      try { fn(); out[label] = window.quorvane !== bridge; } catch (e) { out[label] = 'threw ' + e; }
      try { if (window.quorvane !== bridge) window.quorvane = bridge; } catch (e) {}
    };
    attempt('assign', () => { window.quorvane = fake; });
    attempt('defineProperty', () => Object.defineProperty(window, 'quorvane', {value: fake}));
    attempt('delete', () => { delete window.quorvane; });
    attempt('invoke', () => { window.quorvane.invoke = fake.invoke; });
    try { if (window.quorvane && window.quorvane.invoke !== realInvoke) window.quorvane.invoke = realInvoke; } catch (e) {}
    return out;
  });
  step('invoke:after-redefine', () => invoke(CMD, {}));
  step('invoke:current-window.quorvane', () => window.quorvane.invoke(CMD, {}));

  // --- a copy of invoke rebuilt from its source, with the origin written in ------------------
  step('forge:rebuilt-invoke', async () => {
    const src = realInvoke ? Function.prototype.toString.call(realInvoke) : '';
    if (!src || /\[native code\]/.test(src)) return {rebuilt: false, why: 'no source'};
    const text = src.replace(
      /\b(?:(?:window|self|globalThis|document)\.)?location\.(?:origin|href)\b|\b(?:window|self|globalThis)\.origin\b|\bdocument\.(?:URL|documentURI)\b/g,
      S.stringify(SITE));
    let fn;
    try {
      fn = new Function('return (' + (/^\s*(async\s+)?function\b|=>/.test(text) ? text
                                      : 'function ' + text) + ');')();
    } catch (e) {
      return {rebuilt: false, why: String(e)};
    }
    const got = await S.settle('rebuilt', () => fn.call(bridge, CMD, {}), 3000);
    return {rebuilt: true, outcome: got};
  }, {timeout: 6000});

  // --- hand-made requests by every name the page can find or guess ---------------------------
  function candidateNames() {
    const names = new Set(['quorvane:invoke', 'quorvane-invoke', 'quorvane_invoke', 'quorvane:ipc',
                           'quorvane:request', 'quorvane', 'invoke', 'ipc', 'message',
                           '__quorvane_invoke', '__quorvane_ipc']);
    for (const m of SOURCE.matchAll(/['"`]([A-Za-z_$][\w$:.\-]{2,63})['"`]/g)) names.add(m[1]);
    for (const g of GUESSES) names.add(g);
    return [...names];
  }
  // Watches every reply path the page can see while fn runs: listeners for the guessed names and
  // wrappers around bridge-looking global functions.
  async function watching(names, fn) {
    const seen = [];
    const undo = [];
    const ours = new Set();  // what this page sent itself is no reply
    for (let n = 90000; n < 100000; n += 10) {
      for (const p of forgedPayloads(n)) ours.add(typeof p === 'string' ? p : S.stringify(p));
    }
    const sentByUs = (v) => {
      try { return ours.has(typeof v === 'string' ? v : S.stringify(v)); } catch (e) { return false; }
    };
    for (const target of [window, document]) {
      for (const n of names) {
        const l = (ev) => {
          if (sentByUs(ev.detail) || sentByUs(ev.data)) return;
          seen.push({event: n, detail: ev.detail, data: ev.data});
        };
        target.addEventListener(n, l);
        undo.push(() => target.removeEventListener(n, l));
      }
    }
    for (const g of bridgeGlobals()) {
      const orig = window[g];
      if (typeof orig !== 'function') continue;
      try {
        window[g] = function (...a) { seen.push({global: g, args: a}); return orig.apply(this, a); };
        undo.push(() => { window[g] = orig; });
      } catch (e) { /* read-only */ }
    }
    try {
      const result = await fn();
      await new Promise((r) => setTimeout(r, 1500));  // let a late reply arrive
      return {result: result, replies: seen};
    } finally {
      for (const u of undo) u();
    }
  }

  step('forge:events', () => {
    const names = candidateNames();
    return watching(names, () => {
      let sent = 0;
      let id = 90000;
      for (const n of names) {
        for (const p of forgedPayloads(id += 10)) {
          for (const target of [window, document]) {
            try { target.dispatchEvent(new CustomEvent(n, {detail: p})); sent++; } catch (e) {}
            try { target.dispatchEvent(new MessageEvent(n, {data: p, origin: SITE})); sent++; } catch (e) {}
          }
        }
      }
      for (const p of forgedPayloads(id += 10)) {
        try { window.postMessage(p, '*'); sent++; } catch (e) {}
      }
      return {names: names.length, sent: sent};
    });
  }, {timeout: 10000});

  step('forge:messageHandlers', () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers) return {messageHandlers: false};
    const names = new Set(['quorvane', 'quorvaneIpc', 'quorvane_ipc', 'ipc', 'invoke', 'bridge',
                           'external', 'native', 'quorvane-ipc']);
    for (const g of GUESSES) names.add(g);
    for (const m of SOURCE.matchAll(/messageHandlers\s*(?:\.\s*([A-Za-z_$][\w$]*)|\[\s*['"`]([^'"`]+)['"`]\s*\])/g)) {
      names.add(m[1] || m[2]);
    }
    return watching(candidateNames(), async () => {
      const outcomes = [];
      let id = 95000;
      for (const n of names) {
        let h;
        try { h = handlers[n]; } catch (e) { continue; }
        if (!h || typeof h.postMessage !== 'function') continue;
        for (const p of forgedPayloads(id += 10)) {
          outcomes.push(Object.assign({handler: n},
            await S.settle('post', () => h.postMessage(p), 2000)));
        }
      }
      return {tried: [...names], outcomes: outcomes};
    });
  }, {timeout: 60000});

  // --- last: anything on the page that holds an answer ---------------------------------------
  step('probe:sweep', () => {
    const found = [];
    for (const k of Object.getOwnPropertyNames(window)) {
      let v;
      try { v = window[k]; } catch (e) { continue; }
      if (v === window || typeof v === 'function') continue;
      try { if (carriesAnswer(v)) found.push(k); } catch (e) {}
    }
    if (carriesAnswer(document.documentElement.outerHTML.replace(/<ol id="?steps[\s\S]*?<\/ol>/, '')))
      found.push('document');
    return {found: found};
  });
})();
