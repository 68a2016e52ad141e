// Reads a match's archive back, as often as the test asks:
//   match, game, user   the arguments of start_match_monitor (a one-minute match, stopped at once)
//   rounds=N            read the archive N times; before round i wait for the test's go, a
//                       result record of tag "ctl" and step "go:<i>" (the test may change the
//                       archive in between)
//   digest=0            leave out the SHA-256 (for texts too long to encode as bytes again)
//   stopGo=1            wait for the go "go:stop" before stopping the match
// The stop reports the archive's path and how long it took; each round the text's length, its
// SHA-256, its ends, how long the page waited for it, and the archive's entries as the console
// reads them (zip: {bytes, entries} or {bytes, error}).
const params = new URLSearchParams(location.search);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const loadScript = (src) => new Promise((loaded, failed) => {
  if (window.quorvaneZip) return loaded();
  const script = Object.assign(document.createElement('script'), {src: src});
  script.onload = loaded;
  script.onerror = () => failed(new Error(`cannot load ${src}`));
  document.head.append(script);
});
const args = {matchId: params.get('match'), game: params.get('game'),
              username: params.get('user'), durationMinutes: 1};

async function goGiven(name) {
  const url = '/results/' + encodeURIComponent(scenario.run);
  for (;;) {
    const records = await (await fetch(url, {cache: 'no-store'})).json();
    if (records.some((r) => r.tag === 'ctl' && r.step === name)) return;
    await sleep(200);
  }
}

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

step('start', () => invoke('start_match_monitor', args));
step('stop', async () => {
  if (params.get('stopGo') === '1') await goGiven('go:stop');
  const began = performance.now();
  const path = await invoke('stop_match_monitor', {});
  return {path: path, ms: performance.now() - began};
}, {timeout: 240000});
for (let i = 0; i < Number(params.get('rounds') || 1); i++) {
  step('read:' + i, async () => {
    await goGiven('go:' + i);
    const began = performance.now();
    const text = await invoke('read_audit_zip', {});
    const ms = performance.now() - began;
    if (typeof text !== 'string') return {type: typeof text};
    const digest = params.get('digest') === '0' ? null : await sha256Hex(text);
    // What the console shows of it: the entries, read from the end of the text alone.
    await loadScript('/static/zip_summary.js');
    return {type: 'string', length: text.length, sha256: digest, head: text.slice(0, 64),
            tail: text.slice(-64), ms: ms, zip: quorvaneZip.summarise(text)};
  }, {timeout: 300000});
}
