// Link clicks and the shell's built-in functions, from the site.
//   1. Built-in functions called from the site: each must be refused.
//   2. "layout" puts one big link per case in a fixed box and reports where each sits; the
//      test then clicks them for real (xdotool), in order. Step "click:<id>" reports what the
//      page saw of that click: whether someone cancelled it, and where the page was after it.
//   3. The last link ("plain") navigates to the link-arrived scenario, which reports itself.
const BUILTINS = ['plugin:window|title', 'plugin:window|is_visible', 'plugin:app|version',
                  'plugin:opener|open_url', 'plugin:updater|check', 'plugin:updater|install',
                  'plugin:tray|new', 'plugin:nothing|here'];
for (const name of BUILTINS) {
  step('builtin:' + name, () => invoke(name, {label: 'main', url: 'https://example.invalid/'}));
}

const ARRIVED = '/scenario/link-arrived?' + new URLSearchParams({run: scenario.run});
// id, address, target
const LINKS = [
  ['blank-https', 'https://example.invalid/blank', '_blank'],
  ['blank-http', 'http://example.invalid/blank', '_blank'],
  ['blank-mailto', 'mailto:player@example.invalid', '_blank'],
  ['blank-tel', 'tel:+15550100', '_blank'],
  ['ctrl-https', 'https://example.invalid/ctrl', ''],
  ['blank-ftp', 'ftp://example.invalid/blank', '_blank'],
  ['plain', ARRIVED, ''],
];
const clicks = {};
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

step('layout', () => {
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;top:20px;right:20px;width:360px;z-index:10;' +
                      'background:#fff;border:1px solid #888';
  const rects = {};
  for (const [id, href, target] of LINKS) {
    const a = document.createElement('a');
    a.id = id;
    a.href = href;
    if (target) a.target = target;
    a.textContent = id;
    a.style.cssText = 'display:block;height:60px;line-height:60px;font:20px sans-serif;' +
                      'text-align:center;border-bottom:1px solid #ccc';
    box.appendChild(a);
    let seen;
    clicks[id] = new Promise((resolve) => { seen = resolve; });
    // On window, bubbling, added after the shell's own script: it sees the click last.
    window.addEventListener('click', (event) => {
      if (event.target === a || a.contains(event.target)) {
        seen({defaultPrevented: event.defaultPrevented, ctrlKey: event.ctrlKey,
              button: event.button, isTrusted: event.isTrusted});
      }
    });
  }
  document.body.appendChild(box);
  for (const [id] of LINKS) {
    const r = document.getElementById(id).getBoundingClientRect();
    rects[id] = {x: r.left + r.width / 2, y: r.top + r.height / 2};
  }
  return {rects, devicePixelRatio: window.devicePixelRatio, href: location.href};
});

for (const [id] of LINKS.filter(([id]) => id !== 'plain')) {
  step('click:' + id, async () => {
    const seen = await clicks[id];
    // Long enough for a navigation to begin, had the click started one.
    await settle(1000);
    return Object.assign({hrefAfter: location.href}, seen);
  }, {timeout: 120000});
}
// The page leaves on this one; link-arrived reports from where it lands.
step('click:plain', () => clicks.plain, {timeout: 120000});
