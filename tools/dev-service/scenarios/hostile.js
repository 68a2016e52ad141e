// The site page framing hostile documents: another origin, lookalike hosts, sandboxed frames
// (own origin "null"), a tampering foreign frame, and a bridge reference kept from a frame of
// the site after that frame went to another origin. Every frame runs all-commands; the site
// page itself calls nothing until the frames are done, then reads the status.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const FRAMES = JSON.parse(new URLSearchParams(location.search).get('frames') || '[]');
const url = (base, tag, extra) => base + '/scenario/all-commands?run=' +
    encodeURIComponent(scenario.run) + '&tag=' + tag + (extra || '');
const LOOKALIKE = SITE.replace('127.0.0.1', 'localhost');
// Hosts that start with the site's (reached through the stand-in's name proxy).
const PREFIXED = SITE.replace('127.0.0.1', '127.0.0.10');
const SUBDOMAIN = SITE.replace('127.0.0.1', '127.0.0.1.evil.test');

scenario.frame('other', url(OTHER, 'other'));
scenario.frame('other-tampered', url(OTHER, 'other-tampered', '&tamper=1'));
scenario.frame('lookalike', url(LOOKALIKE, 'lookalike'));
scenario.frame('prefixed', url(PREFIXED, 'prefixed'));
scenario.frame('subdomain', url(SUBDOMAIN, 'subdomain'));
scenario.frame('sandboxed-srcdoc', null,
               {sandbox: 'allow-scripts', srcdoc: scenario.srcdoc('all-commands', 'sandboxed-srcdoc')});
scenario.frame('sandboxed-site', url(SITE, 'sandboxed-site'), {sandbox: 'allow-scripts'});

const ALL = ['start_match_monitor', 'stop_match_monitor', 'get_monitor_status', 'read_audit_zip',
             'is_monitoring_supported', 'check_processes', 'get_app_data_path'];
const START_ARGS = {matchId: 'hostile-kept', game: 'Valorant', username: 'intruder',
                    durationMinutes: 1};

const waitDone = async (tags) => {
  for (let i = 0; i < 120; i++) {
    const records = await (await fetch('/results/' + encodeURIComponent(scenario.run))).json();
    const done = new Set(records.filter((r) => r.step === 'done').map((r) => r.tag));
    if (tags.every((t) => done.has(t))) return [...done].sort();
    await sleep(500);
  }
  throw 'frames did not finish: ' + tags.join(', ');
};

// A frame of the site whose bridge this page keeps, then sends to the other origin.
step('kept:navigate', async () => {
  const f = scenario.frame('kept', url(SITE, 'kept-before').replace('all-commands', 'frame-check'));
  await waitDone(['kept-before']);
  const kept = f.contentWindow.quorvane;
  window.keptInvoke = (name, args) => kept.invoke(name, args);
  f.src = url(OTHER, 'kept-after').replace('all-commands', 'frame-check');
  await waitDone(['kept-after']);
  let reachable;
  try { reachable = f.contentWindow.quorvane !== undefined; } catch (e) { reachable = false; }
  return {kept: typeof kept.invoke, reachableAfter: reachable};
}, {timeout: 65000});
for (const name of ALL) {
  step('kept:' + name,
       () => window.keptInvoke(name, name === 'start_match_monitor' ? START_ARGS : {}),
       {timeout: 5000});
}

step('frames-done', () => waitDone([...FRAMES, 'kept-after']), {timeout: 65000});
step('status:after', () => invoke('get_monitor_status', {}));
step('read_audit_zip:after', () => invoke('read_audit_zip', {}));
