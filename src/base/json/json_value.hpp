#pragma once
// JsonValue: a parsed JSON document kept as a tree. Objects keep their
// members in text order, repeated keys included, so a record read from a
// buffered object reports what the text said (a member given twice is still
// a duplicate).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"

namespace vantiro::base::json {

class JsonValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    using Object = std::vector<Member>;

    JsonValue() = default;
    static JsonValue null() { return {}; }
    static JsonValue boolean(bool v) { JsonValue j; j.kind_ = Kind::Bool; j.b_ = v; return j; }
    static JsonValue number(Number v) { JsonValue j; j.kind_ = Kind::Number; j.n_ = v; return j; }
    static JsonValue string(std::string v) { JsonValue j; j.kind_ = Kind::String; j.s_ = std::move(v); return j; }
    static JsonValue array(Array v) { JsonValue j; j.kind_ = Kind::Array; j.a_ = std::move(v); return j; }
    static JsonValue object(Object v) { JsonValue j; j.kind_ = Kind::Object; j.o_ = std::move(v); return j; }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool as_bool() const { return b_; }
    const Number& as_number() const { return n_; }
    const std::string& as_string() const { return s_; }
    const Array& as_array() const { return a_; }
    const Object& as_object() const { return o_; }
    Array& as_array() { return a_; }
    Object& as_object() { return o_; }

    // The last member with this key, or nullptr.
    const JsonValue* find(std::string_view key) const;

    // How reader messages name this value (null, boolean `true`, map, ...).
    Unexpected unexpected() const;

    friend bool operator==(const JsonValue&, const JsonValue&);

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    Number n_;
    std::string s_;
    Array a_;
    Object o_;
};

// Reads any JSON value at the reader's position (sharing its nesting budget).
JResult<JsonValue> read_json_value(Reader& r);
// Writes without white space; objects in member order, as stored.
void write_json_value(std::string& out, const JsonValue& v);

}  // namespace vantiro::base::json
