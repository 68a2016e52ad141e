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

  // --- the stand-in's side: what the app is told about a match, and what it uploaded -------
  const answerText = (setting) => setting.fault ? `fault ${setting.fault}` : JSON.stringify(setting.status);
  const time = (epoch) => epoch ? new Date(epoch * 1000).toTimeString().slice(0, 8) : '';
  const row = (cells) => el('tr', null, ...cells.map((c) =>
    c instanceof Node ? c : el('td', {textContent: c === null || c === undefined ? '' : String(c)})));

  function settingFromForm() {
    const kind = $('svc-kind').value;
    if (kind === 'status') return {status: $('svc-status').value};
    if (kind.startsWith('fault:')) return {fault: kind.slice(6)};
    return {};
  }

  async function control(path, body) {
    const r = await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                 body: JSON.stringify(body)});
    const answer = await r.json();
    $('svc-note').textContent = r.ok ? `set ${new Date().toLocaleTimeString()}` : answer.error;
    refresh();
  }
  $('svc-set').addEventListener('click', () =>
    control('/control/match/' + encodeURIComponent($('svc-match').value), settingFromForm()));
  $('svc-default').addEventListener('click', () => control('/control/match-default', settingFromForm()));
  const syncStatusField = () => { $('svc-status').disabled = $('svc-kind').value !== 'status'; };
  $('svc-kind').addEventListener('change', syncStatusField);
  syncStatusField();

  async function refresh() {
    try {
      const [overview, uploads] = await Promise.all([
        fetch('/control/matches').then((r) => r.json()),
        fetch('/control/uploads').then((r) => r.json())]);
      $('svc-default-now').textContent = answerText(overview.default);
      $('svc-matches').replaceChildren(...overview.matches.map((m) => row([
        m.match_id, answerText(m.setting) + (m.own ? '' : ' (default)'), m.queries,
        m.lastQuery ? `${time(m.lastQuery.at)} ${m.lastQuery.answer}` : '', m.uploads])));
      if (uploads.length) {
        $('svc-uploads').replaceChildren(...uploads.slice().reverse().map((u) => row([
          el('td', {className: 'nowrap', textContent: time(u.at)}), u.match_id,
          el('td', {textContent: `${u.filename}\n${u.username}`, className: 'entries',
                    title: `#${u.n} sha256 ${u.sha256}\n${u.path}`}),
          u.size,
          el('td', {className: u.parts_ok ? 'ok' : 'err', textContent: u.parts_ok ? 'ok' : u.reason}),
          el('td', {className: 'entries', textContent: (u.entries || [u.zip_error]).join('\n')})])));
      }
    } catch (e) {
      $('svc-note').textContent = `the stand-in did not answer: ${e}`;
    }
  }
  refresh();
  setInterval(refresh, 3000);
})();
