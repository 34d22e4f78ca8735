#include "base/json/json_value.hpp"

#include <cmath>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "base/json/any_reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/number_text.hpp"

namespace vantiro::base::json {

const JsonValue* JsonValue::find(std::string_view key) const {
    const JsonValue* found = nullptr;
    for (const auto& [k, v] : o_) {
        if (k == key) found = &v;
    }
    return found;
}

Unexpected JsonValue::unexpected() const {
    switch (kind_) {
        case Kind::Null: return Unexpected::null();
        case Kind::Bool: return Unexpected::boolean(b_);
        case Kind::Number: return n_.unexpected();
        case Kind::String: return Unexpected::string(s_);
        case Kind::Array: return Unexpected::sequence();
        case Kind::Object: return Unexpected::map();
    }
    return Unexpected::null();
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case JsonValue::Kind::Null: return true;
        case JsonValue::Kind::Bool: return a.b_ == b.b_;
        case JsonValue::Kind::Number:
            return a.n_.kind == b.n_.kind && a.n_.u == b.n_.u && a.n_.i == b.n_.i &&
                   (a.n_.f == b.n_.f || (a.n_.f != a.n_.f && b.n_.f != b.n_.f));
        case JsonValue::Kind::String: return a.s_ == b.s_;
        case JsonValue::Kind::Array: return a.a_ == b.a_;
        case JsonValue::Kind::Object: return a.o_ == b.o_;
    }
    return false;
}

namespace {

struct JsonValueBuilder {
    using Node = JsonValue;
    using Key = std::string;
    using Object = JsonValue::Object;

    void null(std::vector<JsonValue>& out) { out.emplace_back(); }
    void boolean(std::vector<JsonValue>& out, bool b) { out.push_back(JsonValue::boolean(b)); }
    void number(std::vector<JsonValue>& out, const Number& n) { out.push_back(JsonValue::number(n)); }
    void string(std::vector<JsonValue>& out, std::string_view s) {
        out.push_back(JsonValue::string(std::string(s)));
    }
    std::string key(std::string_view k) { return std::string(k); }
    JsonValue array(std::span<JsonValue> items) {
        return JsonValue::array(
            JsonValue::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
    }
    Object members(std::span<std::string> names, std::span<JsonValue> values) {
        Object members;
        members.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) members.emplace_back(std::move(names[i]), std::move(values[i]));
        return members;
    }
    JsonValue object(Object members) { return JsonValue::object(std::move(members)); }
};

}  // namespace

JResult<JsonValue> read_json_value(Reader& r) {
    JsonValueBuilder b;
    return read_any(r, b);
}

void write_json_value(std::string& out, const JsonValue& v) {
    switch (v.kind()) {
        case JsonValue::Kind::Null: out += "null"; return;
        case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case JsonValue::Kind::Number: {
            const Number& n = v.as_number();
            if (n.kind == Number::Kind::U64) {
                fmt::format_to(std::back_inserter(out), "{}", n.u);
            } else if (n.kind == Number::Kind::I64) {
                fmt::format_to(std::back_inserter(out), "{}", n.i);
            } else if (std::isfinite(n.f)) {
                append_json_float(out, n.f);
            } else {
                out += "null";
            }
            return;
        }
        case JsonValue::Kind::String: write_string(out, v.as_string()); return;
        case JsonValue::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out += ',';
                first = false;
                write_json_value(out, item);
            }
            out += ']';
            return;
        }
        case JsonValue::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [k, item] : v.as_object()) {
                if (!first) out += ',';
                first = false;
                write_string(out, k);
                out += ':';
                write_json_value(out, item);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace vantiro::base::json
