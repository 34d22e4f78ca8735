#pragma once
// The MCP engine's JSON values: objects are maps ordered by key (bytewise),
// so the order in which a text listed members is not kept and a key given
// twice keeps its last value. Values read by the JSON layer keep text order;
// `to_map_form` brings them into this form, and `make_object` builds one.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json_value.hpp"

namespace vantiro::mcp {

using base::json::JsonValue;

// Sorts every object's members by key, recursively; of equal keys the last
// one stays.
void to_map_form(JsonValue& v);
JsonValue make_object(std::initializer_list<std::pair<std::string, JsonValue>> members);
inline JsonValue json_string(std::string s) { return JsonValue::string(std::move(s)); }
// A JSON value as compact text.
std::string json_text(const JsonValue& v);
// Reads one JSON value from a whole text into map form.
base::json::JResult<JsonValue> parse_json(std::string_view text);

}  // namespace vantiro::mcp
