// json/value.h: the JSON tree that the layer builds and reads.
//
//   json::Value v = json::Value::object();
//
// nlohmann's ordered_json: object members keep insertion order, so a record's fields
// come out in declaration order.
#pragma once

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::ordered_json;

}  // namespace json
