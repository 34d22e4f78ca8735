#pragma once
// UTC date-times read from RFC 3339 text (any offset, converted to UTC) and
// written as "2024-03-01T08:05:09Z", with ".mmm", ".uuuuuu" or ".nnnnnnnnn"
// when the time has a fraction of a second.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantiro::base {

struct DateTime {
    std::int64_t secs = 0;    // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;  // below one second

    // Parse errors are the texts "premature end of input", "input contains
    // invalid characters", "input is out of range", "trailing input".
    static Result<DateTime, std::string> parse_rfc3339(std::string_view text);
    std::string to_rfc3339() const;

    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

}  // namespace vantiro::base
