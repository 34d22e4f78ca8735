/*
 * Turns cron text into six sorted value sets and searches them for matching times. Parsing splits
 * the text into fields, a field into items, and expands each item into numbers, stopping at the
 * first error. The search walks the calendar day by day, tests month, day of month and weekday,
 * and looks for a time of day only on days that pass. Both the membership test and the time search
 * use binary search, so they depend on the sets being sorted.
 */
#include "core/scheduler/cron_expression.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace vantiro::core {

namespace {

struct Bounds {
    std::uint32_t min;
    std::uint32_t max;
};

// Both ends are inclusive. The order has to match the fields of the text and
// CronExpression::Field, because one index selects the bounds, the text field and the set. Sunday
// is only 0; a 7 is out of range.
constexpr std::array<Bounds, CronExpression::kFieldCount> kBounds{{
    {0, 59},  // second
    {0, 59},  // minute
    {0, 23},  // hour
    {1, 31},  // day of month
    {1, 12},  // month
    {0, 6},   // day of week, 0 = Sunday
}};

// The position is the value, so "sun" must stay first. As names are read in every field, "sat" in
// the month field means 6, while "sun" there is 0 and fails the bounds check.
constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

using Values = std::vector<std::uint32_t>;
using ParseResult = base::Result<base::Unit, std::string>;

// An optional leading "+", then one or more ASCII digits and nothing else,
// fitting 32 unsigned bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Only one plus is dropped: "+5" gives 5, but "++5" fails at the second plus and a lone "+"
    // fails as empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> day_name(std::string_view text) {
    if (text.size() != 3) return std::nullopt;
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < kDayNames.size(); ++i) {
        if (lower == kDayNames[i]) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

base::Result<std::uint32_t, std::string> read_value(std::string_view text, Bounds b) {
    std::optional<std::uint32_t> v = day_name(text);
    if (!v) v = parse_u32(text);
    if (!v) return base::unexpected(fmt::format("invalid value: {}", text));
    if (*v < b.min || *v > b.max) {
        return base::unexpected(fmt::format("value {} out of range [{}, {}]", *v, b.min, b.max));
    }
    return *v;
}

ParseResult parse_item(std::string_view item, Bounds b, Values& out) {
    if (item == "*") {
        for (std::uint32_t v = b.min; v <= b.max; ++v) out.push_back(v);
        return base::Unit{};
    }
    if (item.starts_with("*/")) {
        const auto step = parse_u32(item.substr(2));
        if (!step) return base::unexpected(fmt::format("invalid step: {}", item));
        if (*step == 0) return base::unexpected(std::string("step cannot be 0"));
        // 64-bit so that a huge step cannot wrap back into the range.
        for (std::uint64_t v = b.min; v <= b.max; v += *step) out.push_back(static_cast<std::uint32_t>(v));
        return base::Unit{};
    }
    // A dash at the front leaves the low end empty, so "-5" is reported as an invalid value and
    // not read as a negative number.
    if (const auto dash = item.find('-'); dash != std::string_view::npos) {
        std::string_view high = item.substr(dash + 1);
        if (const auto second = high.find('-'); second != std::string_view::npos) high = high.substr(0, second);
        auto lo = read_value(item.substr(0, dash), b);
        if (!lo) return base::unexpected(std::move(lo.error()));
        auto hi = read_value(high, b);
        if (!hi) return base::unexpected(std::move(hi.error()));
        // "fri-mon" runs from 5 to 1 and so adds nothing, without an error. If the field has no
        // other item its set stays empty, and next_after() then finds no time.
        for (std::uint32_t v = *lo; v <= *hi; ++v) out.push_back(v);
        return base::Unit{};
    }
    auto v = read_value(item, b);
    if (!v) return base::unexpected(std::move(v.error()));
    out.push_back(*v);
    return base::Unit{};
}

// Items are separated by commas; empty items are kept (and fail as empty
// values). A field never holds white space, as fields are split at it.
base::Result<Values, std::string> parse_field(std::string_view field, Bounds b) {
    Values values;
    std::size_t start = 0;
    while (true) {
        const auto comma = field.find(',', start);
        // After a trailing comma start equals the field's length, which substr accepts. "1,"
        // therefore yields "1" and then an empty item, which parse_item rejects.
        const auto item = field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto r = parse_item(item, b, values); !r) return base::unexpected(std::move(r.error()));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // The items may come in any order and overlap: "5,1-5" collects 5, 1, 2, 3, 4, 5 and ends as 1
    // to 5. Sorting comes first because unique removes only neighbouring duplicates.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

bool contains(const Values& set, std::uint32_t v) noexcept { return std::binary_search(set.begin(), set.end(), v); }

// Proleptic Gregorian date of a day count since 1970-01-01, in 64-bit
// arithmetic so that no day count reachable from 64-bit seconds overflows.
struct CivilDate {
    std::int64_t year;
    std::uint32_t month;  // 1..12
    std::uint32_t day;    // 1..31
};

CivilDate civil_from_days(std::int64_t z) noexcept {
    // Moves the origin to 1 March of year 0, so that a leap day is the last day of its counted
    // year. Day 0 becomes 719468, which is era 4, day 135080 of the era, year 369 of the era and
    // day 306 of that year; the lines below turn this into 1 January 1970.
    z += 719468;
    // Rounds down for negative counts too, which keeps doe within 0 to 146096 and lets the
    // unsigned arithmetic below hold.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint32_t>(z - era * 146097);
    const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February. These belong to the
    // following calendar year, hence the 1 added to the year at the end.
    const std::uint32_t mp = (5 * doy + 2) / 153;
    const std::uint32_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint32_t month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 1970-01-01 was a Thursday.
std::uint32_t weekday_from_days(std::int64_t z) noexcept {
    // The remainder can be negative before 1970: day -5 gives -1, which becomes 6, a Saturday.
    const std::int64_t w = (z + 4) % 7;
    return static_cast<std::uint32_t>(w < 0 ? w + 7 : w);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    // Division truncates towards zero, so an inexact quotient of operands with different signs is
    // one too high: -1 by 86400 gives 0 and is corrected to -1.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The Gregorian calendar repeats its months, days and weekdays every 400
// years, which is exactly this many days (a whole number of weeks).
constexpr std::int64_t kDaysPerCycle = 146097;

}  // namespace

base::Result<CronExpression, SchedulerError> CronExpression::parse(std::string_view text) {
    // Fields part at runs of Unicode white space, so a tab, a no-break space
    // or a doubled space between fields all separate them.
    const auto fields = base::split_at_white_space(text);
    if (fields.size() != kFieldCount) {
        return base::unexpected(SchedulerError::invalid_cron(fmt::format("expected 6 fields, got {}", fields.size())));
    }
    CronExpression cron;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        auto values = parse_field(fields[i], kBounds[i]);
        // The first bad field ends the parse with its own message, and the partly filled
        // expression is dropped.
        if (!values) return base::unexpected(SchedulerError::invalid_cron(std::move(values.error())));
        cron.sets_[i] = std::move(*values);
    }
    return cron;
}

bool CronExpression::matches(std::uint32_t second, std::uint32_t minute, std::uint32_t hour,
                             std::uint32_t day_of_month, std::uint32_t month,
                             std::uint32_t day_of_week) const noexcept {
    return contains(sets_[0], second) && contains(sets_[1], minute) && contains(sets_[2], hour) &&
           contains(sets_[3], day_of_month) && contains(sets_[4], month) && contains(sets_[5], day_of_week);
}

std::optional<std::uint32_t> CronExpression::first_time_from(std::uint32_t second_of_day) const noexcept {
    const std::uint32_t from_h = second_of_day / 3600;
    const std::uint32_t from_m = second_of_day / 60 % 60;
    const std::uint32_t from_s = second_of_day % 60;
    const Values& hours = sets_[2];
    const Values& minutes = sets_[1];
    const Values& seconds = sets_[0];
    for (auto h = std::lower_bound(hours.begin(), hours.end(), from_h); h != hours.end(); ++h) {
        // Only the starting hour limits the minutes; a later hour begins again at 0. From 10:30:45
        // with hours 10 and 12, minute 15 and second 0, hour 10 has nothing left and hour 12 gives
        // 12:15:00, or 44100.
        const std::uint32_t min_floor = *h == from_h ? from_m : 0;
        for (auto m = std::lower_bound(minutes.begin(), minutes.end(), min_floor); m != minutes.end(); ++m) {
            const std::uint32_t sec_floor = (*h == from_h && *m == from_m) ? from_s : 0;
            const auto s = std::lower_bound(seconds.begin(), seconds.end(), sec_floor);
            if (s != seconds.end()) return *h * 3600 + *m * 60 + *s;
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> CronExpression::next_after(std::int64_t unix_secs) const {
    // An empty set can never match, so this avoids walking the whole calendar cycle for nothing.
    for (const auto& set : sets_) {
        if (set.empty()) return std::nullopt;
    }
    // Adding 1 below would overflow, and no later second exists anyway.
    if (unix_secs == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    const std::int64_t start = unix_secs + 1;
    // Rounding down keeps the second of the day non-negative before 1970: for -2 the start is -1,
    // which is day -1, second 86399.
    const std::int64_t first_day = floor_div(start, 86400);
    const auto start_of_day = static_cast<std::uint32_t>(start - first_day * 86400);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

    // One whole calendar cycle after the first day covers every date the
    // expression can ever match, including the first day's earlier hours.
    for (std::int64_t i = 0; i <= kDaysPerCycle; ++i) {
        const std::int64_t day = first_day + i;
        if (day > kMax / 86400) return std::nullopt;
        const CivilDate date = civil_from_days(day);
        if (!contains(sets_[4], date.month) || !contains(sets_[3], date.day) ||
            !contains(sets_[5], weekday_from_days(day))) {
            continue;
        }
        // The first day is searched from the starting second, later days from midnight. If the
        // first day's times have all passed, the loop moves on to the next matching day.
        if (const auto t = first_time_from(i == 0 ? start_of_day : 0)) {
            // Compared by subtraction because the sum itself could overflow on the last
            // representable day.
            if (*t > kMax - day * 86400) return std::nullopt;
            return day * 86400 + *t;
        }
    }
    return std::nullopt;
}

}  // namespace vantiro::core
