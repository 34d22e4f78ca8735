/*
 * Implements the JSON tree: access by kind, lookup, comparison, and conversion from and to text.
 * Reading hands a JsonValueBuilder to read_any, which builds the tree through the builder's
 * callbacks; writing walks the finished tree recursively and appends to one output string. The
 * const accessors answer a wrong kind with an empty value, and find relies on that.
 */
#include "base/json/json_value.hpp"

#include <cassert>
#include <cmath>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "base/json/any_reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/number_text.hpp"

namespace vantiro::base::json {

bool JsonValue::as_bool() const {
    const bool* b = std::get_if<bool>(&v_);
    return b != nullptr && *b;
}

const Number& JsonValue::as_number() const {
    // A static stands in for a value of another kind, so the returned reference stays valid after
    // the call. The string, array and object readers below do the same.
    static const Number none;
    const Number* n = std::get_if<Number>(&v_);
    return n != nullptr ? *n : none;
}

const std::string& JsonValue::as_string() const {
    static const std::string none;
    const std::string* s = std::get_if<std::string>(&v_);
    return s != nullptr ? *s : none;
}

const JsonValue::Array& JsonValue::as_array() const {
    static const Array none;
    const Array* a = std::get_if<Array>(&v_);
    return a != nullptr ? *a : none;
}

const JsonValue::Object& JsonValue::as_object() const {
    static const Object none;
    const Object* o = std::get_if<Object>(&v_);
    return o != nullptr ? *o : none;
}

JsonValue::Array& JsonValue::as_array() {
    // The caller must have checked the kind. There is no shared empty value to fall back on here,
    // since the caller could write into it.
    assert(kind() == Kind::Array);
    return *std::get_if<Array>(&v_);
}

JsonValue::Object& JsonValue::as_object() {
    assert(kind() == Kind::Object);
    return *std::get_if<Object>(&v_);
}

const JsonValue* JsonValue::find(std::string_view key) const {
    // The loop runs on after a match so that the last of several equal keys wins: with
    // {"a":1,"a":2}, "a" finds 2. A value that is no object has no members to visit and gives
    // nullptr. The pointer holds until the member list is changed.
    const JsonValue* found = nullptr;
    for (const auto& [k, v] : as_object()) {
        if (k == key) found = &v;
    }
    return found;
}

Unexpected JsonValue::unexpected() const {
    switch (kind()) {
        case Kind::Null: return Unexpected::null();
        case Kind::Bool: return Unexpected::boolean(as_bool());
        case Kind::Number: return as_number().unexpected();
        // The result holds a view of this value's string, so it must be used while the value is
        // alive and unchanged.
        case Kind::String: return Unexpected::string(as_string());
        case Kind::Array: return Unexpected::sequence();
        case Kind::Object: return Unexpected::map();
    }
    return Unexpected::null();
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JsonValue::Kind::Null: return true;
        case JsonValue::Kind::Bool: return a.as_bool() == b.as_bool();
        case JsonValue::Kind::Number: {
            const Number& x = a.as_number();
            const Number& y = b.as_number();
            // The kind counts as well as the amount, so 1 (an integer) and 1.0 (a double) differ.
            // Two NaNs count as equal, which keeps a tree equal to its own copy.
            return x.kind == y.kind && x.u == y.u && x.i == y.i && (x.f == y.f || (x.f != x.f && y.f != y.f));
        }
        case JsonValue::Kind::String: return a.as_string() == b.as_string();
        case JsonValue::Kind::Array: return a.as_array() == b.as_array();
        // Members compare as a list: the same members in another order, or with a key repeated,
        // make the objects unequal.
        case JsonValue::Kind::Object: return a.as_object() == b.as_object();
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
    // Moves the items out of the caller's span, whose elements are left in a moved-from state.
    JsonValue array(std::span<JsonValue> items) {
        return JsonValue::array(
            JsonValue::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
    }
    Object members(std::span<std::string> names, std::span<JsonValue> values) {
        Object members;
        members.reserve(names.size());
        // Names and values are parallel: values[i] belongs to names[i], so there must be at least
        // as many values as names. Both are moved from.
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
                // Integers keep their own branches because going through a double would round
                // those beyond 2^53.
                fmt::format_to(std::back_inserter(out), "{}", n.i);
            } else if (std::isfinite(n.f)) {
                append_json_float(out, n.f);
            } else {
                // JSON has no form for NaN or infinity, so reading such a number back gives null,
                // not a number.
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
                // One call level per nesting level, so the depth of the tree sets the stack use.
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
