// The built-in rule catalogues of GDPR, SOC2, HIPAA and PCI-DSS. Every check
// passes when all of its flags are true; three are graded and warn when
// only the general flag of a pair is set.
#include <array>

#include "enterprise/compliance/compliance.hpp"

namespace vantiro::enterprise {

namespace {

using Flag = bool ComplianceContext::*;
using F = ComplianceFramework::Kind;
using S = ComplianceSeverity;

// A graded check warns when `warn_when` holds but the check does not pass.
enum class Grade : std::uint8_t { None, ExactlyOneFlag, FirstFlagOnly };

// One catalogue row: which rule it is, the one or two context flags it reads, and the text for
// each result. Rows hold pointers to string literals and context members, so the table owns
// nothing. The strings are copied into std::string objects only when a rule or an outcome is built
// from a row.
struct CatalogueEntry {
    F framework;
    // Copied into the rule and from there into each finding. Nothing checks ids for duplicates, so
    // a new row needs an id that no other row uses.
    const char* rule_id;
    const char* name;
    // Carried through to the finding for the reader of the report. It has no say in the result: a
    // failed High rule turns a report to Fail just as a failed Critical one does.
    S severity;
    const char* description;
    // Must be set in every row, since run_check reads through it without a null test. In a
    // FirstFlagOnly row this is the general flag and `second` the specific one, so their order
    // matters there.
    Flag first;
    Flag second;  // null when the check reads one flag
    const char* pass_details;
    const char* fail_details;
    // Used for every failure, and turned into a std::string without a null test, so every row
    // needs one.
    const char* fail_recommendation;
    // Only meaningful in a row with two flags. A missing second flag counts as true, so
    // ExactlyOneFlag on a one-flag row would turn its failure into a warning, and FirstFlagOnly
    // there could never apply.
    Grade grade = Grade::None;
    // A row with a grade must set this and warn_recommendation. Both are turned into std::string
    // when the check warns, which is undefined for a null pointer. Ungraded rows leave them null
    // because they never reach that branch.
    const char* warn_details = nullptr;
    const char* warn_recommendation = nullptr;
};

using C = ComplianceContext;

// The array size has to follow the number of rows. Too many rows fail to compile, but too few
// leave zeroed entries at the end; those would count as Gdpr, the first enumerator, and carry null
// strings and a null first flag. Row order within a framework is the order of its rules and so of
// the findings in a report. The same flag may serve several frameworks: audit_logging_enabled is
// read by GDPR-003, SOC2-002, HIPAA-002 and PCIDSS-003.
const std::array<CatalogueEntry, 22> k_catalogue{{
    {F::Gdpr, "GDPR-001", "Data Encryption at Rest", S::Critical,
     "Personal data must be encrypted when stored (GDPR Article 32)", &C::encryption_at_rest, nullptr,
     "Data encryption at rest is enabled", "Data encryption at rest is not enabled",
     "Enable encryption at rest for all stored personal data (AES-256 or equivalent)"},
    {F::Gdpr, "GDPR-002", "Data Encryption in Transit", S::Critical,
     "Personal data must be encrypted during transmission (GDPR Article 32)", &C::encryption_in_transit, nullptr,
     "Data encryption in transit (TLS) is enabled", "Data encryption in transit is not enabled",
     "Enable TLS 1.2+ for all data transmissions containing personal data"},
    {F::Gdpr, "GDPR-003", "Audit Logging Enabled", S::High,
     "Processing activities must be logged for accountability (GDPR Article 5(2))", &C::audit_logging_enabled, nullptr,
     "Audit logging is enabled for data processing activities", "Audit logging is not enabled",
     "Enable comprehensive audit logging for all personal data processing operations"},
    {F::Gdpr, "GDPR-004", "Right to Erasure", S::High, "Data subjects must be able to request deletion (GDPR Article 17)",
     &C::data_deletion_capable, nullptr, "Data deletion capability is available (right to erasure)",
     "No data deletion capability configured",
     "Implement data deletion mechanisms to support GDPR Article 17 (Right to Erasure)"},
    {F::Gdpr, "GDPR-005", "Data Retention Policies", S::High,
     "Data retention periods must be defined and enforced (GDPR Article 5(1)(e))", &C::data_retention_configured,
     nullptr, "Data retention policies are configured", "No data retention policies configured",
     "Configure data retention policies with defined periods and automatic purge schedules"},
    {F::Gdpr, "GDPR-006", "Access Control Enabled", S::Critical,
     "Access to personal data must be restricted (GDPR Article 25)", &C::access_control_enabled, nullptr,
     "Access control is enabled for personal data", "Access control is not configured",
     "Enable RBAC or ABAC to restrict access to personal data on a need-to-know basis"},
    {F::Gdpr, "GDPR-007", "Data Processing Consent Tracking", S::High,
     "Consent for data processing must be tracked and verifiable (GDPR Article 7)", &C::consent_tracking_enabled,
     nullptr, "Consent tracking is enabled for data processing activities", "Consent tracking is not enabled",
     "Implement consent management to track and verify data subject consent per GDPR Article 7"},
    {F::Soc2, "SOC2-001", "Access Control", S::Critical, "Logical access is restricted to authorized users (CC6.1)",
     &C::access_control_enabled, nullptr, "Logical access controls are configured (CC6.1)",
     "Logical access controls are not configured", "Implement RBAC/ABAC access controls per SOC2 CC6.1"},
    {F::Soc2, "SOC2-002", "Audit Logging", S::High, "System activity is monitored and logged (CC7.2)",
     &C::audit_logging_enabled, nullptr, "System activity monitoring and logging is enabled (CC7.2)",
     "Audit logging is not enabled for system monitoring", "Enable comprehensive audit logging per SOC2 CC7.2"},
    {F::Soc2, "SOC2-003", "Change Management", S::High, "Changes are authorized and managed (CC8.1)",
     &C::change_management_enabled, nullptr, "Change management processes are in place (CC8.1)",
     "Change management processes are not configured",
     "Implement change management controls including approval workflows per SOC2 CC8.1"},
    {F::Soc2, "SOC2-004", "Incident Response", S::High, "Security incidents are identified and responded to (CC7.4)",
     &C::incident_response_configured, nullptr, "Incident response procedures are configured (CC7.4)",
     "Incident response procedures are not configured", "Define and document incident response plan per SOC2 CC7.4"},
    {F::Soc2, "SOC2-005", "Data Encryption", S::Critical, "Data is protected by encryption at rest and in transit (CC6.7)",
     &C::encryption_at_rest, &C::encryption_in_transit, "Data encryption at rest and in transit is enabled (CC6.7)",
     "Data encryption is not enabled", "Enable encryption for data at rest and in transit per SOC2 CC6.7",
     Grade::ExactlyOneFlag, "Partial encryption coverage: encryption is not enabled for both at rest and in transit",
     "Ensure encryption is enabled for both data at rest and in transit per SOC2 CC6.7"},
    {F::Hipaa, "HIPAA-001", "PHI Access Controls", S::Critical,
     "Access to PHI must be restricted to authorized personnel (164.312(a)(1))", &C::access_control_enabled,
     &C::phi_access_controls, "PHI access controls are enabled (45 CFR 164.312(a)(1))",
     "PHI access controls are not enabled",
     "Implement access controls to restrict PHI access per HIPAA Security Rule 164.312(a)(1)", Grade::FirstFlagOnly,
     "General access control is enabled but PHI-specific controls are not configured",
     "Enable PHI-specific access controls per HIPAA Security Rule 164.312(a)(1)"},
    {F::Hipaa, "HIPAA-002", "Audit Trails", S::Critical, "All PHI access must be logged and auditable (164.312(b))",
     &C::audit_logging_enabled, nullptr, "Audit trails for PHI access are enabled (45 CFR 164.312(b))",
     "Audit trails for PHI access are not enabled",
     "Enable audit logging to track all PHI access and modifications per 164.312(b)"},
    {F::Hipaa, "HIPAA-003", "PHI Encryption", S::Critical, "PHI must be encrypted at rest and in transit (164.312(a)(2)(iv))",
     &C::encryption_at_rest, &C::encryption_in_transit,
     "PHI encryption at rest and in transit is enabled (45 CFR 164.312(a)(2)(iv))", "PHI encryption is not fully enabled",
     "Enable encryption for PHI at rest and in transit per 164.312(a)(2)(iv) and 164.312(e)(1)"},
    {F::Hipaa, "HIPAA-004", "Minimum Necessary Access", S::High,
     "PHI access must be limited to the minimum necessary (164.502(b))", &C::minimum_necessary_access, nullptr,
     "Minimum necessary access principle is enforced (45 CFR 164.502(b))",
     "Minimum necessary access principle is not enforced",
     "Implement policies to limit PHI access to minimum necessary per 164.502(b)"},
    {F::Hipaa, "HIPAA-005", "Breach Notification Readiness", S::High,
     "Breach notification procedures must be established (164.404)", &C::breach_notification_ready, nullptr,
     "Breach notification readiness is configured (45 CFR 164.404)", "Breach notification procedures are not configured",
     "Establish breach notification procedures per HIPAA Breach Notification Rule 164.404"},
    {F::PciDss, "PCIDSS-001", "Cardholder Data Encryption", S::Critical,
     "Stored cardholder data must be encrypted (Requirement 3)", &C::cardholder_data_encrypted, &C::encryption_at_rest,
     "Cardholder data is encrypted at rest (PCI-DSS Req. 3)", "Cardholder data encryption is not fully configured",
     "Encrypt all stored cardholder data using strong cryptography per PCI-DSS Requirement 3"},
    {F::PciDss, "PCIDSS-002", "Access Restriction", S::Critical,
     "Access to cardholder data must be restricted (Requirement 7)", &C::access_control_enabled,
     &C::cardholder_access_restricted,
     "Access to cardholder data is restricted on a need-to-know basis (PCI-DSS Req. 7)",
     "Access to cardholder data is not restricted",
     "Implement access controls restricting cardholder data access per PCI-DSS Requirement 7", Grade::FirstFlagOnly,
     "General access control is enabled but cardholder-specific restrictions are not configured",
     "Restrict access to cardholder data to only authorized personnel per PCI-DSS Requirement 7"},
    {F::PciDss, "PCIDSS-003", "Audit Trails", S::High,
     "Access to cardholder data must be tracked and monitored (Requirement 10)", &C::audit_logging_enabled, nullptr,
     "Audit trails for cardholder data access are enabled (PCI-DSS Req. 10)", "Audit trails are not enabled",
     "Enable comprehensive audit logging for all access to cardholder data per PCI-DSS Requirement 10"},
    {F::PciDss, "PCIDSS-004", "Network Segmentation", S::High,
     "Cardholder data environment must be segmented (Requirement 1)", &C::network_segmentation, nullptr,
     "Network segmentation is configured (PCI-DSS Req. 1)", "Network segmentation is not configured",
     "Implement network segmentation to isolate the cardholder data environment per PCI-DSS Requirement 1"},
    {F::PciDss, "PCIDSS-005", "Vulnerability Management", S::High,
     "Vulnerability management program must be maintained (Requirement 6)", &C::vulnerability_management, nullptr,
     "Vulnerability management processes are in place (PCI-DSS Req. 6)", "Vulnerability management is not configured",
     "Implement vulnerability management including regular scanning per PCI-DSS Requirement 6"},
}};

// Turns one row and the caller's flags into an outcome, testing for pass, then warning, then
// failure. It reads nothing but its two arguments, so the same context gives the same outcome each
// time.
CheckOutcome run_check(const CatalogueEntry& e, const ComplianceContext& ctx) {
    const bool a = ctx.*(e.first);
    // An absent second flag counts as true, which lets one-flag and two-flag rows share the pass
    // test below. The null test has to come first, because reading through a null member pointer
    // is undefined.
    const bool b = e.second == nullptr || ctx.*(e.second);
    // A pass carries no recommendation; the other two results always do.
    if (a && b) return CheckOutcome{CheckStatus::Pass, e.pass_details, std::nullopt};
    // With encryption at rest on and in transit off, a is true and b false: SOC2-005 is
    // ExactlyOneFlag and warns, while HIPAA-003 reads the same two flags without a grade and
    // fails. FirstFlagOnly is one-sided: HIPAA-001 warns with access_control_enabled alone, but
    // fails with phi_access_controls alone.
    const bool warn = (e.grade == Grade::ExactlyOneFlag && a != b) || (e.grade == Grade::FirstFlagOnly && a && !b);
    if (warn) return CheckOutcome{CheckStatus::Warning, e.warn_details, std::string(e.warn_recommendation)};
    // Reached by ungraded rows with any flag off, by graded rows with both flags off, and by
    // FirstFlagOnly rows where only the second flag is on.
    return CheckOutcome{CheckStatus::Fail, e.fail_details, std::string(e.fail_recommendation)};
}

}  // namespace

// Builds the list by scanning the whole catalogue and keeping the rows of the requested kind in
// table order. Soc2, for example, gives five rules, SOC2-001 to SOC2-005. The caller owns the
// result and may extend it without touching the catalogue.
std::vector<ComplianceRule> builtin_rules(const ComplianceFramework& framework) {
    std::vector<ComplianceRule> out;
    for (const CatalogueEntry& e : k_catalogue) {
        // Only the kind is compared, so a name set on a standard framework does not change which
        // rules it gets. Custom matches no row, which is what leaves its list empty.
        if (e.framework != framework.kind) continue;
        // The check below keeps this pointer and runs long after the loop has ended, also from
        // copies of the rule. Capturing the pointer by value avoids copying the row into each
        // closure, and it relies on the catalogue staying in place for the life of the program.
        const CatalogueEntry* entry = &e;  // the catalogue is static
        // The fields are filled by position and in a different order from the row: severity stands
        // before the description there but comes last here. The id, name and description are all
        // strings, so swapping them would still compile. The framework is the caller's value, name
        // included, so the rule carries the same key under which the manager files it.
        out.push_back(ComplianceRule{e.rule_id, e.name, e.description, framework,
                                     [entry](const ComplianceContext& ctx) { return run_check(*entry, ctx); },
                                     e.severity});
    }
    return out;
}

}  // namespace vantiro::enterprise
