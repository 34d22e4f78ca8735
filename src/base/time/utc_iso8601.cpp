// Fixed-width UTC time texts ("2026-03-01T09:05:07Z").
#include "base/time/time_text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vantiro::base {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), in 64-bit arithmetic so that no input overflows.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);              // [0, 146096]
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {y + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

std::string format_utc_iso8601_seconds(std::int64_t secs) {
    if (secs < 0) secs = 0;
    const std::int64_t days = secs / 86400;
    const std::int64_t sod = secs % 86400;
    const CivilDate date = civil_from_days(days);
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ",
                                static_cast<long long>(date.year), date.month, date.day,
                                static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                                static_cast<int>(sod % 60));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_utc_iso8601(std::chrono::system_clock::time_point tp) {
    // duration_cast truncates toward zero; readings before the epoch are
    // clamped to it by format_utc_iso8601_seconds.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
    return format_utc_iso8601_seconds(secs);
}

std::string utc_now_iso8601() { return format_utc_iso8601(std::chrono::system_clock::now()); }

namespace {
std::uint64_t now_secs() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
}  // namespace

std::string utc_seconds_ago(std::uint64_t seconds) {
    const std::uint64_t now = now_secs();
    return format_utc_iso8601_seconds(seconds >= now ? 0 : static_cast<std::int64_t>(now - seconds));
}

std::string utc_seconds_from_now(std::uint64_t seconds) {
    // Beyond what the fixed-width text can show the time is held at the last one.
    constexpr std::uint64_t kLatest = 253402300799ULL;  // 9999-12-31T23:59:59Z
    const std::uint64_t now = now_secs();
    const std::uint64_t sum = seconds > kLatest - std::min(now, kLatest) ? kLatest : now + seconds;
    return format_utc_iso8601_seconds(static_cast<std::int64_t>(sum));
}

}  // namespace vantiro::base
