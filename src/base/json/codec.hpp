#pragma once
// Codecs: how one C++ type is read from and written as JSON text.
//
// `Codec<T>` gives `expecting()` (the words a reader error uses for what it
// wanted), `read(Reader&)` (from text, errors with positions),
// `from_value(const JsonValue&)` (from an already parsed document, errors
// without positions) and `write(std::string&, const T&)`; a codec may also
// give `read_tape(Tape&, T&)`, reading whole texts from simdjson's tape
// (see tape.hpp), which records made only of such fields use. Codecs exist
// for texts, booleans, fixed-width integers, doubles, lists, optionals and
// text-keyed maps; records get theirs from a field list declared once (see
// record.hpp). Engine types add their own specialisation.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json/json_value.hpp"
#include "base/json/reader.hpp"
#include "base/json/tape.hpp"
#include "base/json/writer.hpp"

namespace vantiro::base::json {

template <class T, class Enable = void>
struct Codec;

template <class T>
concept HasCodec = requires(Reader& r, std::string& out, const T& v) {
    { Codec<T>::read(r) };
    Codec<T>::write(out, v);
};

// Types read from a tape into an object made first (so default-made).
template <class T>
concept TapeReadable = std::default_initializable<T> && requires(Tape& t, T& out) {
    { Codec<T>::read_tape(t, out) } -> std::same_as<bool>;
};

// --- text and booleans -------------------------------------------------

template <>
struct Codec<std::string> {
    static std::string_view expecting() { return "a string"; }
    static JResult<std::string> read(Reader& r) { return r.read_string(expecting()); }
    static bool read_tape(Tape& t, std::string& out) {
        if (t.type() != '"') return false;
        out.assign(t.take_string());
        return true;
    }
    static JResult<std::string> from_value(const JsonValue& v) {
        if (v.kind() == JsonValue::Kind::String) return v.as_string();
        return unexpected(invalid_type(v.unexpected(), expecting()));
    }
    static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<bool> {
    static std::string_view expecting() { return "a boolean"; }
    static JResult<bool> read(Reader& r) {
        auto v = r.read_bool(expecting());
        if (!v) return unexpected(r.fix_position(std::move(v.error())));
        return v;
    }
    static bool read_tape(Tape& t, bool& out) {
        const char c = t.type();
        if (c != 't' && c != 'f') return false;
        out = c == 't';
        t.skip();
        return true;
    }
    static JResult<bool> from_value(const JsonValue& v) {
        if (v.kind() == JsonValue::Kind::Bool) return v.as_bool();
        return unexpected(invalid_type(v.unexpected(), expecting()));
    }
    static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// --- fixed-width integers ----------------------------------------------

namespace detail {
template <class T>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// Checks a number against an integer type: out of range is an invalid
// value, a floating point number an invalid type.
template <class T>
JResult<T> narrow_number(const Number& n, std::string_view name) {
    using L = std::numeric_limits<T>;
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(n.u);
            return unexpected(invalid_value(n.unexpected(), name));
        case Number::Kind::I64:
            if constexpr (std::is_signed_v<T>) {
                if (n.i >= static_cast<std::int64_t>(L::min())) return static_cast<T>(n.i);
            }
            return unexpected(invalid_value(n.unexpected(), name));
        case Number::Kind::F64: break;
    }
    return unexpected(invalid_type(n.unexpected(), name));
}
}  // namespace detail

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
    static std::string_view expecting() { return detail::int_name<T>(); }
    static JResult<T> read(Reader& r) {
        auto n = r.read_number(expecting());
        if (!n) return unexpected(std::move(n.error()));
        auto v = detail::narrow_number<T>(*n, expecting());
        if (!v) return unexpected(r.fix_position(std::move(v.error())));
        return v;
    }
    static bool read_tape(Tape& t, T& out) {
        Number n;
        if (!t.take_number(n)) return false;
        auto v = detail::narrow_number<T>(n, expecting());
        if (!v) return false;
        out = *v;
        return true;
    }
    static JResult<T> from_value(const JsonValue& v) {
        if (v.kind() != JsonValue::Kind::Number) return unexpected(invalid_type(v.unexpected(), expecting()));
        return detail::narrow_number<T>(v.as_number(), expecting());
    }
    static void write(std::string& out, T v) { fmt::format_to(std::back_inserter(out), "{}", v); }
};

// --- doubles -------------------------------------------------------------

template <>
struct Codec<double> {
    static std::string_view expecting() { return "f64"; }
    static JResult<double> read(Reader& r) {
        auto n = r.read_number(expecting());
        if (!n) return unexpected(std::move(n.error()));
        return n->as_f64();
    }
    static bool read_tape(Tape& t, double& out) {
        Number n;
        if (!t.take_number(n)) return false;
        out = n.as_f64();
        return true;
    }
    static JResult<double> from_value(const JsonValue& v) {
        if (v.kind() != JsonValue::Kind::Number) return unexpected(invalid_type(v.unexpected(), expecting()));
        return v.as_number().as_f64();
    }
    // Non-finite values have no JSON form and are written as null.
    static void write(std::string& out, double v);
};

// --- lists, optionals, maps ----------------------------------------------

template <class T>
struct Codec<std::vector<T>> {
    static std::string_view expecting() { return "a sequence"; }
    static JResult<std::vector<T>> read(Reader& r) {
        if (auto b = r.begin_seq(expecting()); !b) return unexpected(r.fix_position(std::move(b.error())));
        std::vector<T> items;
        JResult<std::vector<T>> result = [&]() -> JResult<std::vector<T>> {
            while (true) {
                auto more = r.next_element();
                if (!more) return unexpected(std::move(more.error()));
                if (!*more) return std::move(items);
                auto item = Codec<T>::read(r);
                if (!item) return unexpected(std::move(item.error()));
                items.push_back(std::move(*item));
            }
        }();
        auto end = r.end_seq();
        if (result && !end) return unexpected(std::move(end.error()));
        if (!result) return unexpected(r.fix_position(std::move(result.error())));
        return result;
    }
    static bool read_tape(Tape& t, std::vector<T>& out)
        requires TapeReadable<T>
    {
        if (t.type() != '[') return false;
        const std::size_t close = t.close_at(t.pos());
        const std::size_t count = t.count_at(t.pos());
        if (!t.enter()) return false;
        out.clear();
        out.reserve(std::min<std::size_t>(count, (1u << 20) / (sizeof(T) ? sizeof(T) : 1)));
        while (t.pos() < close) {
            if (!Codec<T>::read_tape(t, out.emplace_back())) return false;
        }
        t.leave(close);
        return true;
    }
    static JResult<std::vector<T>> from_value(const JsonValue& v) {
        if (v.kind() != JsonValue::Kind::Array) return unexpected(invalid_type(v.unexpected(), expecting()));
        std::vector<T> items;
        // Never reserve more than 1 MiB up front, whatever the list claims.
        items.reserve(std::min<std::size_t>(v.as_array().size(), (1u << 20) / (sizeof(T) ? sizeof(T) : 1)));
        for (const auto& item : v.as_array()) {
            auto x = Codec<T>::from_value(item);
            if (!x) return unexpected(std::move(x.error()));
            items.push_back(std::move(*x));
        }
        return items;
    }
    static void write(std::string& out, const std::vector<T>& v) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            Codec<T>::write(out, item);
        }
        out += ']';
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::string_view expecting() { return "option"; }
    static JResult<std::optional<T>> read(Reader& r) {
        auto isnull = r.take_null();
        if (!isnull) return unexpected(r.fix_position(std::move(isnull.error())));
        if (*isnull) return std::optional<T>{};
        auto v = Codec<T>::read(r);
        if (!v) return unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
    static bool read_tape(Tape& t, std::optional<T>& out)
        requires TapeReadable<T>
    {
        if (t.type() == 'n') {
            out.reset();
            t.skip();
            return true;
        }
        return Codec<T>::read_tape(t, out.emplace());
    }
    static JResult<std::optional<T>> from_value(const JsonValue& v) {
        if (v.is_null()) return std::optional<T>{};
        auto x = Codec<T>::from_value(v);
        if (!x) return unexpected(std::move(x.error()));
        return std::optional<T>(std::move(*x));
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(out, *v);
        } else {
            out += "null";
        }
    }
};

