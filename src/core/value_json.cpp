/*
 * Converts Values to JSON text and back. Writing is a pair of functions that call each other for
 * nested objects and append to one string. Reading has three sources: a Reader, driven through
 * ValueBuilder and the thread's text caches; a tape cursor, passed on to the detail functions; and
 * a parsed JsonValue, walked recursively. Whole documents try the tape first and fall back to the
 * reader, which also supplies the errors.
 */
#include "core/value_json.hpp"

#include "base/exit_safe_thread_local.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <iterator>
#include <span>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/any_reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number_text.hpp"
#include "core/value_json_tape.hpp"
#include "core/value_text_cache.hpp"

namespace vantiro::core {

using base::unexpected;
using base::json::JResult;
using base::json::Number;
using base::json::Reader;

void write_value_json(std::string& out, const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null: out += "null"; return;
        case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case ValueKind::Integer: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); return;
        case ValueKind::Float: {
            double d = v.as_float();
            // JSON has no literal for NaN or the infinities, so this test must come before the
            // float is formatted.
            if (!std::isfinite(d)) {
                out += "null";
            } else {
                base::append_json_float(out, d);
            }
            return;
        }
        case ValueKind::String: base::json::write_string(out, v.as_string()); return;
        case ValueKind::Bytes:
            // The quotes are added by hand because the base64 alphabet holds no character that
            // JSON would need escaped.
            out += '"';
            base::append_base64(out, v.as_bytes());
            out += '"';
            return;
        case ValueKind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out += ',';
                first = false;
                write_value_json(out, item);
            }
            out += ']';
            return;
        }
        case ValueKind::Object: write_value_map_json(out, v.as_object()); return;
    }
}

// Entries are written in the map's own iteration order, without sorting here. A map of a to 1 and
// b to [true] gives {"a":1,"b":[true]}, and an empty one gives {}.
void write_value_map_json(std::string& out, const ValueMap& m) {
    out += '{';
    bool first = true;
    for (const auto& entry : m) {
        if (!first) out += ',';
        first = false;
        base::json::write_string(out, std::string_view(entry.first));
        out += ':';
        write_value_json(out, entry.second);
    }
    out += '}';
}

namespace {

Value value_of_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            // The limit is compared as unsigned, so the cast below cannot overflow:
            // 9223372036854775807 stays an integer, while 9223372036854775808 becomes a float.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value(static_cast<std::int64_t>(n.u));
            }
            // A double has 53 bits of precision, so large values may round: 18446744073709551615
            // becomes 18446744073709551616.0.
            return Value(static_cast<double>(n.u));
        case Number::Kind::I64: return Value(n.i);
        case Number::Kind::F64: return Value(n.f);
    }
    return Value();
}

// Builds Values for the shared any-value reader.
struct ValueBuilder {
    using Node = Value;
    using Key = SharedText;
    using Object = ValueMap;

    // Both are references into the thread's caches, so a builder must not outlive the
    // with_thread_caches callback that supplied them. Keys and text values use separate caches.
    detail::TextCache& keys;
    detail::TextCache& texts;

    void null(std::vector<Value>& out) { out.emplace_back(); }
    void boolean(std::vector<Value>& out, bool b) { out.emplace_back(b); }
    // Applies the same range rule as value_of_number, but constructs the Value in place at the end
    // of the output vector.
    void number(std::vector<Value>& out, const Number& n) {
        switch (n.kind) {
            case Number::Kind::U64:
                if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    out.emplace_back(static_cast<std::int64_t>(n.u));
                } else {
                    out.emplace_back(static_cast<double>(n.u));
                }
                return;
            case Number::Kind::I64: out.emplace_back(n.i); return;
            case Number::Kind::F64: out.emplace_back(n.f); return;
        }
    }
    void string(std::vector<Value>& out, std::string_view s) { out.emplace_back(texts.get(s)); }
    SharedText key(std::string_view k) { return keys.get(k); }
    Value array(std::span<Value> items) {
        // Moves the elements out of the span, which leaves the reader's items in a moved-from
        // state; they must not be read again afterwards.
        return Value(ValueArray(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
    }
    ValueMap members(std::span<SharedText> names, std::span<Value> values) {
        return ValueMap::from_columns(names, values);
    }
    Value object(ValueMap m) { return Value(std::move(m)); }
};

}  // namespace

namespace {

template <class Read>
auto with_value_builder(Read read) {
    // The read has to finish inside this callback, while the caches are on loan. Its result is
    // returned by value, so the builder itself never escapes.
    return detail::with_thread_caches([&](detail::ThreadCaches& caches) {
        ValueBuilder b{caches.keys, caches.texts};
        return read(b);
    });
}

}  // namespace

JResult<Value> read_value_json(Reader& r) {
    return with_value_builder([&](ValueBuilder& b) { return base::json::read_any(r, b); });
}

JResult<ValueMap> read_value_map_json(Reader& r) {
    // The last argument is the wording for what was expected, matching expecting() in the ValueMap
    // codec.
    return with_value_builder([&](ValueBuilder& b) { return base::json::read_any_object(r, b, "a map"); });
}

bool read_value_tape(base::json::Tape& t, Value& out) { return detail::read_value_at(t, out); }

bool read_value_map_tape(base::json::Tape& t, ValueMap& out) { return detail::read_value_map_at(t, out); }

JResult<Value> read_value_document(std::string_view text) {
    // An empty result means only that the tape route declined, not that the text is malformed. The
    // reader then starts again from the beginning of the text and decides between a value and an
    // error. Moving out of the optional avoids copying the whole value tree.
    if (auto v = detail::read_value_tape(text)) return std::move(*v);
    return base::json::read_whole_document<Value>(text);
}

JResult<ValueMap> read_value_map_document(std::string_view text) {
    // A text that holds something other than an object also yields nothing here, so the reader
    // below reports the type error.
    if (auto m = detail::read_value_map_tape(text)) return std::move(*m);
    return base::json::read_whole_document<ValueMap>(text);
}

// Recurses once per nesting level, alternating with value_map_from_json_value for objects. Texts
// are built directly, without the thread caches.
Value value_from_json_value(const base::json::JsonValue& v) {
    using K = base::json::JsonValue::Kind;
    switch (v.kind()) {
        case K::Null: return Value();
        case K::Bool: return Value(v.as_bool());
        case K::Number: return value_of_number(v.as_number());
        case K::String: return Value(SharedText(v.as_string()));
        case K::Array: {
            ValueArray items;
            items.reserve(v.as_array().size());
            for (const auto& item : v.as_array()) items.push_back(value_from_json_value(item));
            return Value(std::move(items));
        }
        // Dereferencing without a check is sound because the kind is already Object, and a
        // different kind is the sole error that function returns.
        case K::Object: return Value(*value_map_from_json_value(v));
    }
    return Value();
}

JResult<ValueMap> value_map_from_json_value(const base::json::JsonValue& v) {
    // Only the outermost value can fail this test; the members are converted by
    // value_from_json_value, which accepts every kind.
    if (v.kind() != base::json::JsonValue::Kind::Object) {
        return unexpected(base::json::invalid_type(v.unexpected(), "a map"));
    }
    // Collects the pairs in document order first, so the map is built from all of them in one
    // step.
    std::vector<std::pair<SharedText, Value>> entries;
    entries.reserve(v.as_object().size());
    for (const auto& [k, item] : v.as_object()) entries.emplace_back(SharedText(k), value_from_json_value(item));
    return ValueMap(std::move(entries));
}

}  // namespace vantiro::core
