#pragma once
// Small values shared with other subsystems: the tenant context of an
// enterprise request, the security classification of data and operations,
// and the display texts of the trust layer's competency and compliance
// status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_text.hpp"
#include "core/value.hpp"

namespace vantiro::enterprise {

struct EnterpriseTenantContext {
    core::SharedText tenant_id;
    std::optional<core::SharedText> name;
    core::ValueMap metadata;  // one entry per key, in key order
    bool bypass = false;
    std::optional<core::SharedText> bypass_reason;

    EnterpriseTenantContext with_metadata(std::string_view key, core::Value value) && {
        metadata.insert_or_assign(core::SharedText(key), std::move(value));
        return std::move(*this);
    }
};

enum class SecurityClassification : std::uint8_t { Public, Internal, Confidential, Restricted };
std::string_view classification_text(SecurityClassification c) noexcept;
constexpr int classification_level(SecurityClassification c) noexcept { return static_cast<int>(c) + 1; }

enum class HumanCompetency : std::uint8_t {
    EthicalJudgment,
    RelationshipCapital,
    ContextualWisdom,
    CreativeSynthesis,
    EmotionalIntelligence,
    CulturalNavigation,
};
std::string_view competency_text(HumanCompetency c) noexcept;

enum class ComplianceStatus : std::uint8_t { Compliant, PartiallyCompliant, NonCompliant, Indeterminate };
std::string_view compliance_status_text(ComplianceStatus s) noexcept;

}  // namespace vantiro::enterprise
