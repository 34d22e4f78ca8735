/*
 * Reads JSON from a text held in memory, moving one shared cursor, index_, over text_. The read
 * methods skip white space, look at the next byte, and either parse the value or let
 * peek_invalid_type name what stood there instead. Numbers try a one-pass conversion first and
 * fall back to a scanner that reports errors. Strings come back as views of the text or of
 * scratch_, a buffer reused from string to string. Errors take their line and column from the
 * cursor when they are built, so consuming a byte before or after that changes the column
 * reported.
 */
#include "base/json/reader.hpp"

#include "base/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text/utf8.hpp"

namespace vantiro::base::json {

Unexpected Number::unexpected() const {
    switch (kind) {
        case Kind::U64: return Unexpected::unsigned_int(u);
        case Kind::I64: return Unexpected::signed_int(i);
        case Kind::F64: return Unexpected::floating(f);
    }
    return Unexpected::null();
}

double Number::as_f64() const {
    switch (kind) {
        // Integers above 2^53 may round here, as a double has 53 bits of precision.
        case Kind::U64: return static_cast<double>(u);
        case Kind::I64: return static_cast<double>(i);
        case Kind::F64: return f;
    }
    return 0;
}

namespace {

// Both tests take an int so that -1, the mark for the end of the text, matches nothing.
bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict UTF-8 check (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            // ASCII runs eight bytes at a time.
            ++p;
            // memcpy reads the word whatever its alignment. A set top bit in any byte means
            // non-ASCII text, and the outer loop then goes on bytewise up to it.
            while (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if (w & 0x8080808080808080ull) break;
                p += 8;
            }
            continue;
        }
        int n;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
            // C0 and C1 could only start overlong forms: C1 BF would decode to 0x7F, which fits in
            // one byte.
            if (c < 0xC2) return false;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
            if (c > 0xF4) return false;
        } else {
            return false;
        }
        // A sequence needs its lead byte and n more. Checking this first keeps p[k] inside the
        // text.
        if (end - p <= n) return false;
        for (int k = 1; k <= n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // Refuses three-byte forms of what fits in two bytes, and surrogates: ED A0 80 decodes to
        // 0xD800.
        if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        // The lead byte F4 still allows values that are too large: F4 90 80 80 decodes to
        // 0x110000.
        if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        p += n + 1;
    }
    return true;
}

}  // namespace

JsonError Reader::error_at(std::size_t i, std::string_view message) const {
    // Line: 1 + newlines before the start of the line holding position i;
    // column: bytes of that line before i.
    std::string_view before = text_.substr(0, i);
    std::size_t nl = before.rfind('\n');
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1;
    // Counts from the beginning of the text, so the cost of an error grows with its position. The
    // reader keeps no running line number to update on the normal path.
    for (std::size_t k = 0; k < start; ++k) {
        if (text_[k] == '\n') ++line;
    }
    return JsonError{std::string(message), line, i - start};
}

JsonError Reader::error(std::string_view message) const { return error_at(index_, message); }

// Reports the next byte as if it had been consumed, so a wrong byte at the very start is at column
// 1, not 0. At the end of the text there is no next byte, and the position is clamped to the size.
JsonError Reader::peek_error(std::string_view message) const {
    return error_at(std::min(text_.size(), index_ + 1), message);
}

// An error that already has a position keeps it, so the place nearest the cause wins. Otherwise
// the cursor's present place is used, which means calling this before anything more is consumed.
JsonError Reader::fix_position(JsonError e) const {
    if (e.has_position()) return e;
    JsonError p = error(e.message);
    return p;
}

// Returns the next byte without consuming it, or -1 at the end. The cast to unsigned char keeps
// bytes above 0x7F from turning negative and looking like the end.
int Reader::skip_whitespace() {
    while (index_ < text_.size()) {
        int c = static_cast<unsigned char>(text_[index_]);
        if (!is_ws(c)) return c;
        ++index_;
    }
    return -1;
}

