#pragma once
// CronExpression: a six-field cron expression (second, minute, hour, day of
// month, month, day of week), parsed once into six sorted value sets.
//
// Field syntax, per comma-separated item: `*`; `*/step`; `low-high`
// (anything after a second `-` is ignored; a reversed range adds nothing);
// a single value. Values are decimal (an optional leading `+`) or one of the
// day names sun..sat (any letter case, in every field, checked against the
// field's bounds like numbers). There are no month names, no `?`, `L`, `W`
// or `#`, no year field and no steps on ranges.
//
// Day of month and day of week combine with AND. The expression knows no
// clock and no time zone: callers hand in the components, or UTC seconds for
// `next_after`. Immutable once parsed; safe to read from several threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/scheduler/scheduler_error.hpp"

namespace vantiro::core {

class CronExpression {
public:
    enum class Field : std::uint8_t { Second, Minute, Hour, DayOfMonth, Month, DayOfWeek };
    static constexpr std::size_t kFieldCount = 6;

    // The parsed expression, or InvalidCron with the parser's message:
    // "expected 6 fields, got {}", "invalid step: {}", "step cannot be 0",
    // "invalid value: {}", "value {} out of range [{}, {}]".
    static base::Result<CronExpression, SchedulerError> parse(std::string_view text);

    // Day of week counts 0 = Sunday to 6 = Saturday. Components outside a
    // field's range simply do not match.
    bool matches(std::uint32_t second, std::uint32_t minute, std::uint32_t hour, std::uint32_t day_of_month,
                 std::uint32_t month, std::uint32_t day_of_week) const noexcept;

    // The earliest whole second strictly after `unix_secs` (seconds since
    // 1970-01-01T00:00:00Z, UTC calendar) whose components match; none when
    // the expression can never match (an empty set, or a date such as
    // 30 February) or the answer lies beyond the 64-bit second range.
    std::optional<std::int64_t> next_after(std::int64_t unix_secs) const;

    // The allowed values of one field, ascending, without duplicates.
    const std::vector<std::uint32_t>& values(Field field) const noexcept {
        return sets_[static_cast<std::size_t>(field)];
    }

    friend bool operator==(const CronExpression&, const CronExpression&) = default;

private:
    CronExpression() = default;
    // The first second of the day at or after `second_of_day` that the
    // hour, minute and second sets allow.
    std::optional<std::uint32_t> first_time_from(std::uint32_t second_of_day) const noexcept;

    std::array<std::vector<std::uint32_t>, kFieldCount> sets_;
};

}  // namespace vantiro::core
