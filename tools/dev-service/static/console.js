// The console: one card per command, answers listed newest first.
(function () {
  'use strict';
  const COMMANDS = [
    {name: 'start_match_monitor', fields: [
      {key: 'matchId', value: 'dev-match-1'},
      {key: 'game', value: 'cs2'},
      {key: 'username', value: 'dev-player'},
      {key: 'durationMinutes', value: '30', type: 'number'},
    ], note: 'One match per run of the app: for another, restart it.'},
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

  const row = (cells) => el('tr', null, ...cells.map((c) =>
    c instanceof Node ? c : el('td', {textContent: c === null || c === undefined ? '' : String(c)})));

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

  // Answers longer than this many characters are shown as a summary, the full text a click away:
  // read_audit_zip's Base64 runs to hundreds of MB for a real match.
  const LONG_ANSWER = 2000;
  const PREVIEW = 400;
  const ALREADY_MONITORED = 'A match is already being monitored';
  const objectUrls = [];

  const count = (n) => n.toLocaleString('en-US');
  const size = (n) => n >= 1 << 20 ? `${(n / (1 << 20)).toFixed(1)} MiB`
    : n >= 1 << 10 ? `${(n / (1 << 10)).toFixed(1)} KiB` : `${n} bytes`;

  function log(name, args, ok, payload) {
    const entry = el('li', {className: ok ? 'ok' : 'err'},
      el('div', {className: 'entry-head'},
        el('span', {className: 'time mono', textContent: stamp()}),
        el('span', {className: 'badge', textContent: ok ? 'answer' : 'rejected'}),
        el('code', {textContent: `${name}(${JSON.stringify(args)})`})),
      ...(ok ? answerView(name, payload) : rejectionView(payload)));
    $('log').prepend(entry);
  }

  function rejectionView(payload) {
    const text = typeof payload === 'string' ? payload
      : `${payload} (a ${typeof payload}, not a string)`;
    const view = [el('pre', {textContent: text})];
    if (text === ALREADY_MONITORED) {
      view.push(el('p', {className: 'explain', textContent:
        'The app watches one match per run: once a match has been started in this run, ended ' +
        'or not, it refuses another (get_monitor_status shows which). To watch another match, ' +
        'quit the app (Quit in its tray menu, or Ctrl+C in the terminal of make run) and start ' +
        'it again.'}));
    }
    return view;
  }

  function answerView(name, payload) {
    // A long string is kept as it came: its JSON text would be one more copy of it.
    const isText = typeof payload === 'string';
    if (!isText || payload.length <= LONG_ANSWER) {
      const json = JSON.stringify(payload, null, 2);
      if (json === undefined || json.length <= LONG_ANSWER) return [el('pre', {textContent: json})];
      return longView(name, json, json);
    }
    return longView(name, payload, null);
  }

  // A summary of a long answer: its size, what it holds, and the whole text to copy or save.
  // `text` is the string the page was given, or the answer's JSON text when it is not a string.
  function longView(name, text, json) {
    const view = [el('p', {className: 'note', textContent: json === null
      ? `A string of ${count(text.length)} characters, too long to show: a summary.`
      : `${count(text.length)} characters of JSON, too long to show: a summary.`})];
    const zip = name === 'read_audit_zip' && json === null && window.quorvaneZip
      ? window.quorvaneZip.summarise(text) : null;
    if (zip && zip.entries) {
      view.push(el('p', {className: 'summary', textContent:
        `The Base64 of a ZIP archive of ${count(zip.bytes)} bytes (${size(zip.bytes)}), ` +
        `${zip.entries.length} entries:`}));
      view.push(el('div', {className: 'zip-entries'}, el('table', null,
        el('thead', null, row(['entry', 'size', 'packed', 'method'])),
        el('tbody', null, ...zip.entries.map((e) => row([
          e.name, count(e.size), count(e.compressedSize), e.method]))))));
    } else {
      if (zip) {
        view.push(el('p', {className: 'summary', textContent: `Not read as a ZIP archive: ${zip.error}`}));
      }
      view.push(el('pre', {textContent: text.slice(0, PREVIEW) + ' …'}));
    }

    const note = el('span', {className: 'note'});
    const copy = el('button', {type: 'button', className: 'quiet', textContent: 'Copy the full text'});
    copy.addEventListener('click', () => copyText(text, note));
    // The file is made when first asked for: a Blob of the text is one more copy of it.
    const save = el('a', {className: 'save', textContent: 'Save it as a file',
                          download: `${name}-${stamp().replace(/[:.]/g, '')}.${json === null ? 'txt' : 'json'}`,
                          href: '#'});
    save.addEventListener('click', () => {
      if (!save.href.startsWith('blob:')) {
        save.href = URL.createObjectURL(new Blob([text], {type: 'text/plain'}));
        objectUrls.push(save.href);
      }
    });
    view.push(el('div', {className: 'row long-actions'}, copy, save, note));
    return view;
  }

  async function copyText(text, note) {
    note.textContent = '';
    try {
      if (navigator.clipboard && navigator.clipboard.writeText) {
        await navigator.clipboard.writeText(text);
      } else {
        const area = el('textarea', {value: text, readOnly: true});
        document.body.append(area);
        area.select();
        const done = document.execCommand('copy');
        area.remove();
        if (!done) throw new Error('the page may not write to the clipboard');
      }
      note.textContent = `copied ${count(text.length)} characters`;
    } catch (e) {
      note.textContent = `not copied: ${e instanceof Error ? e.message : e}`;
    }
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
    if (c.note) card.append(el('p', {className: 'note', textContent: c.note}));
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

  $('clear').addEventListener('click', () => {
    $('log').textContent = '';
    objectUrls.splice(0).forEach((url) => URL.revokeObjectURL(url));
  });

  // --- the stand-in's side: what the app is told about a match, and what it uploaded -------
  const answerText = (setting) => setting.fault ? `fault ${setting.fault}` : JSON.stringify(setting.status);
  const time = (epoch) => epoch ? new Date(epoch * 1000).toTimeString().slice(0, 8) : '';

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