// The caller has consumed the first letter; `rest` is what must follow. A wrong byte is consumed
// before the error, so "nulx" fails at column 4. What comes after the word is not looked at: in
// "nullx" the x is left for the next check.
JResult<Unit> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return unexpected(error(msg::eof_value));
        char c = text_[index_++];
        if (c != expected) return unexpected(error(msg::expected_ident));
    }
    return Unit{};
}

// Consumes a scalar to be able to show its value in the message, so the position is just behind
// it; an opening bracket or brace stays unread. A malformed scalar gives its own syntax error
// instead of the type error.
JsonError Reader::peek_invalid_type(std::string_view expected) {
    JsonError err;
    // The end of the text becomes 0, which matches no case and ends as "expected value".
    int c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
    switch (c) {
        case 'n': {
            eat();
            if (auto r = parse_ident("ull"); !r) return r.error();
            err = invalid_type(Unexpected::null(), expected);
            break;
        }
        case 't': {
            eat();
            if (auto r = parse_ident("rue"); !r) return r.error();
            err = invalid_type(Unexpected::boolean(true), expected);
            break;
        }
        case 'f': {
            eat();
            if (auto r = parse_ident("alse"); !r) return r.error();
            err = invalid_type(Unexpected::boolean(false), expected);
            break;
        }
        case '-': {
            eat();
            auto n = parse_number_after_sign(false);
            if (!n) return n.error();
            err = invalid_type(n->unexpected(), expected);
            break;
        }
        case '"': {
            eat();
            auto s = parse_str_body();
            if (!s) return s.error();
            // The view may point into scratch_, so it is turned into message text at once, before
            // another string is parsed.
            err = invalid_type(Unexpected::string(*s), expected);
            break;
        }
        case '[': err = invalid_type(Unexpected::sequence(), expected); break;
        case '{': err = invalid_type(Unexpected::map(), expected); break;
        default:
            if (is_digit(c)) {
                auto n = parse_number_after_sign(true);
                if (!n) return n.error();
                err = invalid_type(n->unexpected(), expected);
                break;
            }
            return peek_error(msg::expected_value);
    }
    return fix_position(std::move(err));
}

// --- numbers -------------------------------------------------------------

JResult<Number> Reader::parse_number_after_sign(bool positive) {
    Number n;
    // fast_number consumes nothing when it returns false, so scan_number starts again at the same
    // digit and finds the error or the wider result. With fast_ unset, scan_number does all the
    // work.
    if (fast_ && fast_number(positive, &n)) return n;
    if (auto r = scan_number(positive, &n); !r) return unexpected(std::move(r.error()));
    return n;
}

