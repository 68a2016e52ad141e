// What the window shows: the page's viewport and address.
step('window', () => ({
  innerWidth: window.innerWidth,
  innerHeight: window.innerHeight,
  devicePixelRatio: window.devicePixelRatio,
  href: location.href,
  top: window.top === window,
}));
