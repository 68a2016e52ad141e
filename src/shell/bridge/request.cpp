/*
 * Checks an engine's message field by field and moves its parts into a request, or returns the
 * text of a refusal.
 */
#include "shell/bridge/request.hpp"

#include "support/base64.hpp"

namespace quorvane::shell {

Expected<InvokeRequest> read_call(CallMessage message) {
    if (!message.origin || !message.command) {
        return fail("Malformed bridge message");
    }
    // Its reply starts empty, so dropping the request on a later refusal answers nobody.
    InvokeRequest request;
    request.command = std::move(*message.command);
    request.origin = std::move(*message.origin);
    // When a message holds both kinds of arguments, the bytes win and the JSON is ignored.
    if (message.base64_args) {
        // The page's btoa writes no blanks; a text with any was not written by our script.
        const bool blank = message.base64_args->find_first_of(" \t\r\n\f\v") != std::string::npos;
        auto bytes = blank ? std::nullopt : base64_decode(*message.base64_args);
        if (!bytes) {
            return fail("Arguments cannot be sent: malformed bytes");
        }
        request.args = BytesArgs{std::move(*bytes)};
    } else if (message.json_args) {
        request.args = JsonArgs{std::move(*message.json_args)};
    } else {
        return fail("Arguments are missing");
    }
    return request;
}

}  // namespace quorvane::shell
