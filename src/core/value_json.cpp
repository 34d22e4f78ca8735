#include "core/value_json.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/writer.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number_text.hpp"

namespace vantiro::core {

using base::unexpected;
using base::json::JResult;
using base::json::Number;
using base::json::Reader;
namespace msg = base::json::msg;

void write_value_json(std::string& out, const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null: out += "null"; return;
        case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case ValueKind::Integer: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); return;
        case ValueKind::Float: {
            double d = v.as_float();
            if (!std::isfinite(d)) {
                out += "null";
            } else {
                base::append_json_float(out, d);
            }
            return;
        }
        case ValueKind::String: base::json::write_string(out, v.as_string()); return;
        case ValueKind::Bytes:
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
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value(static_cast<std::int64_t>(n.u));
            }
            return Value(static_cast<double>(n.u));
        case Number::Kind::I64: return Value(n.i);
        case Number::Kind::F64: return Value(n.f);
    }
    return Value();
}

// Object keys repeat across the records of one document; sharing one text
// per distinct short key saves an allocation per member. Bounded, so a
// document of endless distinct keys cannot grow it without limit.
class KeyCache {
public:
    SharedText get(std::string_view key) {
        if (key.size() > kMaxKeyBytes) return SharedText(key);
        auto it = keys_.find(key);
        if (it != keys_.end()) return it->second;
        SharedText text(key);
        if (keys_.size() < kMaxKeys) keys_.emplace(std::string_view(text), text);
        return text;
    }

private:
    static constexpr std::size_t kMaxKeyBytes = 64;
    static constexpr std::size_t kMaxKeys = 4096;
    std::unordered_map<std::string_view, SharedText> keys_;
};

JResult<ValueMap> read_members(Reader& r, KeyCache& keys);

JResult<Value> read_any(Reader& r, KeyCache& keys) {
    int c = r.parse_whitespace();
    if (c < 0) return unexpected(r.peek_error(msg::eof_value));
    switch (c) {
        case 'n':
            r.eat();
            if (auto e = r.parse_ident("ull"); !e) return unexpected(std::move(e.error()));
            return Value();
        case 't':
            r.eat();
            if (auto e = r.parse_ident("rue"); !e) return unexpected(std::move(e.error()));
            return Value(true);
        case 'f':
            r.eat();
            if (auto e = r.parse_ident("alse"); !e) return unexpected(std::move(e.error()));
            return Value(false);
        case '-': {
            r.eat();
            auto n = r.parse_number_after_sign(false);
            if (!n) return unexpected(std::move(n.error()));
            return value_of_number(*n);
        }
        case '"': {
            r.eat();
            auto s = r.parse_str_body();
            if (!s) return unexpected(std::move(s.error()));
            return Value(SharedText(*s));
        }
        case '[': {
            if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
            ValueArray items;
            JResult<Value> result = [&]() -> JResult<Value> {
                while (true) {
                    auto more = r.next_element();
                    if (!more) return unexpected(std::move(more.error()));
                    if (!*more) return Value(std::move(items));
                    auto item = read_any(r, keys);
                    if (!item) return item;
                    items.push_back(std::move(*item));
                }
            }();
            auto end = r.end_seq();
            if (result && !end) return unexpected(std::move(end.error()));
            return result;
        }
        case '{': {
            if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
            auto members = read_members(r, keys);
            auto end = r.end_map();
            if (!members) return unexpected(std::move(members.error()));
            if (!end) return unexpected(std::move(end.error()));
            return Value(std::move(*members));
        }
        default:
            if (c >= '0' && c <= '9') {
                auto n = r.parse_number_after_sign(true);
                if (!n) return unexpected(std::move(n.error()));
                return value_of_number(*n);
            }
            return unexpected(r.peek_error(msg::expected_value));
    }
}

// The members of an object whose opening brace is consumed.
JResult<ValueMap> read_members(Reader& r, KeyCache& keys) {
    std::vector<std::pair<SharedText, Value>> entries;
    while (true) {
        auto key = r.next_key();
        if (!key) return unexpected(std::move(key.error()));
        if (!*key) break;
        SharedText k = keys.get(**key);
        if (auto c = r.parse_object_colon(); !c) return unexpected(std::move(c.error()));
        if (entries.empty()) entries.reserve(8);
        auto v = read_any(r, keys);
        if (!v) return unexpected(std::move(v.error()));
        entries.emplace_back(std::move(k), std::move(*v));
    }
    return ValueMap(std::move(entries));
}

}  // namespace

JResult<Value> read_value_json(Reader& r) {
    KeyCache keys;
    auto v = read_any(r, keys);
    if (!v) return unexpected(r.fix_position(std::move(v.error())));
    return v;
}

JResult<ValueMap> read_value_map_json(Reader& r) {
    if (auto b = r.begin_map("a map"); !b) return unexpected(r.fix_position(std::move(b.error())));
    KeyCache keys;
    auto members = read_members(r, keys);
    auto end = r.end_map();
    if (!members) return unexpected(r.fix_position(std::move(members.error())));
    if (!end) return unexpected(std::move(end.error()));
    return members;
}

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
        case K::Object: return Value(*value_map_from_json_value(v));
    }
    return Value();
}

JResult<ValueMap> value_map_from_json_value(const base::json::JsonValue& v) {
    if (v.kind() != base::json::JsonValue::Kind::Object) {
        return unexpected(base::json::invalid_type(v.unexpected(), "a map"));
    }
    std::vector<std::pair<SharedText, Value>> entries;
    entries.reserve(v.as_object().size());
    for (const auto& [k, item] : v.as_object()) entries.emplace_back(SharedText(k), value_from_json_value(item));
    return ValueMap(std::move(entries));
}

}  // namespace vantiro::core
