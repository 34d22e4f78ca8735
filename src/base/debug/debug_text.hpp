#pragma once
// The debug form of engine values: the one-line developer's view of a record,
// enumeration or value, built by one set of rules from type names and fields
// in declaration order. It reaches users in representations (`__repr__` of
// wrapper classes), in error texts ("node execution timed out after 30s") and
// in diagnostic event fields, so its text is exact:
//
//   record            Name { a: 1, b: "x" }      (no fields: Name)
//   wrapper / tuple   Name("x"), Name(1, 2)
//   variant           Draft                      (with fields: like a record)
//   text              "a\"b\\c\n"                 (\t \r \n \0 \" \\; characters that
//                                                  do not print and combining marks
//                                                  as \u{301}; the rest unchanged)
//   flag              true / false
//   whole number      -12
//   real number       1.0 0.25 0.0001 1e-5 1e16 NaN inf -inf
//   optional          Some(1) / None
//   list              [1, 2]            set {"a", "b"}       map {"k": 1}
//   duration          1.5s 250ms 999µs 0ns
//   date-time (UTC)   2025-03-01T08:15:00Z, 2025-03-01T08:15:00.250Z,
//                     +10000-01-01T00:00:00Z
//   UUID              67e55044-10b1-426f-9247-bb680e5fe0c8 (unquoted)
//   byte string       b"ab\x00\xff"  (fixed-size byte arrays print as lists)
//   JSON value        Null, Bool(true), Number(1.5), String("x"),
//                     Array [Number(1)], Object {"k": Null}
//
// Sets and maps print in their container's iteration order: ascending for
// ordered ones (std::set<std::string> orders texts byte-wise, a set of an
// enumeration in declaration order).
//
// A type takes part by providing, in its own namespace,
//   void append_debug_text(std::string& out, const T& value);
// (found by argument-dependent lookup, the same hook diagnostic event fields
// use), usually written with `RecordWriter` / `TupleWriter` / `write_variant_name`.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/json_value.hpp"
#include "base/time/date_time.hpp"
#include "base/time/duration.hpp"

namespace vantiro::debug {

// --- single values -------------------------------------------------------------
void write_text(std::string& out, std::string_view text);
void write_bool(std::string& out, bool value);
void write_int(std::string& out, std::int64_t value);
void write_uint(std::string& out, std::uint64_t value);
void write_float(std::string& out, double value);
void write_duration(std::string& out, const base::Duration& value);
// Negative spans (never produced by the engine) print as "-" and the magnitude.
void write_duration(std::string& out, std::chrono::nanoseconds value);
void write_timestamp(std::string& out, const base::DateTime& value);
void write_uuid(std::string& out, std::span<const std::uint8_t, 16> bytes);
void write_byte_string(std::string& out, std::span<const std::uint8_t> bytes);
void write_json(std::string& out, const base::json::JsonValue& value);

// The variant's name from `names` (declaration order); a value outside the
// table prints as its number, which only a broken enumeration produces.
template <class E, std::size_t N>
void write_variant_name(std::string& out, E value, const std::array<std::string_view, N>& names) {
    const auto index = static_cast<std::size_t>(value);
    if (index < N) {
        out += names[index];
    } else {
        write_uint(out, index);
    }
}

template <class T>
void write(std::string& out, const T& value);

// --- collections ---------------------------------------------------------------
template <class Range>
void write_sequence(std::string& out, const Range& range, char open, char close) {
    out += open;
    bool first = true;
    for (const auto& element : range) {
        if (!first) out += ", ";
        first = false;
        write(out, element);
    }
    out += close;
}
template <class Range>
void write_list(std::string& out, const Range& range) {
    write_sequence(out, range, '[', ']');
}
template <class Range>
void write_set(std::string& out, const Range& range) {
    write_sequence(out, range, '{', '}');
}
template <class Map>
void write_map(std::string& out, const Map& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ", ";
        first = false;
        write(out, key);
        out += ": ";
        write(out, value);
    }
    out += '}';
}
template <class T>
void write_optional(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    write(out, *value);
    out += ')';
}

