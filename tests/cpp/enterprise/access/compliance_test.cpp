/*
 * Checks the built-in compliance rules, the manager that groups rules by framework and turns their
 * outcomes into reports, and a few enterprise context values with their text forms. Each rule is a
 * function from a context of flags to an outcome, so the catalogue tests switch flags on and
 * compare the resulting statuses. The manager tests build on one instance step by step: the later
 * counts depend on every registration made before them, so their order must be kept.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/diag/capture.hpp"
#include "enterprise/compliance/compliance.hpp"

namespace vantiro::enterprise {
namespace {

using F = ComplianceFramework;
using FK = ComplianceFramework::Kind;

const F k_gdpr{FK::Gdpr, {}}, k_soc2{FK::Soc2, {}}, k_hipaa{FK::Hipaa, {}}, k_pci{FK::PciDss, {}};

// Switches on the flags through pointers, as a plain struct cannot be looped over. A flag that a
// rule needs must be listed here, or the test that expects every rule to pass will fail.
ComplianceContext all_true() {
    ComplianceContext c;
    for (bool* b : {&c.encryption_at_rest, &c.encryption_in_transit, &c.audit_logging_enabled, &c.access_control_enabled,
                    &c.data_deletion_capable, &c.data_retention_configured, &c.consent_tracking_enabled,
                    &c.change_management_enabled, &c.incident_response_configured, &c.minimum_necessary_access,
                    &c.breach_notification_ready, &c.network_segmentation, &c.vulnerability_management,
                    &c.phi_access_controls, &c.cardholder_data_encrypted, &c.cardholder_access_restricted}) {
        *b = true;
    }
    return c;
}

// rule id -> status text over the four standard frameworks.
std::map<std::string, std::string> statuses(const ComplianceContext& ctx) {
    std::map<std::string, std::string> out;
    for (const F& f : {k_gdpr, k_soc2, k_hipaa, k_pci}) {
        // Results are keyed by rule id, so two rules sharing an id would leave one entry. The
        // catalogues hold 7 + 5 + 5 + 5 = 22 rules, and the count of failures further down relies
        // on their ids being distinct.
        for (const ComplianceRule& r : builtin_rules(f)) out[r.rule_id] = std::string(check_status_text(r.check_fn(ctx).status));
    }
    return out;
}

TEST(ComplianceCatalogues, TextsVerbatimAndCounts) {
    EXPECT_EQ(builtin_rules(k_gdpr).size(), 7u);
    EXPECT_EQ(builtin_rules(k_soc2).size(), 5u);
    EXPECT_EQ(builtin_rules(k_hipaa).size(), 5u);
    EXPECT_EQ(builtin_rules(k_pci).size(), 5u);
    // Custom frameworks start without rules; the caller has to supply them.
    EXPECT_TRUE(builtin_rules(F::custom("X")).empty());
    const auto pci = builtin_rules(k_pci);
    EXPECT_EQ(pci[0].rule_id, "PCIDSS-001");
    EXPECT_EQ(pci[0].name, "Cardholder Data Encryption");
    EXPECT_EQ(pci[0].description, "Stored cardholder data must be encrypted (Requirement 3)");
    EXPECT_EQ(pci[0].severity, ComplianceSeverity::Critical);
    EXPECT_EQ(pci[0].framework, k_pci);
    const auto gdpr = builtin_rules(k_gdpr);
    // In a default context the flags are off, so this gives the failing text together with advice.
    // The passing outcome below carries no advice.
    auto fail = gdpr[0].check_fn(ComplianceContext{});
    EXPECT_EQ(fail.details, "Data encryption at rest is not enabled");
    EXPECT_EQ(fail.recommendation, "Enable encryption at rest for all stored personal data (AES-256 or equivalent)");
    auto pass = gdpr[0].check_fn(all_true());
    EXPECT_EQ(pass.details, "Data encryption at rest is enabled");
    EXPECT_FALSE(pass.recommendation);
    EXPECT_EQ(F::custom("Acme").text(), "Custom(Acme)");
    EXPECT_EQ(k_pci.text(), "PCI-DSS");
}

TEST(ComplianceCatalogues, AllFalseFailsAllTruePasses) {
    for (const auto& [id, s] : statuses(ComplianceContext{})) EXPECT_EQ(s, "fail") << id;
    for (const auto& [id, s] : statuses(all_true())) EXPECT_EQ(s, "pass") << id;
    for (const F& f : {k_gdpr, k_soc2, k_hipaa, k_pci}) {
        for (const ComplianceRule& r : builtin_rules(f)) {
            EXPECT_TRUE(r.check_fn(ComplianceContext{}).recommendation) << r.rule_id;
            EXPECT_FALSE(r.check_fn(all_true()).recommendation) << r.rule_id;
        }
    }
}

TEST(ComplianceCatalogues, GradedWarnings) {
    ComplianceContext access;
    // General access control alone satisfies the GDPR and SOC2 rules, but the HIPAA and PCI ones
    // also want their own specific flag and settle for a warning.
    access.access_control_enabled = true;
    auto s = statuses(access);
    EXPECT_EQ(s["GDPR-006"], "pass");
    EXPECT_EQ(s["SOC2-001"], "pass");
    EXPECT_EQ(s["HIPAA-001"], "warning");
    EXPECT_EQ(s["PCIDSS-002"], "warning");
    int fails = 0;
    // Adds 1 for each "fail". Of the 22 rules, 2 pass and 2 warn, which leaves 18.
    for (const auto& [id, st] : s) fails += st == "fail";
    EXPECT_EQ(fails, 18);
    const auto hipaa1 = builtin_rules(k_hipaa)[0].check_fn(access);
    EXPECT_EQ(hipaa1.details, "General access control is enabled but PHI-specific controls are not configured");
    EXPECT_EQ(hipaa1.recommendation, "Enable PHI-specific access controls per HIPAA Security Rule 164.312(a)(1)");
    EXPECT_EQ(builtin_rules(k_pci)[1].check_fn(access).details,
              "General access control is enabled but cardholder-specific restrictions are not configured");

    ComplianceContext rest;
    // One half of the encryption pair is enough for the GDPR rule on storage and gives a warning
    // where SOC2 wants both. The PCI rule still fails, because it also depends on the cardholder
    // flag.
    rest.encryption_at_rest = true;
    s = statuses(rest);
    EXPECT_EQ(s["GDPR-001"], "pass");
    EXPECT_EQ(s["SOC2-005"], "warning");
    EXPECT_EQ(s["HIPAA-003"], "fail");
    EXPECT_EQ(s["PCIDSS-001"], "fail");
    EXPECT_EQ(builtin_rules(k_soc2)[4].check_fn(rest).details,
              "Partial encryption coverage: encryption is not enabled for both at rest and in transit");
    ComplianceContext transit;
    // The other half alone gives the same warning, so the SOC2 rule treats the two flags alike.
    transit.encryption_in_transit = true;
    EXPECT_EQ(statuses(transit)["SOC2-005"], "warning");

    ComplianceContext card;
    // The reverse of the case above: the specific flag without general encryption at rest is not
    // enough either.
    card.cardholder_data_encrypted = true;
    EXPECT_EQ(builtin_rules(k_pci)[0].check_fn(card).details, "Cardholder data encryption is not fully configured");
    ComplianceContext phi;
    // The PHI flag does not count without general access control, so the outcome is the plain
    // failure text and not the warning one.
    phi.phi_access_controls = true;
    EXPECT_EQ(builtin_rules(k_hipaa)[0].check_fn(phi).details, "PHI access controls are not enabled");
}

// Builds a rule with a fixed outcome, whatever the context. The status is captured by value
// because the function outlives this call.
ComplianceRule custom_rule(F f, std::string id, CheckStatus status, ComplianceSeverity sev = ComplianceSeverity::Low) {
    return ComplianceRule{id, "n", "Custom rule: n", std::move(f),
                          [status](const ComplianceContext&) { return CheckOutcome{status, "d", std::nullopt}; }, sev};
}

TEST(ComplianceManager, RegistryAndReports) {
    diag::ScopedCapture capture;
    ComplianceManager m;
    // An unregistered framework yields an empty report that reads as Pass, so callers must not
    // take Pass alone as proof that rules were checked. Evaluating does not register it, as the
    // empty evaluate_all() result shows.
    auto empty = m.evaluate_framework(k_gdpr, {});
    EXPECT_TRUE(empty.findings.empty());
    EXPECT_EQ(empty.overall_status, CheckStatus::Pass);
    EXPECT_EQ(capture.events_with_message("Evaluating unregistered framework; returning empty report").size(), 1u);
    EXPECT_TRUE(m.evaluate_all({}).empty());

    m.add_framework(k_gdpr);
    // Registering twice does not double the rules: the report still has 7 findings.
    m.add_framework(k_gdpr);
    auto r = m.evaluate_framework(k_gdpr, {});
    EXPECT_EQ(r.findings.size(), 7u);
    EXPECT_EQ(r.fail_count, 7u);
    EXPECT_EQ(r.overall_status, CheckStatus::Fail);

    // Adding a rule registers the framework but does not load its built-in rules, so the total is
    // 7 + 1 = 8.
    m.add_rule(custom_rule(k_hipaa, "H-X", CheckStatus::Pass));
    EXPECT_EQ(capture.events_with_message("Attempted to add rule to unregistered framework; registering framework first").size(), 1u);
    EXPECT_EQ(m.rule_count(), 8u);
    // An explicit registration now installs the five built-in rules in place of what was there: 7
    // + 5 = 12, not 13, so "H-X" is gone. Custom rules have to be added after add_framework().
    m.add_framework(k_hipaa);
    EXPECT_EQ(m.rule_count(), 12u);

    // Custom frameworks are told apart by the exact name, so these two keep separate rules and
    // reports.
    const F lower = F::custom("acme"), upper = F::custom("ACME");
    m.add_framework(lower);
    m.add_rule(custom_rule(lower, "C-1", CheckStatus::Pass));
    // A repeated rule id is kept as a second finding. NotApplicable does not raise the pass count
    // and does not spoil the overall Pass.
    m.add_rule(custom_rule(lower, "C-1", CheckStatus::NotApplicable));
    m.add_rule(custom_rule(upper, "U-1", CheckStatus::Warning));
    auto cr = m.evaluate_framework(lower, {});
    EXPECT_EQ(cr.findings.size(), 2u);
    EXPECT_EQ(cr.pass_count, 1u);
    EXPECT_EQ(cr.overall_status, CheckStatus::Pass);
    EXPECT_EQ(m.evaluate_framework(upper, {}).overall_status, CheckStatus::Warning);
    // One failing rule makes the whole framework fail, even at Low severity.
    m.add_rule(custom_rule(lower, "C-2", CheckStatus::Fail, ComplianceSeverity::Low));
    EXPECT_EQ(m.evaluate_framework(lower, {}).overall_status, CheckStatus::Fail);
    // GDPR, HIPAA and the two custom frameworks; "ACME" was registered by add_rule() alone.
    EXPECT_EQ(m.list_frameworks().size(), 4u);
    EXPECT_EQ(m.evaluate_all({}).size(), 4u);
}

}  // namespace
}  // namespace vantiro::enterprise

#include "enterprise/context_values.hpp"

namespace vantiro::enterprise {
namespace {

TEST(EnterpriseContextValues, MetadataAndTextForms) {
    EnterpriseTenantContext ctx{core::SharedText("t1"), std::nullopt, {}, false, std::nullopt};
    // Each call consumes the context and returns it, hence the move at the start. The second
    // "region" replaces the first and an empty key is accepted, so two entries remain.
    ctx = std::move(ctx).with_metadata("region", core::Value("eu")).with_metadata("region", core::Value("us"))
              .with_metadata("", core::Value(1));
    ASSERT_EQ(ctx.metadata.size(), 2u);
    EXPECT_EQ(ctx.metadata.find("region")->as_string(), "us");
    // The empty key comes first although it was added last, so iteration follows key order.
    EXPECT_EQ(std::string_view(ctx.metadata.begin()->first.view()), "");
    EXPECT_EQ(classification_text(SecurityClassification::Confidential), "confidential");
    // Levels rise with sensitivity and start at 1, not 0.
    EXPECT_EQ(classification_level(SecurityClassification::Confidential), 3);
    EXPECT_EQ(classification_level(SecurityClassification::Public), 1);
    EXPECT_EQ(classification_level(SecurityClassification::Restricted), 4);
    EXPECT_EQ(compliance_status_text(ComplianceStatus::PartiallyCompliant), "Partially Compliant");
    EXPECT_EQ(compliance_status_text(ComplianceStatus::NonCompliant), "Non-Compliant");
    EXPECT_EQ(competency_text(HumanCompetency::EmotionalIntelligence), "emotional_intelligence");
}

}  // namespace
}  // namespace vantiro::enterprise
