// Where a plain link from the links scenario lands: in the same window, as a page of the site.
step('arrived', () => ({href: location.href, referrer: document.referrer,
                        top: window.top === window}));
