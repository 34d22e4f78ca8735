#include "base/json/json_value.hpp"

#include <cmath>

#include <fmt/format.h>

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

JResult<JsonValue> read_any(Reader& r) {
    int c = r.parse_whitespace();
    if (c < 0) return unexpected(r.peek_error(msg::eof_value));
    switch (c) {
        case 'n':
            r.eat();
            if (auto e = r.parse_ident("ull"); !e) return unexpected(std::move(e.error()));
            return JsonValue::null();
        case 't':
            r.eat();
            if (auto e = r.parse_ident("rue"); !e) return unexpected(std::move(e.error()));
            return JsonValue::boolean(true);
        case 'f':
            r.eat();
            if (auto e = r.parse_ident("alse"); !e) return unexpected(std::move(e.error()));
            return JsonValue::boolean(false);
        case '-': {
            r.eat();
            auto n = r.parse_number_after_sign(false);
            if (!n) return unexpected(std::move(n.error()));
            return JsonValue::number(*n);
        }
        case '"': {
            r.eat();
            auto s = r.parse_str_body();
            if (!s) return unexpected(std::move(s.error()));
            return JsonValue::string(std::string(*s));
        }
        case '[': {
            if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
            JsonValue::Array items;
            JResult<JsonValue> result = [&]() -> JResult<JsonValue> {
                while (true) {
                    auto more = r.next_element();
                    if (!more) return unexpected(std::move(more.error()));
                    if (!*more) return JsonValue::array(std::move(items));
                    auto item = read_any(r);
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
            JsonValue::Object members;
            JResult<JsonValue> result = [&]() -> JResult<JsonValue> {
                while (true) {
                    auto key = r.next_key();
                    if (!key) return unexpected(std::move(key.error()));
                    if (!*key) return JsonValue::object(std::move(members));
                    std::string k(**key);
                    if (auto colon = r.parse_object_colon(); !colon) return unexpected(std::move(colon.error()));
                    auto v = read_any(r);
                    if (!v) return v;
                    members.emplace_back(std::move(k), std::move(*v));
                }
            }();
            auto end = r.end_map();
            if (result && !end) return unexpected(std::move(end.error()));
            return result;
        }
        default:
            if (c >= '0' && c <= '9') {
                auto n = r.parse_number_after_sign(true);
                if (!n) return unexpected(std::move(n.error()));
                return JsonValue::number(*n);
            }
            return unexpected(r.peek_error(msg::expected_value));
    }
}

}  // namespace

JResult<JsonValue> read_json_value(Reader& r) {
    auto v = read_any(r);
    if (!v) return unexpected(r.fix_position(std::move(v.error())));
    return v;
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
