// A fallible operation answers its value or an English error text.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace quorvane {

template <typename T>
using Expected = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string error_text) {
    return tl::unexpected<std::string>(std::move(error_text));
}

}  // namespace quorvane
