// Arguments no page of ours sends, from the site page itself: nested 100 000 levels, 50 MB of
// text, lone surrogates and NULs. Each must come back as a short error; the app must answer
// afterwards. The pauses let the test read the app's memory before and after.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MB = 1024 * 1024;
const nested = (levels, leaf) => {
  let v = leaf;
  for (let i = 0; i < levels; i++) v = [v];
  return v;
};
const nestedObject = (levels) => {
  let v = {};
  for (let i = 0; i < levels; i++) v = {matchId: v};
  return v;
};
const start = (over) => Object.assign(
    {matchId: 'huge-1', game: 'Valorant', username: 'player', durationMinutes: 1}, over);

step('warm', () => invoke('check_processes', {}).then(() => true));
step('baseline', () => sleep(4000).then(() => true), {timeout: 10000});

const CASES = [
  ['deep:array-matchId', () => invoke('start_match_monitor', start({matchId: nested(100000, 'x')}))],
  ['deep:object-args', () => invoke('start_match_monitor', nestedObject(100000))],
  ['deep:no-arg-command', () => invoke('get_monitor_status', {a: nested(100000, 0)})],
  // Shallow enough for the page to write out, too deep for any call of ours.
  ['deep:past-the-page', () => invoke('start_match_monitor', start({matchId: nested(2000, 'x')}))],
  ['huge:matchId', () => invoke('start_match_monitor', start({matchId: 'm'.repeat(50 * MB)}))],
  ['huge:username', () => invoke('start_match_monitor', start({username: 'u'.repeat(50 * MB)}))],
  ['huge:no-arg-command', () => invoke('check_processes', {pad: 'p'.repeat(50 * MB)})],
  ['text:lone-surrogates-matchId',
   () => invoke('start_match_monitor', start({matchId: '\uD800a\uDC00b\uDFFF\uD83D'}))],
  ['text:nul-matchId', () => invoke('start_match_monitor', start({matchId: 'a\u0000b'}))],
  ['text:surrogates-and-nuls-everywhere',
   () => invoke('start_match_monitor',
                start({matchId: '\u0000\uD800', game: '\uDC00\u0000', username: '\uDBFF\u0000'}))],
  ['text:name-with-nul', () => invoke('check_processes\u0000', {})],
];
for (const [name, fn] of CASES) step(name, fn, {timeout: 60000});

step('after:check_processes', () => invoke('check_processes', {}).then((r) => typeof r));
step('after:status', () => invoke('get_monitor_status', {}));
step('settle', () => sleep(6000).then(() => true), {timeout: 10000});