// --- records, wrappers and variants with fields ----------------------------------
// "Name { a: 1, b: 2 }", or "Name" when no field is written. Fields print in
// the order they are added; every field is added, absent ones too.
class RecordWriter {
public:
    RecordWriter(std::string& out, std::string_view name) : out_(out) { out_ += name; }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    ~RecordWriter() { finish(); }

    template <class T>
    RecordWriter& field(std::string_view name, const T& value) {
        begin_field(name);
        write(out_, value);
        return *this;
    }
    // A field written by `write_value(out)` (a field with its own form).
    template <class Fn>
    RecordWriter& field_with(std::string_view name, Fn&& write_value) {
        begin_field(name);
        std::forward<Fn>(write_value)(out_);
        return *this;
    }
    void finish() {
        if (fields_ != 0 && !finished_) out_ += " }";
        finished_ = true;
    }

private:
    void begin_field(std::string_view name) {
        out_ += fields_++ == 0 ? " { " : ", ";
        out_ += name;
        out_ += ": ";
    }
    std::string& out_;
    std::size_t fields_ = 0;
    bool finished_ = false;
};

// "Name(a, b)": wrappers and variants with unnamed fields.
class TupleWriter {
public:
    TupleWriter(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += '(';
    }
    TupleWriter(const TupleWriter&) = delete;
    TupleWriter& operator=(const TupleWriter&) = delete;
    ~TupleWriter() { finish(); }

    template <class T>
    TupleWriter& item(const T& value) {
        if (items_++ != 0) out_ += ", ";
        write(out_, value);
        return *this;
    }
    template <class Fn>
    TupleWriter& item_with(Fn&& write_value) {
        if (items_++ != 0) out_ += ", ";
        std::forward<Fn>(write_value)(out_);
        return *this;
    }
    void finish() {
        if (!finished_) out_ += ')';
        finished_ = true;
    }

private:
    std::string& out_;
    std::size_t items_ = 0;
    bool finished_ = false;
};

// --- the generic writer -----------------------------------------------------------
namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_chrono_duration : std::false_type {};
template <class R, class P>
struct is_chrono_duration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasDebugText = requires(std::string& out, const T& value) { append_debug_text(out, value); };

template <class T>
concept CharLike = std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, wchar_t> ||
                   std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
concept MapLike = std::ranges::range<T> && requires {
    typename T::key_type;
    typename T::mapped_type;
};
template <class T>
concept SetLike = std::ranges::range<T> && requires { typename T::key_type; } && !MapLike<T>;

}  // namespace detail

// The debug form of `value` appended to `out`.
template <class T>
void write(std::string& out, const T& value) {
    if constexpr (detail::HasDebugText<T>) {
        append_debug_text(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        write_bool(out, value);
    } else if constexpr (std::is_integral_v<T> && !detail::CharLike<T>) {
        if constexpr (std::is_signed_v<T>) {
            write_int(out, value);
        } else {
            write_uint(out, value);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        write_float(out, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        write_text(out, std::string_view(value));
    } else if constexpr (detail::is_optional<T>::value) {
        write_optional(out, value);
    } else if constexpr (std::is_same_v<T, base::DateTime>) {
        write_timestamp(out, value);
    } else if constexpr (std::is_same_v<T, base::Duration>) {
        write_duration(out, value);
    } else if constexpr (detail::is_chrono_duration<T>::value) {
        write_duration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
    } else if constexpr (std::is_same_v<T, base::json::JsonValue>) {
        write_json(out, value);
    } else if constexpr (detail::MapLike<T>) {
        write_map(out, value);
    } else if constexpr (detail::SetLike<T>) {
        write_set(out, value);
    } else if constexpr (std::ranges::range<T>) {
        write_list(out, value);
    } else {
        static_assert(detail::HasDebugText<T>,
                      "no debug form: declare append_debug_text(std::string&, const T&) beside the type");
    }
}

template <class T>
std::string to_debug_string(const T& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace vantiro::debug
