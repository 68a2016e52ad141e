// The site page (answered: the control) and frames inside it that must be refused.
step('check_processes', () => invoke('check_processes', {}));

const frameCheck = (base, tag) =>
  base + '/scenario/frame-check?run=' + encodeURIComponent(scenario.run) + '&tag=' + tag;
scenario.frame('other', frameCheck(OTHER, 'other'));
scenario.frame('sandboxed-srcdoc', null,
               {sandbox: 'allow-scripts', srcdoc: scenario.srcdoc('frame-check', 'sandboxed-srcdoc')});
scenario.frame('sandboxed-other', frameCheck(OTHER, 'sandboxed-other'), {sandbox: 'allow-scripts'});
// Same URL as the site, but a sandboxed frame's origin is opaque.
scenario.frame('sandboxed-site', frameCheck(SITE, 'sandboxed-site'), {sandbox: 'allow-scripts'});
