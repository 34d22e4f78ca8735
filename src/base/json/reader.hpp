#pragma once
// Pull reader of JSON text (RFC 8259) with exact positions in its errors.
//
// The reader walks the text once, left to right. Record readers (see
// codec.hpp) drive it token by token, so an error names the place where
// reading stopped: "{message} at line {line} column {column}", where the
// column counts the bytes of the line up to and including that place.
// At most 127 arrays and objects may be open at once in one document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/result.hpp"

namespace vantiro::base::json {

template <class T>
using JResult = base::Result<T, JsonError>;
using base::Unit;

// A number as the reader found it: non-negative integer, negative integer
// or floating point.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    static Number from_u64(std::uint64_t v) { Number n; n.kind = Kind::U64; n.u = v; return n; }
    static Number from_i64(std::int64_t v) { Number n; n.kind = Kind::I64; n.i = v; return n; }
    static Number from_f64(double v) { Number n; n.kind = Kind::F64; n.f = v; return n; }
    Unexpected unexpected() const;
    double as_f64() const;
};

class Reader {
public:
    static constexpr int kDepthBudget = 128;

    explicit Reader(std::string_view text) : text_(text) {}

    // --- position and errors -------------------------------------------
    std::size_t index() const { return index_; }
    std::string_view text() const { return text_; }
    // At the last consumed byte.
    JsonError error(std::string_view message) const;
    // At the next byte (the one peeked).
    JsonError peek_error(std::string_view message) const;
    // Gives an unpositioned error the current position.
    JsonError fix_position(JsonError e) const;
    // Reports what stands at the current place as the wrong type; scalars are
    // consumed first so the error points at their end.
    JsonError peek_invalid_type(std::string_view expected);

    // --- bytes -----------------------------------------------------------
    int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
    void eat() { ++index_; }
    // Skips JSON white space; returns the next byte or -1 at the end.
    int parse_whitespace();

    // --- scalars ---------------------------------------------------------
    // Each skips leading white space and reports the wrong JSON type with
    // `expected`.
    JResult<std::string_view> read_str(std::string_view expected);  // valid until the next read
    JResult<std::string> read_string(std::string_view expected);
    JResult<bool> read_bool(std::string_view expected);
    JResult<Number> read_number(std::string_view expected);
    // If the next value is null, consumes it and gives true.
    JResult<bool> take_null();

    // --- containers ------------------------------------------------------
    // begin_* consume the bracket and take one unit of the depth budget;
    // end_* must be called once after each successful begin_*, also when
    // reading the content failed: it returns the unit and consumes the
    // closing bracket.
    JResult<Unit> begin_seq(std::string_view expected);
    JResult<bool> next_element();  // true: an element follows
    JResult<Unit> end_seq();
    JResult<Unit> begin_map(std::string_view expected);
    // The next member's key, or nullopt at the end of the object.
    JResult<std::optional<std::string_view>> next_key();
    JResult<Unit> parse_object_colon();
    JResult<Unit> end_map();
    bool seq_or_map_next(int c) const { return c == '[' || c == '{'; }

    // Skips one well-formed value of any depth (not bound by the budget).
    JResult<Unit> skip_value();
    // After the document only white space may follow.
    JResult<Unit> end();

    // Lower level, for value readers that dispatch on the first byte.
    JResult<Number> parse_number_after_sign(bool positive);
    JResult<std::string_view> parse_str_body();  // after the opening quote
    JResult<Unit> parse_ident(std::string_view rest);
    JResult<Unit> enter_container();  // depth check + eat
    // The container just left is an element of the enclosing one, which so
    // is past its first element.
    void leave_container() {
        ++remaining_depth_;
        first_ = false;
    }

private:
    JResult<Unit> scan_number(bool positive, Number* out);
    JResult<Unit> skip_str();
    JsonError error_at(std::size_t index, std::string_view message) const;

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = kDepthBudget;
    bool first_ = true;  // first element/member of the innermost container
    std::string scratch_;
};

}  // namespace vantiro::base::json