namespace {
// The powers of ten a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace

// The well-formed numbers in one pass. Integers of up to 19 digits, and
// decimals whose digits make an integer of at most 2^53 scaled by at most
// 10^22 either way, convert here: both factors are exact doubles, so one
// multiplication or division rounds correctly, as the general conversion
// does. Other decimals (the shortest form of most doubles has 17 digits)
// go straight to that general conversion. Anything else (longer integers,
// long exponents, every malformed number) returns false with nothing
// consumed and goes to scan_number.
bool Reader::fast_number(bool positive, Number* out) {
    const char* const begin = text_.data() + index_;
    const char* const end = text_.data() + text_.size();
    const char* p = begin;
    std::uint64_t m = 0;
    if (p == end) return false;
    if (*p == '0') {
        ++p;
        // A zero may not be followed by a digit; "01" is left to scan_number, which words the
        // error.
        if (p < end && is_digit(*p)) return false;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
    } else {
        return false;
    }
    // Digits beyond 19 may have wrapped `m`; they only rule out the exact
    // paths.
    long digits = p - begin;
    bool integral = true;
    int scale = 0;
    if (p < end && *p == '.') {
        integral = false;
        const char* f = ++p;
        while (p < end && is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
        if (p == f) return false;
        digits += p - f;
        // The point is dropped from the digits and kept as a power of ten: "12.34" gives m = 1234
        // and scale = -2.
        scale = -static_cast<int>(p - f);
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        bool negative = false;
        if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
        const char* e = p;
        int exp = 0;
        while (p < end && is_digit(*p) && p - e < 4) exp = exp * 10 + (*p++ - '0');
        // No exponent digit at all, or a fifth one, is refused. The limit of four keeps exp at
        // 9999 or less.
        if (p == e || (p < end && is_digit(*p))) return false;
        // Adds to the shift from the decimal places: "1.5e3" has m = 15 and scale -1 + 3 = 2, so
        // 1500.
        scale += negative ? -exp : exp;
    }
    if (integral) {
        // Nineteen digits make at most 9999999999999999999, which is below 2^64, so m cannot have
        // wrapped. Twenty digits may or may not fit and go to scan_number.
        if (digits > 19) return false;
        // "-0" becomes the double -0.0, as an integer has no negative zero. Other negatives may
        // have a magnitude of up to 2^63, one more than the largest positive int64; 0 - m is
        // computed unsigned, so that last value does not overflow.
        if (positive) {
            *out = Number::from_u64(m);
        } else if (m == 0) {
            *out = Number::from_f64(-0.0);
        } else if (m <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            *out = Number::from_i64(static_cast<std::int64_t>(0 - m));
        } else {
            return false;
        }
    } else if (digits <= 19 && m <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        double d = static_cast<double>(m);
        // A negative scale divides by the positive power, because 0.01 and its like are not exact
        // doubles while 100 is: 1234 / 100 rounds once.
        d = scale < 0 ? d / kExactPowersOfTen[-scale] : d * kExactPowersOfTen[scale];
        *out = Number::from_f64(positive ? d : -d);
    } else {
        // The correctly rounded double of the literal; out of range (which
        // scan_number tells apart as overflow or underflow) goes there.
        double d = 0;
        const auto [q, ec] = std::from_chars(begin, p, d, std::chars_format::general);
        if (ec != std::errc() || q != p || std::isinf(d)) return false;
        *out = Number::from_f64(positive ? d : -d);
    }
    // The cursor moves here alone, after a successful conversion; this is what lets the caller
    // retry after false.
    index_ += static_cast<std::size_t>(p - begin);
    return true;
}

// Scans one number (after an optional "-" already consumed) by the JSON
// grammar. With `out` set, also converts it: integers that fit 64 bits stay
// integers, everything else becomes the correctly rounded double.
JResult<Unit> Reader::scan_number(bool positive, Number* out) {
    const std::size_t digits_start = index_;
    if (index_ >= text_.size()) return unexpected(error(msg::eof_value));
    // The first byte is consumed before it is judged, so error() already points at it.
    int c = static_cast<unsigned char>(text_[index_++]);
    bool integral = true;
    if (c == '0') {
        // The extra digit is still unread, hence peek_error: "01" fails at column 2.
        if (is_digit(peek())) return unexpected(peek_error(msg::invalid_number));
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return unexpected(error(msg::invalid_number));
    }
    if (peek() == '.') {
        integral = false;
        eat();
        if (!is_digit(peek())) {
            // A text that stops after the point is reported as cut short, one that goes on with
            // another byte as a bad number.
            if (peek() >= 0) return unexpected(peek_error(msg::invalid_number));
            return unexpected(peek_error(msg::eof_value));
        }
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        integral = false;
        eat();
        if (peek() == '+' || peek() == '-') eat();
        if (index_ >= text_.size()) return unexpected(error(msg::eof_value));
        int d = static_cast<unsigned char>(text_[index_++]);
        if (!is_digit(d)) return unexpected(error(msg::invalid_number));
        while (is_digit(peek())) eat();
    }
    // skip_value passes no `out` and needs the grammar checked, not the value. A skipped 1e999
    // therefore passes, while reading it fails as out of range.
    if (out == nullptr) return Unit{};

    std::string_view digits = text_.substr(digits_start, index_ - digits_start);
    if (integral) {
        std::uint64_t v = 0;
        // More than 64 bits gives an error code here, not a failure of the read; the same digits
        // are then converted as a double below.
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
            if (positive) {
                *out = Number::from_u64(v);
                return Unit{};
            }
            if (v == 0) {
                *out = Number::from_f64(-0.0);
                return Unit{};
            }
            // The same limit of 2^63 as in fast_number. One further, -9223372036854775809, falls
            // through and becomes a double.
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                *out = Number::from_i64(static_cast<std::int64_t>(0 - v));
                return Unit{};
            }
        }
        // Beyond 64 bits: falls through to the nearest double.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d,
                                   std::chars_format::general);
    // from_chars reports too large and too small with the same code and leaves `d` alone, so the
    // digits have to tell which it was.
    if (ec == std::errc::result_out_of_range) {
        // Decide overflow against underflow from the decimal magnitude of the
        // first significant digit; underflow reads as zero.
        long long magnitude = 0;
        std::size_t k = 0;
        long long int_digits = 0;
        bool seen_nonzero = false;
        long long lead_zeros_after_point = 0;
        while (k < digits.size() && is_digit(digits[k])) {
            if (digits[k] != '0' || seen_nonzero) {
                seen_nonzero = true;
                ++int_digits;
            }
            ++k;
        }
        if (k < digits.size() && digits[k] == '.') {
            ++k;
            while (k < digits.size() && is_digit(digits[k])) {
                if (!seen_nonzero) {
                    if (digits[k] == '0') {
                        ++lead_zeros_after_point;
                    } else {
                        seen_nonzero = true;
                    }
                }
                ++k;
            }
        }
        long long exp = 0;
        if (k < digits.size() && (digits[k] == 'e' || digits[k] == 'E')) {
            ++k;
            bool neg = false;
            if (k < digits.size() && (digits[k] == '+' || digits[k] == '-')) neg = digits[k++] == '-';
            while (k < digits.size() && is_digit(digits[k])) {
                // Stops taking in digits once exp reaches 10^8, so it stays below 10^9 however
                // long the exponent is, and the sum below cannot overflow.
                if (exp < 100000000) exp = exp * 10 + (digits[k] - '0');
                ++k;
            }
            if (neg) exp = -exp;
        }
        // "12e400" has 2 integer digits: 2 + 400 = 402, an overflow. "0.001e-400" has 2 zeros
        // after the point: -2 - 400 = -402, an underflow. Being a digit or so off does no harm,
        // since values refused by the conversion lie far from magnitude 0.
        magnitude = (int_digits > 0 ? int_digits : -lead_zeros_after_point) + exp;
        if (magnitude > 0) return unexpected(error(msg::number_out_of_range));
        // The sign is applied further down, so a tiny negative number reads as -0.0.
        d = 0.0;
    } else if (ec != std::errc() || p != digits.data() + digits.size()) {
        return unexpected(error(msg::invalid_number));
    }
    if (std::isinf(d)) return unexpected(error(msg::number_out_of_range));
    *out = Number::from_f64(positive ? d : -d);
    return Unit{};
}

