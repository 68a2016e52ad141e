/*
 * Builds the opener facility: the page script and the two bridge functions for opening a URL and
 * revealing a path. Each function checks its argument before it calls the desktop, then resolves
 * with "null" or rejects with the error text.
 */
#include "shell/opener.hpp"

#include "shell/bridge/opener_page.js.hpp"
#include "shell/builtins.hpp"
#include "shell/desktop.hpp"
#include "shell/permissions.hpp"

namespace quorvane::shell {

const std::string& opener_page_script() {
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // until the program ends.
    static const std::string script = [] {
        std::string text(scripts::OPENER_PAGE_SCRIPT);
        const std::string placeholder = "OPEN_URL";
        // The script must contain the placeholder: replace throws std::out_of_range when find
        // returns npos. Only the first occurrence is filled in.
        text.replace(text.find(placeholder), placeholder.size(), OPEN_URL_FUNCTION);
        return text;
    }();
    return script;
}

Facility opener_facility(OpenerSettings settings) {
    Facility facility;
    facility.name = "opener";
    facility.page_scripts.push_back(opener_page_script());
    // The closure owns the scope, because `settings` is gone by the time a page calls.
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
        // A relative path would depend on the program's working directory, which the page does not
        // know.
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
