#pragma once
// Field forms shared by many records: fixed-length byte arrays, date-times,
// enumerations written as text, and floats that may be written "NaN".
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/time/date_time.hpp"

namespace vantiro::base::json {

// A fixed number of bytes written as an array of their values, e.g. a
// 32-byte public key: [1,2,...].
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
    using Bytes = std::array<std::uint8_t, N>;
    static const std::string& expecting() {
        static const std::string text = fmt::format("an array of length {}", N);
        return text;
    }
    static JResult<Bytes> read(Reader& r) {
        if (auto b = r.begin_seq(expecting()); !b) return unexpected(r.fix_position(std::move(b.error())));
        Bytes out{};
        JResult<Bytes> result = [&]() -> JResult<Bytes> {
            for (std::size_t i = 0; i < N; ++i) {
                auto more = r.next_element();
                if (!more) return unexpected(std::move(more.error()));
                if (!*more) return unexpected(invalid_length(i, expecting()));
                auto v = Codec<std::uint8_t>::read(r);
                if (!v) return unexpected(std::move(v.error()));
                out[i] = *v;
            }
            return out;
        }();
        auto end = r.end_seq();
        if (result && !end) return unexpected(std::move(end.error()));
        if (!result) return unexpected(r.fix_position(std::move(result.error())));
        return result;
    }
    static JResult<Bytes> from_value(const JsonValue& v) {
        if (v.kind() != JsonValue::Kind::Array) return unexpected(invalid_type(v.unexpected(), expecting()));
        const auto& items = v.as_array();
        Bytes out{};
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= items.size()) return unexpected(invalid_length(i, expecting()));
            auto b = Codec<std::uint8_t>::from_value(items[i]);
            if (!b) return unexpected(std::move(b.error()));
            out[i] = *b;
        }
        if (items.size() > N) return unexpected(invalid_length(items.size(), "fewer elements in array"));
        return out;
    }
    static void write(std::string& out, const Bytes& b) {
        out += '[';
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) out += ',';
            fmt::format_to(std::back_inserter(out), "{}", b[i]);
        }
        out += ']';
    }
};

// RFC 3339 text with any offset, converted to UTC; a text that is no valid
// date-time fails with the date-time parser's message.
template <>
struct Codec<base::DateTime> {
    static std::string_view expecting() { return "an RFC 3339 formatted date and time string"; }
    static JResult<base::DateTime> read(Reader& r) {
        auto s = r.read_str(expecting());
        if (!s) return unexpected(std::move(s.error()));
        auto d = base::DateTime::parse_rfc3339(*s);
        if (!d) return unexpected(r.fix_position(custom_error(std::move(d.error()))));
        return *d;
    }
    static JResult<base::DateTime> from_value(const JsonValue& v) {
        if (v.kind() != JsonValue::Kind::String) return unexpected(invalid_type(v.unexpected(), expecting()));
        auto d = base::DateTime::parse_rfc3339(v.as_string());
        if (!d) return unexpected(custom_error(std::move(d.error())));
        return *d;
    }
    static void write(std::string& out, const base::DateTime& d) { write_string(out, d.to_rfc3339()); }
};

// Enumerations written as the text of their variant. Declare
//   template <> struct EnumTexts<MyEnum> {
//       static constexpr std::string_view name = "MyEnum";
//       static constexpr std::array<std::string_view, 3> texts{"a", "b", "c"};
//   };
// with one text per enumerator in declaration order (values 0, 1, 2, ...).
// A variant is read from its text, or from an object whose single key is the
// text and whose value is null.
template <class E>
struct EnumTexts;

template <class E>
concept JsonTextEnum = std::is_enum_v<E> && requires {
    EnumTexts<E>::name;
    EnumTexts<E>::texts;
};

// Reads the map form of an enumeration, `{"Variant": ...}`, whose opening
// brace is next: `body` reads the key and its value; the single member and
// the closing brace are checked here, and the enclosing container learns that
// a member was read.
template <class T, class Body>
JResult<T> read_variant_map(Reader& r, Body&& body) {
    if (auto e = r.enter_container(); !e) return unexpected(std::move(e.error()));
    JResult<T> value = body();
    if (!value) {
        r.leave_container();
        return value;
    }
    int close = r.parse_whitespace();
    if (close == '}') {
        if (auto end = r.end_map(); !end) return unexpected(std::move(end.error()));
        return value;
    }
    r.leave_container();
    if (close >= 0) return unexpected(r.error(msg::expected_value));
    return unexpected(r.error(msg::eof_object));
}

