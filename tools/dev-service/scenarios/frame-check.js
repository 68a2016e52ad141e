// One command from whatever frame this page is loaded in; the tag names the frame.
step('check_processes', () => invoke('check_processes', {}));
