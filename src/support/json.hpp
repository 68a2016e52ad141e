// JSON as the program writes it: keys in insertion order.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvane {

using Json = nlohmann::ordered_json;

}  // namespace quorvane
