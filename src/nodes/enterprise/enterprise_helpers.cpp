/*
 * Stateless helpers that can be called in any order. The retention node asks is_exempt first and
 * looks up a period only for records that are not exempt. Both lookups treat a missing or wrongly
 * typed value as absent and move on to their next choice instead of failing.
 */
#include "nodes/enterprise/enterprise_helpers.hpp"

#include <chrono>

#include "base/diag/event.hpp"

namespace vantiro::nodes::enterprise {

using core::Value;
using core::ValueMap;

std::uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (secs < 0) {
        const std::string error = std::to_string(-secs) + "s before the epoch";
        VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_nodes::enterprise",
                          "system clock before Unix epoch: {}, falling back to 0", (error));
        return 0;
    }
    return static_cast<std::uint64_t>(secs);
}

std::int64_t retention_days_for(const ValueMap& record, const ValueMap& policy) {
    const Value* category = record.find("category");
    const Value* categories = policy.find("categories");
    if (category && category->is_string() && categories && categories->is_object()) {
        const Value* days = categories->as_object().find(category->as_string());
        // A category entry of another type, such as the String "30", falls through to the
        // policy-wide value.
        if (days && days->is_int()) return days->as_int();
    }
    if (const Value* days = policy.find("retention_days"); days && days->is_int()) return days->as_int();
    return 365;
}

bool is_exempt(const ValueMap& record, const ValueMap& policy) {
    const Value* exemptions = policy.find("exemptions");
    const Value* id = record.find("id");
    if (!exemptions || !exemptions->is_array() || !id || !id->is_string()) return false;
    for (const Value& e : exemptions->as_array()) {
        if (e.is_string() && e.as_string() == id->as_string()) return true;
    }
    return false;
}

// The length prefix keeps field borders unambiguous: "ab" then "c" gives 2:ab,1:c, while "a" then
// "bc" gives 1:a,2:bc, even though the joined text is equal.
void append_netstring(std::string& buffer, std::string_view bytes) {
    buffer += std::to_string(bytes.size());
    buffer += ':';
    buffer += bytes;
    buffer += ',';
}

}  // namespace vantiro::nodes::enterprise
