/*
 * Builds a table of named functions that pages can call, each answering through the request's
 * reply. Two helpers wrap small lambdas into that shape: constant turns a value read from the app
 * into JSON, and about_window first finds the window named in the arguments. string_arg does that
 * reading of the arguments and can be used by other code too.
 */
#include "shell/builtins.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::shell {
namespace {

using Json = nlohmann::json;

// The value is worked out anew from the app at each call, and the arguments are not looked at.
BuiltinFunction constant(std::function<Json(const App&)> value) {
    return [value = std::move(value)](App& app, InvokeRequest& request) {
        request.reply.resolve(value(app).dump());
    };
}

// Functions about one window take {"label": "..."}.
BuiltinFunction about_window(std::function<Expected<Json>(Window&)> query) {
    // Each way out answers the reply once: bad arguments, an unknown label, a failed query or its
    // JSON.
    return [query = std::move(query)](App& app, InvokeRequest& request) {
        auto label = string_arg(request, "label");
        if (!label) {
            request.reply.reject("invalid args: missing string key label");
            return;
        }
        Window* window = app.window(*label);
        if (window == nullptr) {
            request.reply.reject("window not found");
            return;
        }
        auto answer = query(*window);
        answer ? request.reply.resolve(answer->dump()) : request.reply.reject(answer.error());
    };
}

}  // namespace

std::optional<std::string> string_arg(const InvokeRequest& request, const char* key) {
    const auto* json = std::get_if<JsonArgs>(&request.args);
    if (json == nullptr) {
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // is turned away by the next check.
    Json args = Json::parse(json->text, nullptr, /*allow_exceptions=*/false);
    // The order matters: contains guards the non-const operator[], which would insert a null under
    // a lacking key. {"label":7} fails the last test, {"label":"main"} gives main.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
        return std::nullopt;
    }
    return args[key].get<std::string>();
}

std::vector<std::pair<std::string, BuiltinFunction>> core_builtins() {
    std::vector<std::pair<std::string, BuiltinFunction>> functions;
    functions.emplace_back("plugin:app|name", constant([](const App& app) {
                               return Json(app.config().product_name);
                           }));
    functions.emplace_back("plugin:app|version",
                           constant([](const App& app) { return Json(app.config().version); }));
    functions.emplace_back("plugin:app|identifier",
                           constant([](const App& app) { return Json(app.config().identifier); }));
    // Running from a build tree or an installed tree is all this shell can tell apart; it has
    // no bundle format of its own.
    functions.emplace_back("plugin:app|bundle_type",
                           constant([](const App&) { return Json(nullptr); }));
    functions.emplace_back("plugin:app|shell_version",
                           constant([](const App&) { return Json(SHELL_VERSION); }));
    functions.emplace_back("plugin:app|supports_multiple_windows",
                           constant([](const App&) { return Json(true); }));
    functions.emplace_back("plugin:window|get_all_windows", constant([](const App& app) {
                               // Starting from an array keeps the answer [] when no window is
                               // configured; a default Json would be null.
                               Json labels = Json::array();
                               // The labels come from the configuration, in its order, not from
                               // the windows themselves.
                               for (const auto& window : app.config().windows) {
                                   labels.push_back(window.label);
                               }
                               return labels;
                           }));
    functions.emplace_back("plugin:window|is_visible",
                           about_window([](Window& window) -> Expected<Json> {
                               auto visible = window.is_visible();
                               if (!visible) {
                                   return fail(visible.error());
                               }
                               return Json(*visible);
                           }));
    return functions;
}

}  // namespace quorvane::shell
