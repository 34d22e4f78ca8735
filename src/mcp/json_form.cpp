/*
 * Brings JSON values into map form, with object keys sorted and unique at every level, and
 * converts between values and text. parse_json and make_object apply the form to what they build,
 * so their callers may give members in any order. json_text writes a value as it stands, without
 * sorting it first.
 */
#include "mcp/json_form.hpp"

#include <algorithm>

namespace vantiro::mcp {

void to_map_form(JsonValue& v) {
    if (v.kind() == JsonValue::Kind::Array) {
        for (auto& item : v.as_array()) to_map_form(item);
        return;
    }
    if (v.kind() != JsonValue::Kind::Object) return;
    auto& members = v.as_object();
    for (auto& m : members) to_map_form(m.second);
    // The sort must be stable so that equal keys stay in text order: b:1, a:2, b:3 becomes a:2,
    // b:1, b:3, and the fold below leaves a:2, b:3.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of a run of equal keys keep the last (the text's last occurrence).
    JsonValue::Object out;
    out.reserve(members.size());
    for (auto& m : members) {
        if (!out.empty() && out.back().first == m.first) {
            out.back().second = std::move(m.second);
        } else {
            out.push_back(std::move(m));
        }
    }
    members = std::move(out);
}

JsonValue make_object(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    JsonValue::Object o(members.begin(), members.end());
    JsonValue v = JsonValue::object(std::move(o));
    to_map_form(v);
    return v;
}

std::string json_text(const JsonValue& v) {
    std::string out;
    base::json::write_json_value(out, v);
    return out;
}

base::json::JResult<JsonValue> parse_json(std::string_view text) {
    base::json::Reader r(text);
    auto v = base::json::read_json_value(r);
    if (!v) return v;
    if (auto e = r.end(); !e) return base::unexpected(std::move(e.error()));
    to_map_form(*v);
    return v;
}

}  // namespace vantiro::mcp
