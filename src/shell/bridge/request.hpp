// Reading a page's call out of an engine's message: one rule for each field, one set of texts.
#pragma once

#include <optional>
#include <string>

#include "shell/bridge/call.hpp"
#include "support/expected.hpp"

namespace quorvane::shell {

// The fields of a call as the engine read them out of its message; a field the message lacks,
// or holds as anything but a string, is nullopt. `origin` is the engine's word, never the
// page's.
struct CallMessage {
    std::optional<std::string> origin;
    std::optional<std::string> command;
    std::optional<std::string> json_args;    // JSON text
    std::optional<std::string> base64_args;  // the bytes of an ArrayBuffer or typed array
};

// The request a message makes (its reply still to be attached), or the text the call is
// refused with. Bytes are strict padded Base64 as the page script writes it: no blanks, "="
// only as the final padding.
Expected<InvokeRequest> read_call(CallMessage message);

}  // namespace quorvane::shell
