// One match driven from the site, as the query string says:
//   match, game, user, minutes   the arguments of start_match_monitor
//   stopAfter=S                  stop after S seconds, then try a second stop and a new start
//   waitFor=S                    else poll get_monitor_status until it leaves Monitoring (at most S s)
// Ends with read_audit_zip and, with `match`, the entries the console reads from its answer
// (read_audit_zip:entries). Without `match` it only reads the state: status, data path, archive.
// Statuses are reported as the JSON text the page sees, which keeps their members' order.
const params = new URLSearchParams(location.search);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const loadScript = (src) => new Promise((loaded, failed) => {
  const script = Object.assign(document.createElement('script'), {src: src});
  script.onload = loaded;
  script.onerror = () => failed(new Error(`cannot load ${src}`));
  document.head.append(script);
});
const status = async () => JSON.stringify(await invoke('get_monitor_status', {}));

if (!params.has('match')) {
  step('get_monitor_status', () => invoke('get_monitor_status', {}));
  step('get_app_data_path', () => invoke('get_app_data_path', {}));
} else {
  const args = {matchId: params.get('match'), game: params.get('game'),
                username: params.get('user'), durationMinutes: Number(params.get('minutes'))};
  let startedAt = 0;
  step('start', async () => {
    const answer = await invoke('start_match_monitor', args);
    startedAt = Date.now();
    return answer;
  });
  step('status:started', status);
  if (params.has('stopAfter')) {
    step('stop', async () => {
      await sleep(Number(params.get('stopAfter')) * 1000);
      return invoke('stop_match_monitor', {});
    }, {timeout: 180000});
    step('status:stopped', status);
    step('stop:again', () => invoke('stop_match_monitor', {}));
    step('start:again', () => invoke('start_match_monitor', args));
  } else {
    const limit = Number(params.get('waitFor')) * 1000;
    // Each change of the status text in the order seen, and when the last one came.
    step('wait', async () => {
      const seen = [];
      while (Date.now() - startedAt < limit) {
        const s = await status();
        if (s !== seen[seen.length - 1]) seen.push(s);
        if (!s.includes('"Monitoring"')) break;
        await sleep(1000);
      }
      return {seen: seen, seconds: (Date.now() - startedAt) / 1000};
    }, {timeout: limit + 30000});
  }
}
let archiveText = null;
step('read_audit_zip', async () => (archiveText = await invoke('read_audit_zip', {})));
if (params.has('match')) {
  // What the console shows of that answer: the archive's entries, read from the page's own text.
  step('read_audit_zip:entries', async () => {
    await loadScript('/static/zip_summary.js');
    return quorvaneZip.summarise(archiveText);
  });
}