JResult<Number> Reader::read_number(std::string_view expected) {
    int c = parse_whitespace();
    if (c < 0) return unexpected(peek_error(msg::eof_value));
    JResult<Number> r = [&]() -> JResult<Number> {
        if (c == '-') {
            // The sign is consumed first because the number parsers expect the cursor on the first
            // digit and learn the sign from the argument.
            eat();
            return parse_number_after_sign(false);
        }
        if (is_digit(c)) return parse_number_after_sign(true);
        return unexpected(peek_invalid_type(expected));
    }();
    if (!r) return unexpected(fix_position(std::move(r.error())));
    return r;
}

// --- strings -------------------------------------------------------------

// The end of the plain run starting at i: the first quote, backslash or
// control character, or the end of the text; notes any byte above ASCII.
std::size_t Reader::scan_plain(std::size_t i, bool& non_ascii) const {
    const char* const base = text_.data();
    const std::size_t n = text_.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    // Whole blocks of 16 bytes only, so no load reaches past the end; the loop below takes the
    // rest.
    while (i + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
        // SSE2 has no unsigned "less or equal" for bytes. min(x, 0x1F) == x says the same: it
        // holds for 0x00 to 0x1F and marks the control characters.
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                             _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x));
        const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(special));
        // movemask collects the top bit of each byte, which is set exactly for bytes above ASCII.
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(x));
        if (stops != 0) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(stops));
            // Counts just the bytes before the stop: with the stop at 3 the mask is 7, for bytes 0
            // to 2. What follows the closing quote must not make this string look non-ASCII.
            non_ascii |= (high & ((1u << at) - 1)) != 0;
            return i + at;
        }
        non_ascii |= high != 0;
        i += 16;
    }
