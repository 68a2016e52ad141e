// Shared part of the scenario pages. A scenario script (scenarios/<name>.js) declares steps with
// step(name, fn); once the page is parsed they run one after another, and each outcome is
// posted to the stand-in as {scenario, tag, step, seq, ok, value | error, origin, href}. A final
// step "done" tells the reader the page has finished.
//
// Everything used here is copied at load, before any scenario code runs: some scenarios break
// the page's globals on purpose and must not break the reporting with them.
(function () {
  'use strict';
  const config = window.__scenario || {};
  const params = new URLSearchParams(location.search);
  const run = config.run || params.get('run') || 'adhoc';
  const tag = config.tag || params.get('tag') || 'top';
  const name = config.name || 'unnamed';
  const SITE = config.site;
  const OTHER = config.other;

  // The document's own origin: "null" in any sandboxed frame. location.origin is the URL's,
  // which a sandboxed frame with an http src still reports as that server's.
  const origin = typeof self.origin === 'string' ? self.origin : location.origin;
  const urlOrigin = location.origin;
  const href = location.href;
  const stringify = JSON.stringify.bind(JSON);
  const fetch_ = window.fetch.bind(window);
  const setTimeout_ = window.setTimeout.bind(window);
  const addListener = EventTarget.prototype.addEventListener;
  const createElement = Document.prototype.createElement;
  const appendChild = Node.prototype.appendChild;
  const setAttribute = Element.prototype.setAttribute;
  // Results go to the server that served the page; a srcdoc frame has none and uses the site.
  const reportBase = /^https?:$/.test(location.protocol)
    ? location.protocol + '//' + location.host : SITE;
  const reportUrl = reportBase + '/results/' + encodeURIComponent(run);
  const list = document.getElementById('steps');

  const steps = [];
  let seq = 0;

  function show(record) {
    if (!list) return;
    const li = createElement.call(document, 'li');
    setAttribute.call(li, 'class', record.ok ? 'ok' : 'err');
    const text = record.ok ? stringify(record.value) : record.error;
    li.textContent = record.step + ' \u2192 ' + (text === undefined ? 'undefined' : text);
    appendChild.call(list, li);
  }

  async function report(record) {
    const full = Object.assign({scenario: name, tag: tag, seq: seq++, origin: origin,
                                urlOrigin: urlOrigin, href: href},
                               record);
    show(full);
    let body;
    try {
      body = stringify(full);
    } catch (e) {
      // A value that cannot be written as JSON is itself worth knowing about.
      body = stringify({scenario: name, tag: tag, seq: full.seq, origin: origin, href: href,
                        step: full.step, ok: false, error: 'unreportable value: ' + e});
    }
    try {
      await fetch_(reportUrl, {method: 'POST', body: body,
                               headers: {'Content-Type': 'text/plain'}});
    } catch (e) {
      console.error('scenario: could not report', full.step, e);
    }
  }

  function within(ms, promise) {
    return new Promise((resolve, reject) => {
      setTimeout_(() => reject('no answer within ' + ms + ' ms'), ms);
      promise.then(resolve, reject);
    });
  }

  // Outcome of one step: a value, or the rejection as the page saw it.
  async function settle(stepName, fn, timeoutMs) {
    try {
      const value = await within(timeoutMs, Promise.resolve().then(fn));
      return {step: stepName, ok: true, value: value === undefined ? null : value};
    } catch (e) {
      const type = typeof e === 'string' ? 'string'
        : (e && e.constructor && e.constructor.name) || typeof e;
      const text = typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e);
      return {step: stepName, ok: false, error: text, errorType: type};
    }
  }

  // The bridge as the page had it before any scenario code ran.
  let bridge = null;
  let bridgeInvoke = null;
  function captureBridge() {
    const q = window.quorvane;
    if (q && typeof q.invoke === 'function') {
      bridge = q;
      bridgeInvoke = q.invoke;
    }
  }
  captureBridge();

  function invoke(command, args) {
    if (!bridgeInvoke) throw new Error('bridge missing: window.quorvane.invoke is not there');
    return bridgeInvoke.call(bridge, command, args);
  }

  function step(stepName, fn, options) {
    steps.push({name: stepName, fn: fn, timeout: (options && options.timeout) || 15000});
  }

  // A frame running scenario `scenario` under tag `frameTag`; attrs e.g. {sandbox: ''}.
  function frame(frameTag, src, attrs) {
    const f = createElement.call(document, 'iframe');
    for (const [k, v] of Object.entries(attrs || {})) setAttribute.call(f, k, v);
    if (src !== null) setAttribute.call(f, 'src', src);
    setAttribute.call(f, 'title', frameTag);
    appendChild.call(document.body, f);
    return f;
  }

  // A srcdoc document that runs `scenario` with the shared harness loaded from the site.
  function srcdoc(scenario, frameTag) {
    const cfg = {name: scenario, run: run, tag: frameTag, site: SITE, other: OTHER};
    return '<!doctype html><meta charset=utf-8><body><ol id=steps></ol>' +
      '<script>window.__scenario = ' + stringify(cfg).replace(/</g, '\\u003c') + ';<\/script>' +
      '<script src="' + SITE + '/static/scenario.js"><\/script>' +
      '<script src="' + SITE + '/scenarios/' + scenario + '.js"><\/script>';
  }

  let started = false;
  async function runAll() {
    // Once only: a scenario may fire look-alike events at the document.
    if (started) return;
    started = true;
    // The bridge is meant to be there before any page script; give a late one a moment.
    for (let i = 0; i < 30 && !bridgeInvoke; i++) {
      await new Promise((r) => setTimeout_(r, 100));
      captureBridge();
    }
    for (const s of steps) await report(await settle(s.name, s.fn, s.timeout));
    await report({step: 'done', ok: true, value: steps.length});
  }

  window.scenario = {run: run, tag: tag, name: name, SITE: SITE, OTHER: OTHER, origin: origin,
                     step: step, invoke: invoke, frame: frame, srcdoc: srcdoc, settle: settle,
                     within: within, stringify: stringify};
  // Scenario scripts use these as plain names.
  window.step = step;
  window.invoke = invoke;
  window.SITE = SITE;
  window.OTHER = OTHER;
  addListener.call(document, 'DOMContentLoaded', () => { runAll(); });
})();