// Text-keyed map: keys kept in ascending byte order; a repeated key keeps
// its last value.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> {
    using Map = std::map<std::string, T, std::less<>>;
    static std::string_view expecting() { return "a map"; }
    static JResult<Map> read(Reader& r) {
        if (auto b = r.begin_map(expecting()); !b) return unexpected(r.fix_position(std::move(b.error())));
        Map map;
        JResult<Unit> result = [&]() -> JResult<Unit> {
            while (true) {
                auto key = r.next_key();
                if (!key) return unexpected(std::move(key.error()));
                if (!*key) return Unit{};
                std::string k(**key);
                if (auto c = r.parse_object_colon(); !c) return c;
                auto v = Codec<T>::read(r);
                if (!v) return unexpected(std::move(v.error()));
                map.insert_or_assign(std::move(k), std::move(*v));
            }
        }();
        auto end = r.end_map();
        if (result && !end) return unexpected(std::move(end.error()));
        if (!result) return unexpected(r.fix_position(std::move(result.error())));
        return map;
    }
    static bool read_tape(Tape& t, Map& out)
        requires TapeReadable<T>
    {
        if (t.type() != '{') return false;
        const std::size_t close = t.close_at(t.pos());
        if (!t.enter()) return false;
        out.clear();
        while (t.pos() < close) {
            std::string k(t.take_string());
            T v{};
            if (!Codec<T>::read_tape(t, v)) return false;
            out.insert_or_assign(std::move(k), std::move(v));
        }
        t.leave(close);
        return true;
    }
    static JResult<Map> from_value(const JsonValue& v) {
        if (v.kind() != JsonValue::Kind::Object) return unexpected(invalid_type(v.unexpected(), expecting()));
        Map map;
        for (const auto& [k, item] : v.as_object()) {
            auto x = Codec<T>::from_value(item);
            if (!x) return unexpected(std::move(x.error()));
            map.insert_or_assign(k, std::move(*x));
        }
        return map;
    }
    static void write(std::string& out, const Map& m) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out += ',';
            first = false;
            write_string(out, k);
            out += ':';
            Codec<T>::write(out, v);
        }
        out += '}';
    }
};

