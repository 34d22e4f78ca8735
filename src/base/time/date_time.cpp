/*
 * Converts between RFC 3339 text and a UTC instant kept as epoch seconds plus nanoseconds. Parsing
 * moves a cursor once from left to right and returns at the first syntax error; calendar and clock
 * ranges are checked only after the whole text is consumed, so trailing input is reported before
 * an impossible date. The fields then become a day count, the time of day is added and the offset
 * subtracted. Formatting runs the inverse day conversion and picks the shortest of three fraction
 * widths that loses nothing.
 */
#include "base/time/date_time.hpp"

#include <fmt/format.h>

namespace vantiro::base {

namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTooLong = "trailing input";

// Days since the epoch of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count towards the previous year, so the leap day falls at the end of
    // the counted year.
    y -= m <= 2;
    // Rounds down for negative years too: year -1 gives era -1, which keeps yoe within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months count from March as 0: 1 March gives 0 and 1 April (153 + 2) / 5 = 31, the length of
    // March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, so the epoch itself comes out as 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil. Day 0 has doe 135080, yoe 369 and doy 306; that makes mp 10, so 1
// January, and the last line raises the year from 1969 to 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Taking the leap days out first keeps the last day of an era in year 399: (146096 - 100 + 4 -
    // 1) / 365 is 399, where a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Requires m in 1..12, because it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Read position in the text. A failed read leaves the position on the offending character, and
// peek needs at_end to be false.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    // Exactly n digits.
    Result<unsigned, std::string> digits(int n) {
        unsigned v = 0;
        for (int k = 0; k < n; ++k) {
            if (at_end()) return unexpected(std::string(kTooShort));
            char c = s_[i_];
            if (c < '0' || c > '9') return unexpected(std::string(kInvalid));
            v = v * 10 + static_cast<unsigned>(c - '0');
            ++i_;
        }
        return v;
    }
    Result<Unit, std::string> expect(std::string_view options) {
        if (at_end()) return unexpected(std::string(kTooShort));
        // One character out of `options` is enough, which lets the date and time be separated by
        // "T", "t" or a space.
        if (options.find(s_[i_]) == std::string_view::npos) return unexpected(std::string(kInvalid));
        ++i_;
        return Unit{};
    }
    void advance() { ++i_; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

Result<DateTime, std::string> DateTime::parse_rfc3339(std::string_view text) {
    Cursor c(text);
// Expands to several statements and declares `var` in the enclosing block, so it can't be the body
// of an unbraced `if`.
#define VANTIRO_TRY(var, expr)                                  \
    auto var = (expr);                                          \
    if (!var) return unexpected(std::move(var.error()));
    VANTIRO_TRY(year, c.digits(4));
    VANTIRO_TRY(d1, c.expect("-"));
    VANTIRO_TRY(month, c.digits(2));
    VANTIRO_TRY(d2, c.expect("-"));
    VANTIRO_TRY(day, c.digits(2));
    VANTIRO_TRY(sep, c.expect("Tt "));
    VANTIRO_TRY(hour, c.digits(2));
    VANTIRO_TRY(c1, c.expect(":"));
    VANTIRO_TRY(minute, c.digits(2));
    VANTIRO_TRY(c2, c.expect(":"));
    VANTIRO_TRY(second, c.digits(2));
    std::uint32_t nanos = 0;
    if (!c.at_end() && c.peek() == '.') {
        c.advance();
        int n = 0;
        while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
            // Digits after the ninth are consumed but dropped, so the fraction is truncated and
            // nanos can't overflow.
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
            ++n;
            c.advance();
        }
        if (n == 0) return unexpected(c.at_end() ? std::string(kTooShort) : std::string(kInvalid));
        // Scales a short fraction: ".25" is read as 25 and multiplied by ten seven times, giving
        // 250000000.
        for (int k = n; k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (c.at_end()) return unexpected(std::string(kTooShort));
    char z = c.peek();
    if (z == 'Z' || z == 'z') {
        c.advance();
    } else if (z == '+' || z == '-') {
        c.advance();
        VANTIRO_TRY(oh, c.digits(2));
        VANTIRO_TRY(oc, c.expect(":"));
        VANTIRO_TRY(om, c.digits(2));
        if (*oh > 23 || *om > 59) return unexpected(std::string(kOutOfRange));
        // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800 seconds.
        offset = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60 * (z == '-' ? -1 : 1);
    } else {
        return unexpected(std::string(kInvalid));
    }
#undef VANTIRO_TRY
    if (!c.at_end()) return unexpected(std::string(kTooLong));
    // The month is tested before days_in_month uses it as an index. A second of 60 is out of range
    // here.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return unexpected(std::string(kOutOfRange));
    }
    std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    return DateTime{secs - offset, nanos};
}

std::string DateTime::to_rfc3339() const {
    // Rounds down so that rem stays in 0..86399: -1 second is day -1 with rem 86399, shown as
    // 23:59:59 on 1969-12-31.
    std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    std::int64_t rem = secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
        }
    }
    out += 'Z';
    return out;
}

}  // namespace vantiro::base
