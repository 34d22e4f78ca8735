#pragma once
// Small routines of the enterprise family: the shared clock reading, the
// retention lookups and the netstring field writer of signed audit entries.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/value.hpp"

namespace vantiro::nodes::enterprise {

// Whole seconds since 1970 (UTC); a clock before then warns and reads 0.
std::uint64_t unix_now_secs();

// The record's category entry in the policy's "categories" when it is an
// Integer, else the policy's Integer "retention_days", else 365.
std::int64_t retention_days_for(const core::ValueMap& record, const core::ValueMap& policy);

// True when the record's String "id" equals a String of the policy's
// "exemptions" Array.
bool is_exempt(const core::ValueMap& record, const core::ValueMap& policy);

// Appends "{byte length}:{bytes}," to `buffer`.
void append_netstring(std::string& buffer, std::string_view bytes);

}  // namespace vantiro::nodes::enterprise
