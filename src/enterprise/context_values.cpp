/*
 * Each enum value becomes its display text by serving as the index into a table, so the tables
 * must keep the order in which the enums are declared.
 */
#include "enterprise/context_values.hpp"

namespace vantiro::enterprise {

std::string_view classification_text(SecurityClassification c) noexcept {
    static constexpr std::string_view texts[] = {"public", "internal", "confidential", "restricted"};
    // No range check is made: c must be a declared enumerator. Confidential is 2 and reads the
    // third entry.
    return texts[static_cast<std::size_t>(c)];
}

std::string_view competency_text(HumanCompetency c) noexcept {
    static constexpr std::string_view texts[] = {"ethical_judgment",   "relationship_capital",   "contextual_wisdom",
                                                 "creative_synthesis", "emotional_intelligence", "cultural_navigation"};
    return texts[static_cast<std::size_t>(c)];
}

std::string_view compliance_status_text(ComplianceStatus s) noexcept {
    static constexpr std::string_view texts[] = {"Compliant", "Partially Compliant", "Non-Compliant", "Indeterminate"};
    return texts[static_cast<std::size_t>(s)];
}

}  // namespace vantiro::enterprise
