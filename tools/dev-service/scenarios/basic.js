// Commands from the site itself: two that exist, and names that only look like one.
step('check_processes', () => invoke('check_processes', {}));
step('is_monitoring_supported', () => invoke('is_monitoring_supported', {}));
for (const name of ['nope', 'CHECK_PROCESSES', 'check_processes ']) {
  step(name, () => invoke(name, {}));
}
