// Where a window may go and what the program's own content serves: the rules both engines
// apply, written once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/expected.hpp"

namespace quorvane::shell {

// Whether a window may be sent to `url`: an absolute address, and never a javascript: one,
// which would run inside whatever page is showing. The scheme is read as the engines read it:
// after leading and trailing blanks and controls, with tabs and line breaks anywhere dropped,
// in any case.
Expected<void> check_navigation(std::string_view url);

// The content path that `uri` names under the program's own `content_origin`
// ("scheme://host", compared without regard to case): percent-decoded, without query or
// fragment or leading "/", "index.html" for the root. nullopt for any other address, and for
// a path with a malformed or NUL escape.
std::optional<std::string> content_path(std::string_view content_origin, std::string_view uri);

// The Content-Type the program's own content is served with, by the path's extension.
std::string_view mime_type_of(std::string_view path);

}  // namespace quorvane::shell
