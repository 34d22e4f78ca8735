#pragma once
// The current UTC time as the enterprise records stamp it (nanoseconds).
#include <chrono>
#include <cstdint>

#include "base/time/date_time.hpp"

namespace vantiro::enterprise {

inline base::DateTime utc_now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {  // before 1970: keep the fraction non-negative
        rem += 1'000'000'000;
        --secs;
    }
    return base::DateTime{secs, static_cast<std::uint32_t>(rem)};
}

}  // namespace vantiro::enterprise
