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

    // How the reader reads well-formed text. Both give the same values and
    // the same errors; Careful keeps to the plain byte-by-byte algorithms
    // only, so tests can hold the fast scanners against them.
    enum class Mode : std::uint8_t { Fast, Careful };

    explicit Reader(std::string_view text, Mode mode = Mode::Fast) : text_(text), fast_(mode == Mode::Fast) {}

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
    int parse_whitespace() {
        // Most tokens follow their predecessor directly; every white space
        // byte is at most a space.
        if (index_ < text_.size()) {
            int c = static_cast<unsigned char>(text_[index_]);
            if (c > ' ') return c;
        }
        return skip_whitespace();
    }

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
    JResult<Unit> begin_seq(std::string_view expected) {
        int c = parse_whitespace();
        if (c == '[') return enter_container();
        if (c < 0) return unexpected(peek_error(msg::eof_value));
        return unexpected(peek_invalid_type(expected));
    }
    // true: an element follows
    JResult<bool> next_element() {
        int c = parse_whitespace();
        if (c == ']') return false;
        if (c == ',' && !first_) {
            eat();
            c = parse_whitespace();
        } else if (c >= 0) {
            if (!first_) return unexpected(peek_error(msg::expected_list_comma_or_end));
        } else {
            return unexpected(peek_error(msg::eof_list));
        }
        first_ = false;
        if (c == ']') return unexpected(peek_error(msg::trailing_comma));
        if (c < 0) return unexpected(peek_error(msg::eof_value));
        return true;
    }
    JResult<Unit> end_seq() {
        leave_container();
        first_ = false;
        if (parse_whitespace() == ']') {
            eat();
            return Unit{};
        }
        return unexpected(end_seq_error());
    }
    JResult<Unit> begin_map(std::string_view expected) {
        int c = parse_whitespace();
        if (c == '{') return enter_container();
        if (c < 0) return unexpected(peek_error(msg::eof_value));
        return unexpected(peek_invalid_type(expected));
    }
    // The next member's key, or nullopt at the end of the object.
    JResult<std::optional<std::string_view>> next_key() {
        int c = parse_whitespace();
        if (c == '}') return std::optional<std::string_view>{};
        if (c == ',' && !first_) {
            eat();
            c = parse_whitespace();
        } else if (c >= 0) {
            if (!first_) return unexpected(peek_error(msg::expected_object_comma_or_end));
        } else {
            return unexpected(peek_error(msg::eof_object));
        }
        first_ = false;
        if (c == '"') {
            eat();
            auto r = parse_str_body();
            if (!r) return unexpected(std::move(r.error()));
            return std::optional<std::string_view>(*r);
        }
        if (c == '}') return unexpected(peek_error(msg::trailing_comma));
        if (c >= 0) return unexpected(peek_error(msg::key_must_be_string));
        return unexpected(peek_error(msg::eof_value));
    }
    // The common shape of the next member, taken in one step: an optional
    // separating comma, a key without escapes and its colon, with white
    // space between. Anything else (the end of the object, an escape, an
    // error) gives false with nothing consumed, for next_key and
    // parse_object_colon to handle.
    bool take_plain_key(std::string_view& key) {
        if (!fast_) return false;
        std::size_t i = index_;
        const std::size_t n = text_.size();
        auto skip_ws = [&] {
            while (i < n && static_cast<unsigned char>(text_[i]) <= ' ' &&
                   (text_[i] == ' ' || text_[i] == '\n' || text_[i] == '\t' || text_[i] == '\r')) {
                ++i;
            }
        };
        skip_ws();
        if (i < n && text_[i] == ',' && !first_) {
            ++i;
            skip_ws();
        } else if (!first_) {
            return false;
        }
        if (i >= n || text_[i] != '"') return false;
        const std::size_t start = i + 1;
        bool non_ascii = false;
        const std::size_t end = scan_plain(start, non_ascii);
        if (end >= n || text_[end] != '"') return false;
        i = end + 1;
        skip_ws();
        if (i >= n || text_[i] != ':') return false;
        std::string_view k = text_.substr(start, end - start);
        if (non_ascii && !valid_text(k)) return false;
        key = k;
        index_ = i + 1;
        first_ = false;
        return true;
    }
    JResult<Unit> parse_object_colon() {
        int c = parse_whitespace();
        if (c == ':') {
            eat();
            return Unit{};
        }
        if (c >= 0) return unexpected(peek_error(msg::expected_colon));
        return unexpected(peek_error(msg::eof_object));
    }
    JResult<Unit> end_map() {
        leave_container();
        first_ = false;
        if (parse_whitespace() == '}') {
            eat();
            return Unit{};
        }
        return unexpected(end_map_error());
    }
    bool seq_or_map_next(int c) const { return c == '[' || c == '{'; }

    // Skips one well-formed value of any depth (not bound by the budget).
    JResult<Unit> skip_value();
    // After the document only white space may follow.
    JResult<Unit> end();

    // Lower level, for value readers that dispatch on the first byte.
    JResult<Number> parse_number_after_sign(bool positive);
    // After the opening quote.
    JResult<std::string_view> parse_str_body() {
        if (fast_) {
            // A string without escapes is the text itself once its UTF-8 is
            // valid. Escapes, control characters, invalid UTF-8 and the end
            // of the text go the careful way, from the start of the string.
            bool non_ascii = false;
            const std::size_t end = scan_plain(index_, non_ascii);
            if (end < text_.size() && text_[end] == '"') {
                std::string_view result = text_.substr(index_, end - index_);
                if (!non_ascii || valid_text(result)) {
                    index_ = end + 1;
                    return result;
                }
            }
        }
        return parse_str_body_careful(index_);
    }
    JResult<Unit> parse_ident(std::string_view rest);
    // depth check + eat
    JResult<Unit> enter_container() {
        if (--remaining_depth_ == 0) {
            ++remaining_depth_;
            return unexpected(peek_error(msg::recursion_limit));
        }
        eat();
        first_ = true;
        return Unit{};
    }
    // The container just left is an element of the enclosing one, which so
    // is past its first element.
    void leave_container() {
        ++remaining_depth_;
        first_ = false;
    }

private:
    int skip_whitespace();
    JsonError end_seq_error();
    JsonError end_map_error();
    bool fast_number(bool positive, Number* out);
    JResult<Unit> scan_number(bool positive, Number* out);
    std::size_t scan_plain(std::size_t i, bool& non_ascii) const;
    static bool valid_text(std::string_view s);
    JResult<std::string_view> parse_str_body_careful(std::size_t start);
    JResult<Unit> skip_str();
    JsonError error_at(std::size_t index, std::string_view message) const;

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = kDepthBudget;
    bool first_ = true;  // first element/member of the innermost container
    bool fast_ = true;
    std::string scratch_;
};

}  // namespace vantiro::base::json