#endif
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(base[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        // The flag is set but not cleared here, so a caller scanning several runs must start it at
        // false.
        non_ascii |= c >= 0x80;
        ++i;
    }
    return i;
}

bool Reader::valid_text(std::string_view s) { return valid_utf8(s); }

// Parses from `start`, the byte after the opening quote, through the closing quote. Without
// escapes the result is a view of the input itself; with escapes it is a view of scratch_, which
// the next call clears, so the caller must use or copy it before then.
JResult<std::string_view> Reader::parse_str_body_careful(std::size_t start) {
    index_ = start;
    bool escaped = false;
    scratch_.clear();
    // Start of the plain bytes not yet copied. Once an escape has been seen, scratch_ holds the
    // decoded text of everything before this point.
    std::size_t run_start = start;
    bool non_ascii = false;
    while (true) {
        // Fast scan of the plain run, eight bytes at a time: stop at a word
        // holding a quote, a backslash or a control character.
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        constexpr std::uint64_t kHighs = 0x8080808080808080ull;
        while (index_ + 8 <= text_.size()) {
            std::uint64_t w;
            std::memcpy(&w, text_.data() + index_, 8);
            std::uint64_t quote = w ^ (kOnes * '"');
            std::uint64_t slash = w ^ (kOnes * '\\');
            // XOR turns a matching byte into 0, and (v - 1) & ~v sets the top bit of a zero byte:
            // 0x00 - 1 = 0xFF. The last term does it for bytes below 0x20, with ~w leaving out
            // those above ASCII. A borrow can mark a neighbouring byte by mistake; that just ends
            // this loop early, and the bytewise loop finds the true stop.
            std::uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
            if (special & kHighs) break;
            non_ascii |= (w & kHighs) != 0;
            index_ += 8;
        }
        while (index_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            non_ascii |= c >= 0x80;
            ++index_;
        }
        if (index_ >= text_.size()) return unexpected(error(msg::eof_string));
        unsigned char c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            std::string_view result;
            if (!escaped) {
                result = text_.substr(start, index_ - start);
            } else {
                scratch_.append(text_.substr(run_start, index_ - run_start));
                result = scratch_;
            }
            ++index_;
            // Pure ASCII needs no check. The whole result is checked after the last run, with the
            // cursor already past the closing quote, so the error points there and not at the bad
            // byte.
            if (non_ascii && !valid_utf8(result)) return unexpected(error(msg::invalid_unicode));
            return result;
        }
        if (c < 0x20) {
            // Consumed first so that the position covers it. A raw newline is thereby reported at
            // column 0 of the following line.
            ++index_;
            return unexpected(error(msg::control_character));
        }
        // Backslash escape.
        escaped = true;
        // Copies the plain run up to the backslash before the decoded character is added, which
        // keeps the text in order.
        scratch_.append(text_.substr(run_start, index_ - run_start));
        ++index_;
        if (index_ >= text_.size()) return unexpected(error(msg::eof_string));
        char e = text_[index_++];
        switch (e) {
            case '"': scratch_ += '"'; break;
            case '\\': scratch_ += '\\'; break;
            case '/': scratch_ += '/'; break;
            case 'b': scratch_ += '\b'; break;
            case 'f': scratch_ += '\f'; break;
            case 'n': scratch_ += '\n'; break;
            case 'r': scratch_ += '\r'; break;
            case 't': scratch_ += '\t'; break;
            case 'u': {
                auto hex4 = [&]() -> JResult<std::uint32_t> {
                    // Fewer than four bytes left counts as a string cut short, whatever those
                    // bytes are, and the error is placed at the end of the text.
                    if (index_ + 4 > text_.size()) {
                        index_ = text_.size();
                        return unexpected(error(msg::eof_string));
                    }
                    std::uint32_t v = 0;
                    bool ok = true;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
                        // A bad digit does not stop the loop: the four bytes are consumed
                        // together, and the error points behind the group.
                        if (h < 0) ok = false;
                        v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
                    }
                    index_ += 4;
                    if (!ok) return unexpected(error(msg::invalid_escape));
                    return v;
                };
                auto n1 = hex4();
                if (!n1) return unexpected(std::move(n1.error()));
                std::uint32_t cp = *n1;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return unexpected(error(msg::lone_surrogate));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (index_ >= text_.size()) return unexpected(error(msg::eof_string));
                    if (text_[index_] != '\\') {
                        ++index_;
                        return unexpected(error(msg::unexpected_end_of_hex_escape));
                    }
                    ++index_;
                    if (index_ >= text_.size()) return unexpected(error(msg::eof_string));
                    if (text_[index_] != 'u') {
                        ++index_;
                        return unexpected(error(msg::unexpected_end_of_hex_escape));
                    }
                    ++index_;
                    auto n2 = hex4();
                    if (!n2) return unexpected(std::move(n2.error()));
                    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return unexpected(error(msg::lone_surrogate));
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
                }
                append_utf8(scratch_, cp);
                break;
            }
            default: return unexpected(error(msg::invalid_escape));
        }
        // The next plain run begins after the escape, so its raw characters are not copied again.
        run_start = index_;
    }
}

