/*
 * Turns a data age in days into a retention action by testing consent first and then the day
 * limit. check stops at the first matching rule, whereas fields_requiring_action judges every
 * rule, so a repeated pattern can be listed twice.
 */
#include "tarnwell/fabric/retention.hpp"

#include <limits>

namespace vantiro::tarnwell {

std::optional<std::uint32_t> RetentionPolicy::limit_days() const noexcept {
    switch (kind) {
        case Kind::Days: return n;
        case Kind::Years: {
            // Widened before multiplying so the product cannot wrap: 11,767,033 years give
            // 4,294,967,045 days and fit, one year more does not.
            const std::uint64_t days = std::uint64_t{n} * 365;
            if (days > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
            return static_cast<std::uint32_t>(days);
        }
        case Kind::Indefinite:
        case Kind::UntilConsentRevoked: return std::nullopt;
    }
    return std::nullopt;
}

RetentionAction RetentionPolicy::decide(std::uint32_t age_days) const noexcept {
    if (kind == Kind::UntilConsentRevoked) return RetentionAction::RequiresConsent;
    const auto limit = limit_days();
    // A limit of 30 retains at age 30 and deletes at 31.
    return limit && age_days > *limit ? RetentionAction::Delete : RetentionAction::Retain;
}

RetentionAction DataRetentionEnforcer::check(std::string_view field, std::uint32_t age_days) const noexcept {
    for (const auto& [pattern, policy] : rules_) {
        if (pattern == field) return policy.decide(age_days);
    }
    return RetentionAction::Retain;
}

std::vector<std::pair<std::string, RetentionAction>> DataRetentionEnforcer::fields_requiring_action(
    std::uint32_t age_days) const {
    std::vector<std::pair<std::string, RetentionAction>> out;
    for (const auto& [pattern, policy] : rules_) {
        const RetentionAction action = policy.decide(age_days);
        if (action != RetentionAction::Retain) out.emplace_back(pattern, action);
    }
    return out;
}

}  // namespace vantiro::tarnwell
