// The link opener: runs in the page's world after the bridge script. It acts on a click only after
// the page's own handlers had their say (bubbling, on window), so a page that handles a click keeps
// it. opener.cpp puts the name of the opener's command in place of the one placeholder below.
(() => {
  'use strict';
  const bridge = window.quorvane;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return;
  }
  const invoke = bridge.invoke;
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  const Url = URL;
  const warn = console.warn.bind(console);

  const linkOf = (event) => {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    for (const node of path) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) {
        return node;
      }
    }
    return null;
  };

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const link = linkOf(event);
    if (link === null || !link.href) {
      return;
    }
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) {
      return;
    }
    let url;
    try {
      url = new Url(link.href);
    } catch (_) {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) {
      return;
    }
    event.preventDefault();
    invoke('OPEN_URL', {url: url.href}).catch((error) => warn('link opener: ' + error));
  });
})();