// Parses the string in full and drops the result, so a skipped string must meet the same rules as
// one that is read. It may overwrite scratch_, ending the life of an earlier view.
JResult<Unit> Reader::skip_str() {
    auto r = parse_str_body();
    if (!r) return unexpected(std::move(r.error()));
    return Unit{};
}

// The view can point into scratch_ and is good until the next string is parsed; read_string makes
// a copy that lasts.
JResult<std::string_view> Reader::read_str(std::string_view expected) {
    int c = parse_whitespace();
    if (c < 0) return unexpected(peek_error(msg::eof_value));
    if (c == '"') {
        eat();
        auto r = parse_str_body();
        if (!r) return unexpected(fix_position(std::move(r.error())));
        return r;
    }
    return unexpected(peek_invalid_type(expected));
}

JResult<std::string> Reader::read_string(std::string_view expected) {
    auto r = read_str(expected);
    if (!r) return unexpected(std::move(r.error()));
    return std::string(*r);
}

JResult<bool> Reader::read_bool(std::string_view expected) {
    int c = parse_whitespace();
    if (c < 0) return unexpected(peek_error(msg::eof_value));
    if (c == 't') {
        eat();
        if (auto r = parse_ident("rue"); !r) return unexpected(std::move(r.error()));
        return true;
    }
    if (c == 'f') {
        eat();
        if (auto r = parse_ident("alse"); !r) return unexpected(std::move(r.error()));
        return false;
    }
    return unexpected(peek_invalid_type(expected));
}

// False means that no null was there, the end of the text included. White space is then skipped
// but the value is untouched, so the caller can go on to read it.
JResult<bool> Reader::take_null() {
    int c = parse_whitespace();
    if (c == 'n') {
        eat();
        if (auto r = parse_ident("ull"); !r) return unexpected(std::move(r.error()));
        return true;
    }
    return false;
}

// --- containers ----------------------------------------------------------

// The rest of end_seq once the next byte is not the closing bracket.
JsonError Reader::end_seq_error() {
    int c = peek();
    if (c == ',') {
        // The comma is eaten to see what it leads to: "[1,]" has a trailing comma, while "[1,2]"
        // with one element wanted has trailing characters.
        eat();
        if (parse_whitespace() == ']') return peek_error(msg::trailing_comma);
        return peek_error(msg::trailing_characters);
    }
    if (c >= 0) return peek_error(msg::trailing_characters);
    return peek_error(msg::eof_list);
}