template <JsonTextEnum E>
struct Codec<E> {
    using T = EnumTexts<E>;
    static std::string_view expecting() { return "string or map"; }

    static JResult<E> from_text(std::string_view s) {
        for (std::size_t i = 0; i < T::texts.size(); ++i) {
            if (T::texts[i] == s) return static_cast<E>(i);
        }
        return unexpected(unknown_variant(s, std::span<const std::string_view>(T::texts)));
    }

    static JResult<E> read(Reader& r) {
        int c = r.parse_whitespace();
        if (c < 0) return unexpected(r.peek_error(msg::eof_value));
        if (c == '"') {
            auto s = r.read_str("variant identifier");
            if (!s) return unexpected(std::move(s.error()));
            auto e = from_text(*s);
            if (!e) return unexpected(r.fix_position(std::move(e.error())));
            return e;
        }
        if (c != '{') return unexpected(r.peek_error(msg::expected_value));
        return read_variant_map<E>(r, [&]() -> JResult<E> {
            auto s = r.read_str("variant identifier");
            if (!s) return unexpected(std::move(s.error()));
            auto e = from_text(*s);
            if (!e) return unexpected(r.fix_position(std::move(e.error())));
            if (auto colon = r.parse_object_colon(); !colon) return unexpected(std::move(colon.error()));
            int n = r.parse_whitespace();
            if (n != 'n') return unexpected(r.peek_invalid_type("unit"));
            r.eat();
            if (auto id = r.parse_ident("ull"); !id) return unexpected(std::move(id.error()));
            return e;
        });
    }

    static JResult<E> from_value(const JsonValue& v) {
        if (v.kind() == JsonValue::Kind::String) return from_text(v.as_string());
        if (v.kind() == JsonValue::Kind::Object) {
            if (v.as_object().size() != 1) return unexpected(invalid_value(Unexpected::map(), "map with a single key"));
            const auto& [k, item] = v.as_object()[0];
            auto e = from_text(k);
            if (!e) return e;
            if (!item.is_null()) return unexpected(invalid_type(item.unexpected(), "unit"));
            return e;
        }
        return unexpected(invalid_type(v.unexpected(), expecting()));
    }

    static void write(std::string& out, E e) { write_string(out, T::texts[static_cast<std::size_t>(e)]); }
};

// A float that may also be given as the string "NaN".
struct NanFloat {
    double value = 0;
    friend bool operator==(const NanFloat& a, const NanFloat& b) {
        return a.value == b.value || (std::isnan(a.value) && std::isnan(b.value));
    }
};

template <>
struct Codec<NanFloat> {
    static std::string_view expecting() { return "an f64 or the string \"NaN\""; }
    static JResult<NanFloat> from_string(std::string_view s) {
        if (s == "NaN") return NanFloat{std::numeric_limits<double>::quiet_NaN()};
        return unexpected(custom_error(fmt::format("expected f64 or \"NaN\", got {}", s)));
    }
    static JResult<NanFloat> read(Reader& r) {
        int c = r.parse_whitespace();
        if (c == '"') {
            auto s = r.read_str(expecting());
            if (!s) return unexpected(std::move(s.error()));
            auto f = from_string(*s);
            if (!f) return unexpected(r.fix_position(std::move(f.error())));
            return f;
        }
        auto n = r.read_number(expecting());
        if (!n) return unexpected(std::move(n.error()));
        return NanFloat{n->as_f64()};
    }
    static JResult<NanFloat> from_value(const JsonValue& v) {
        if (v.kind() == JsonValue::Kind::Number) return NanFloat{v.as_number().as_f64()};
        if (v.kind() == JsonValue::Kind::String) return from_string(v.as_string());
        return unexpected(invalid_type(v.unexpected(), expecting()));
    }
    // NaN is written as the string, other non-finite values as null.
    static void write(std::string& out, const NanFloat& f) {
        if (std::isnan(f.value)) {
            out += "\"NaN\"";
        } else {
            Codec<double>::write(out, f.value);
        }
    }
};

}  // namespace vantiro::base::json