// Any JSON value, kept as parsed.
template <>
struct Codec<JsonValue> {
    static std::string_view expecting() { return "any valid JSON value"; }
    static JResult<JsonValue> read(Reader& r) { return read_json_value(r); }
    static JResult<JsonValue> from_value(const JsonValue& v) { return v; }
    static void write(std::string& out, const JsonValue& v) { write_json_value(out, v); }
};

// --- whole documents -----------------------------------------------------

// Reads T from an already parsed document; errors carry no position.
template <class T>
JResult<T> from_json_value(const JsonValue& v) {
    return Codec<T>::from_value(v);
}

// Reads one value of T from a whole text with the pull reader: only white
// space may follow.
template <class T>
JResult<T> read_whole_document(std::string_view text) {
    Reader r(text);
    auto v = Codec<T>::read(r);
    if (!v) return v;
    if (auto e = r.end(); !e) return unexpected(std::move(e.error()));
    return v;
}

// Reads one value of T from a whole text: only white space may follow. A
// codec may read whole texts its own, faster way (`read_document`), giving
// the same value or error as read_whole_document.
template <class T>
JResult<T> from_json(std::string_view text) {
    if constexpr (requires { Codec<T>::read_document(text); }) {
        return Codec<T>::read_document(text);
    } else {
        return read_whole_document<T>(text);
    }
}

template <class T>
void append_json(std::string& out, const T& v) {
    Codec<T>::write(out, v);
}

template <class T>
std::string to_json(const T& v) {
    std::string out;
    Codec<T>::write(out, v);
    return out;
}

}  // namespace vantiro::base::json
