#include "shell/opener.hpp"

#include "shell/builtins.hpp"
#include "shell/desktop.hpp"
#include "shell/permissions.hpp"

namespace quorvane::shell {
namespace {

// Runs in the page's world after the bridge script. It acts on a click only after the page's
// own handlers had their say (bubbling, on window), so a page that handles a click keeps it.
constexpr const char* PAGE_SCRIPT = R"js((() => {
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
)js";

}  // namespace

const std::string& opener_page_script() {
    static const std::string script = [] {
        std::string text = PAGE_SCRIPT;
        const std::string placeholder = "OPEN_URL";
        text.replace(text.find(placeholder), placeholder.size(), OPEN_URL_FUNCTION);
        return text;
    }();
    return script;
}

Facility opener_facility(OpenerSettings settings) {
    Facility facility;
    facility.name = "opener";
    facility.page_scripts.push_back(opener_page_script());
    facility.functions.emplace_back(
        OPEN_URL_FUNCTION, [scope = std::move(settings.scope)](App&, InvokeRequest& request) {
            auto url = string_arg(request, "url");
            if (!url) {
                request.reply.reject("invalid args: missing string key url");
                return;
            }
            if (!scope_allows(scope, *url)) {
                request.reply.reject("Not allowed to open url " + *url);
                return;
            }
            auto opened = open_with_default_handler(*url);
            opened ? request.reply.resolve("null") : request.reply.reject(opened.error());
        });
    facility.functions.emplace_back(REVEAL_FUNCTION, [](App&, InvokeRequest& request) {
        auto path = string_arg(request, "path");
        if (!path || !std::filesystem::path(*path).is_absolute()) {
            request.reply.reject("invalid args: path must be an absolute path");
            return;
        }
        auto shown = reveal_in_file_manager(*path);
        shown ? request.reply.resolve("null") : request.reply.reject(shown.error());
    });
    return facility;
}

}  // namespace quorvane::shell
