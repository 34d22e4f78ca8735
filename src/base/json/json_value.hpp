#pragma once
// JsonValue: a parsed JSON document kept as a tree. Objects keep their
// members in text order, repeated keys included, so a record read from a
// buffered object reports what the text said (a member given twice is still
// a duplicate).
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"

namespace vantiro::base::json {

class JsonValue {
public:
    // In the order of the alternatives below.
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    using Object = std::vector<Member>;

    JsonValue() = default;
    static JsonValue null() { return {}; }
    static JsonValue boolean(bool v) { return JsonValue(v); }
    static JsonValue number(Number v) { return JsonValue(v); }
    static JsonValue string(std::string v) { return JsonValue(std::move(v)); }
    static JsonValue array(Array v) { return JsonValue(std::move(v)); }
    static JsonValue object(Object v) { return JsonValue(std::move(v)); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    // The readers of another kind give that kind's empty value.
    bool as_bool() const;
    const Number& as_number() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    const Object& as_object() const;
    // The value must be of the kind (checked by assertion).
    Array& as_array();
    Object& as_object();

    // The last member with this key, or nullptr.
    const JsonValue* find(std::string_view key) const;

    // How reader messages name this value (null, boolean `true`, map, ...).
    Unexpected unexpected() const;

    friend bool operator==(const JsonValue&, const JsonValue&);

private:
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue>)
    explicit JsonValue(T&& v) : v_(std::forward<T>(v)) {}

    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Reads any JSON value at the reader's position (sharing its nesting budget).
JResult<JsonValue> read_json_value(Reader& r);
// Writes without white space; objects in member order, as stored.
void write_json_value(std::string& out, const JsonValue& v);

}  // namespace vantiro::base::json
