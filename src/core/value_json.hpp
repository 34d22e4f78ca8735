#pragma once
// The JSON form of Value and ValueMap, used wherever values are stored or
// exchanged as text: node configuration, checkpoints, store columns.
//
// Writing: null, true/false, integers in decimal, finite floats in their
// shortest form (always with a point or an exponent), non-finite floats as
// null, bytes as padded standard base64 text, arrays in order and maps with
// keys in ascending byte order; no white space. Reading gives back the same
// value, except that bytes come back as the base64 text and non-finite
// floats as null. Integer literals beyond the signed 64-bit range read as
// floats; a repeated key keeps its last value.
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "core/value.hpp"

namespace vantiro::core {

void write_value_json(std::string& out, const Value& v);
void write_value_map_json(std::string& out, const ValueMap& m);

// Read one value (or one object) at the reader's position, sharing the
// document's position and nesting budget.
base::json::JResult<Value> read_value_json(base::json::Reader& r);
base::json::JResult<ValueMap> read_value_map_json(base::json::Reader& r);
// The same at a tape's cursor; false when the pull reader has to read the
// text (see base/json/tape.hpp).
bool read_value_tape(base::json::Tape& t, Value& out);
bool read_value_map_tape(base::json::Tape& t, ValueMap& out);

// Read one whole text (only white space may follow the value). Gives
// exactly what read_value_json over the text followed by the reader's end
// check gives, value or error, only faster.
base::json::JResult<Value> read_value_document(std::string_view text);
base::json::JResult<ValueMap> read_value_map_document(std::string_view text);

// The same from an already parsed document.
Value value_from_json_value(const base::json::JsonValue& v);
base::json::JResult<ValueMap> value_map_from_json_value(const base::json::JsonValue& v);

}  // namespace vantiro::core

namespace vantiro::base::json {

template <>
struct Codec<core::Value> {
    static std::string_view expecting() { return "any valid JSON value"; }
    static JResult<core::Value> read(Reader& r) { return core::read_value_json(r); }
    static bool read_tape(Tape& t, core::Value& out) { return core::read_value_tape(t, out); }
    static JResult<core::Value> read_document(std::string_view text) { return core::read_value_document(text); }
    static JResult<core::Value> from_value(const JsonValue& v) { return core::value_from_json_value(v); }
    static void write(std::string& out, const core::Value& v) { core::write_value_json(out, v); }
};

template <>
struct Codec<core::ValueMap> {
    static std::string_view expecting() { return "a map"; }
    static JResult<core::ValueMap> read(Reader& r) { return core::read_value_map_json(r); }
    static bool read_tape(Tape& t, core::ValueMap& out) { return core::read_value_map_tape(t, out); }
    static JResult<core::ValueMap> read_document(std::string_view text) {
        return core::read_value_map_document(text);
    }
    static JResult<core::ValueMap> from_value(const JsonValue& v) { return core::value_map_from_json_value(v); }
    static void write(std::string& out, const core::ValueMap& m) { core::write_value_map_json(out, m); }
};

}  // namespace vantiro::base::json