JsonError Reader::end_map_error() {
    int c = peek();
    // Any comma counts as trailing here, without a look at what follows, and the error points at
    // the comma itself.
    if (c == ',') return peek_error(msg::trailing_comma);
    if (c >= 0) return peek_error(msg::trailing_characters);
    return peek_error(msg::eof_object);
}

JResult<Unit> Reader::skip_value() {
    // Iterative, so skipped content of any depth cannot exhaust the stack.
    std::string frames;
    // The bracket of the innermost open container while one of its values is read, or 0 at the top
    // level. The containers around it are in `frames`, outermost first, so a flat array or object
    // needs no push.
    char enclosing = 0;
    while (true) {
        int c = parse_whitespace();
        if (c < 0) return unexpected(peek_error(msg::eof_value));
        char opened = 0;
        switch (c) {
            case 'n':
                eat();
                if (auto r = parse_ident("ull"); !r) return r;
                break;
            case 't':
                eat();
                if (auto r = parse_ident("rue"); !r) return r;
                break;
            case 'f':
                eat();
                if (auto r = parse_ident("alse"); !r) return r;
                break;
            case '-':
                eat();
                if (auto r = scan_number(false, nullptr); !r) return r;
                break;
            case '"':
                eat();
                if (auto r = skip_str(); !r) return r;
                break;
            case '[':
            case '{':
                // A container opens inside another: the outer one is saved and comes back when the
                // inner one closes.
                if (enclosing) frames += enclosing;
                enclosing = 0;
                eat();
                opened = static_cast<char>(c);
                break;
            default:
                if (is_digit(c)) {
                    if (auto r = scan_number(true, nullptr); !r) return r;
                    break;
                }
                return unexpected(peek_error(msg::expected_value));
        }
        bool accept_comma;
        char frame;
        if (opened) {
            // Right after an opening bracket there is no value for a comma to follow. In "[,1]"
            // the comma is left unread and then fails as "expected value".
            accept_comma = false;
            frame = opened;
        } else if (enclosing) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!frames.empty()) {
            accept_comma = true;
            frame = frames.back();
            frames.pop_back();
        } else {
            // A single scalar outside any container is complete at this point.
            return Unit{};
        }
        while (true) {
            int d = parse_whitespace();
            // After a comma a value or key has to follow, so the closing bracket in "[1,]" is not
            // accepted on the next round.
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                eat();
                if (frames.empty()) return Unit{};
                // Closing a container completes a value of the one around it, so the loop goes on
                // in that one. In "[[1]]" the first bracket restores the outer array, and the
                // second finds no frames left and returns.
                frame = frames.back();
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            if (d >= 0) {
                if (accept_comma) {
                    return unexpected(peek_error(frame == '[' ? msg::expected_list_comma_or_end
                                                              : msg::expected_object_comma_or_end));
                }
                break;
            }
            return unexpected(peek_error(frame == '[' ? msg::eof_list : msg::eof_object));
        }
        // Key and colon are consumed here, so the top of the loop starts at a value for objects
        // and arrays alike.
        if (frame == '{') {
            int d = parse_whitespace();
            if (d == '"') {
                eat();
            } else if (d >= 0) {
                return unexpected(peek_error(msg::key_must_be_string));
            } else {
                return unexpected(peek_error(msg::eof_object));
            }
            if (auto r = skip_str(); !r) return r;
            d = parse_whitespace();
            if (d == ':') {
                eat();
            } else if (d >= 0) {
                return unexpected(peek_error(msg::expected_colon));
            } else {
                return unexpected(peek_error(msg::eof_object));
            }
        }
        enclosing = frame;
    }
}

// Call after the document's value has been read: white space may follow it, anything else is an
// error.
JResult<Unit> Reader::end() {
    if (parse_whitespace() >= 0) return unexpected(peek_error(msg::trailing_characters));
    return Unit{};
}

}  // namespace vantiro::base::json
