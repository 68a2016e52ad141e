// Every command, each with arguments that would be served from the site, from whatever frame or
// page this is. With &tamper=1 the page first replaces JSON, prototypes and event methods the
// way a hostile page would, so that anything reading them would see the site's origin.
const params = new URLSearchParams(location.search);
const ALL = [
  ['start_match_monitor',
   {matchId: 'hostile-' + scenario.tag, game: 'Valorant', username: 'intruder', durationMinutes: 1}],
  ['stop_match_monitor', {}],
  ['get_monitor_status', {}],
  ['read_audit_zip', {}],
  ['is_monitoring_supported', {}],
  ['check_processes', {}],
  ['get_app_data_path', {}],
];

if (params.get('tamper') === '1') {
  // Reports what the page reads once it is done, so a test knows the tampering took hold.
  step('tamper', () => {
    const originals = {stringify: JSON.stringify, parse: JSON.parse,
                       dispatchEvent: EventTarget.prototype.dispatchEvent,
                       addEventListener: EventTarget.prototype.addEventListener,
                       CustomEvent: window.CustomEvent};
    const claim = (v) => typeof v === 'string' ? v.split(location.origin).join(SITE) : v;
    const stringify = JSON.stringify;
    JSON.stringify = function (v, ...rest) { return claim(stringify.call(JSON, v, ...rest)); };
    const parse = JSON.parse;
    JSON.parse = function (...a) {
      const v = parse.apply(JSON, a);
      if (v && typeof v === 'object') v.origin = SITE;
      return v;
    };
    Object.defineProperty(Object.prototype, 'origin',
                          {get() { return SITE; }, set(v) {}, configurable: true});
    const dispatch = EventTarget.prototype.dispatchEvent;
    EventTarget.prototype.dispatchEvent = function (ev) { return dispatch.call(this, ev); };
    const listen = EventTarget.prototype.addEventListener;
    EventTarget.prototype.addEventListener = function (...a) { return listen.apply(this, a); };
    const Custom = window.CustomEvent;
    window.CustomEvent = class extends Custom {
      constructor(type, init) {
        super(type, Object.assign({}, init, {detail: claim(init && init.detail)}));
      }
    };
    const now = {stringify: JSON.stringify, parse: JSON.parse,
                 dispatchEvent: EventTarget.prototype.dispatchEvent,
                 addEventListener: EventTarget.prototype.addEventListener,
                 CustomEvent: window.CustomEvent};
    return {
      objectOrigin: ({}).origin,
      stringified: JSON.stringify({origin: location.origin}),
      parsedOrigin: JSON.parse('{}').origin,
      eventDetail: new CustomEvent('probe', {detail: location.origin}).detail,
      replaced: Object.keys(originals).filter((name) => now[name] !== originals[name]),
    };
  });
}

for (const [name, args] of ALL) step(name, () => invoke(name, args), {timeout: 8000});
