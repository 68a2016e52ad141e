// The console: one card per command, answers listed newest first.
(function () {
  'use strict';
  const COMMANDS = [
    {name: 'start_match_monitor', fields: [
      {key: 'matchId', value: 'dev-match-1'},
      {key: 'game', value: 'cs2'},
      {key: 'username', value: 'dev-player'},
      {key: 'durationMinutes', value: '30', type: 'number'},
    ]},
    {name: 'stop_match_monitor'},
    {name: 'get_monitor_status'},
    {name: 'read_audit_zip'},
    {name: 'is_monitoring_supported'},
    {name: 'check_processes'},
    {name: 'get_app_data_path'},
  ];

  const $ = (id) => document.getElementById(id);
  const el = (tag, props, ...kids) => {
    const e = Object.assign(document.createElement(tag), props || {});
    for (const k of kids) e.append(k);
    return e;
  };

  $('origin').textContent = location.origin;
  const bridgeThere = () => !!(window.quorvane && typeof window.quorvane.invoke === 'function');
  const showBridge = () => {
    $('bridge').textContent = bridgeThere() ? 'window.quorvane present' : 'not present (not in the app?)';
  };
  showBridge();
  setTimeout(showBridge, 1000);

  function stamp() {
    const d = new Date();
    const p = (n, w) => String(n).padStart(w || 2, '0');
    return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
  }

  function log(name, args, ok, payload) {
    const text = ok ? JSON.stringify(payload, null, 2)
      : (typeof payload === 'string' ? payload : `${payload} (a ${typeof payload}, not a string)`);
    const entry = el('li', {className: ok ? 'ok' : 'err'},
      el('div', {className: 'entry-head'},
        el('span', {className: 'time mono', textContent: stamp()}),
        el('span', {className: 'badge', textContent: ok ? 'answer' : 'rejected'}),
        el('code', {textContent: `${name}(${JSON.stringify(args)})`})),
      el('pre', {textContent: text}));
    $('log').prepend(entry);
  }

  async function call(name, args) {
    try {
      if (!bridgeThere()) throw new Error('window.quorvane is not there: open this page in the app');
      log(name, args, true, await window.quorvane.invoke(name, args));
    } catch (e) {
      log(name, args, false, e instanceof Error ? e.message : e);
    }
  }

  for (const c of COMMANDS) {
    const inputs = {};
    const fields = el('div', {className: 'fields'});
    for (const f of c.fields || []) {
      const id = `${c.name}-${f.key}`;
      inputs[f.key] = el('input', {id, value: f.value, type: f.type || 'text'});
      fields.append(el('label', {htmlFor: id, textContent: f.key}), inputs[f.key]);
    }
    const args = () => Object.fromEntries(Object.entries(inputs).map(
      ([k, i]) => [k, i.type === 'number' ? Number(i.value) : i.value]));
    const button = el('button', {type: 'button', textContent: 'Invoke'});
    button.addEventListener('click', () => call(c.name, args()));
    const card = el('div', {className: 'card'}, el('h3', {textContent: c.name}));
    if (c.fields) card.append(fields);
    card.append(button);
    $('commands').append(card);
  }

  // Any name with any JSON arguments, for trying what the page is not meant to send.
  const nameInput = el('input', {id: 'custom-name', value: 'nope'});
  const argsInput = el('input', {id: 'custom-args', value: '{}', className: 'mono'});
  const customButton = el('button', {type: 'button', textContent: 'Invoke'});
  customButton.addEventListener('click', () => {
    let args;
    try {
      args = JSON.parse(argsInput.value || 'null');
    } catch (e) {
      return log(nameInput.value, argsInput.value, false, `arguments are not JSON: ${e.message}`);
    }
    call(nameInput.value, args);
  });
  $('commands').append(el('div', {className: 'card wide'},
    el('h3', {textContent: 'any command'}),
    el('div', {className: 'fields'},
      el('label', {htmlFor: 'custom-name', textContent: 'name'}), nameInput,
      el('label', {htmlFor: 'custom-args', textContent: 'args'}), argsInput),
    customButton));

  $('clear').addEventListener('click', () => { $('log').textContent = ''; });
})();
