#pragma once
// Data retention: how long the values of a field may be kept, and which
// fields need action at a given data age. A rule list in the order the
// rules were added; the same field pattern may appear more than once.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwell/text/text_forms.hpp"

namespace vantiro::tarnwell {

struct RetentionPolicy {
    enum class Kind : std::uint8_t { Indefinite, Days, Years, UntilConsentRevoked };
    Kind kind = Kind::Indefinite;
    std::uint32_t n = 0;  // days or years; unused by the other kinds

    static RetentionPolicy indefinite() { return {Kind::Indefinite, 0}; }
    static RetentionPolicy days(std::uint32_t n) { return {Kind::Days, n}; }
    static RetentionPolicy years(std::uint32_t n) { return {Kind::Years, n}; }
    static RetentionPolicy until_consent_revoked() { return {Kind::UntilConsentRevoked, 0}; }

    // The limit in days: n for Days, n × 365 for Years (none when that does
    // not fit 32 bits, so such a policy never expires); none otherwise.
    std::optional<std::uint32_t> limit_days() const noexcept;
    // Delete once the age is strictly past the limit; RequiresConsent for a
    // consent policy at every age; Retain otherwise. Archive is never decided.
    RetentionAction decide(std::uint32_t age_days) const noexcept;

    friend bool operator==(const RetentionPolicy& a, const RetentionPolicy& b) noexcept {
        if (a.kind != b.kind) return false;
        return (a.kind != Kind::Days && a.kind != Kind::Years) || a.n == b.n;
    }
};

class DataRetentionEnforcer {
public:
    void add_policy(std::string field_pattern, RetentionPolicy policy) {
        rules_.emplace_back(std::move(field_pattern), policy);
    }
    // The decision of the first rule whose pattern equals the field name
    // exactly; Retain when no rule names it.
    RetentionAction check(std::string_view field, std::uint32_t age_days) const noexcept;
    // Every rule, in order, whose decision at this age is not Retain.
    std::vector<std::pair<std::string, RetentionAction>> fields_requiring_action(std::uint32_t age_days) const;

    const std::vector<std::pair<std::string, RetentionPolicy>>& rules() const noexcept { return rules_; }

private:
    std::vector<std::pair<std::string, RetentionPolicy>> rules_;
};

}  // namespace vantiro::tarnwell
