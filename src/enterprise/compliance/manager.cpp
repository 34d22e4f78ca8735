/*
 * Keeps the rules of each registered framework in an ordered map and runs them against a caller's
 * context to produce reports. Registration fills the map, either with a whole built-in catalogue
 * or one rule at a time. Evaluation only reads it: every check's outcome becomes a finding and a
 * count, and the counts decide the overall status. The map has no lock, so registering while
 * another thread evaluates needs outside synchronization.
 */
#include <chrono>

#include "base/diag/event.hpp"
#include "enterprise/utc_clock.hpp"
#include "enterprise/compliance/compliance.hpp"

namespace vantiro::enterprise {

namespace {

constexpr std::string_view k_target = "vantiro_enterprise::compliance::manager";

}  // namespace

std::string ComplianceFramework::text() const {
    switch (kind) {
        case Kind::Gdpr: return "GDPR";
        case Kind::Soc2: return "SOC2";
        case Kind::Hipaa: return "HIPAA";
        case Kind::PciDss: return "PCI-DSS";
        case Kind::Custom: break;
    }
    return "Custom(" + name + ")";
}

std::string_view severity_text(ComplianceSeverity s) noexcept {
    // Indexed by the enumerator's value, so the order here must match the enum and a new
    // enumerator needs a new entry.
    static constexpr std::string_view texts[] = {"Info", "Low", "Medium", "High", "Critical"};
    return texts[static_cast<std::size_t>(s)];
}

std::string_view check_status_text(CheckStatus s) noexcept {
    static constexpr std::string_view texts[] = {"pass", "fail", "warning", "not_applicable"};
    return texts[static_cast<std::size_t>(s)];
}

void ComplianceManager::add_framework(const ComplianceFramework& framework) {
    // Replaces any existing list, including rules put there by add_rule. Custom rules therefore
    // have to be added after this call.
    frameworks_.insert_or_assign(framework, builtin_rules(framework));
}

void ComplianceManager::add_rule(ComplianceRule rule) {
    auto it = frameworks_.find(rule.framework);
    if (it == frameworks_.end()) {
        VANTIRO_EVENT(diag::Level::Warn, k_target,
                      "Attempted to add rule to unregistered framework; registering framework first",
                      diag::str("framework", rule.framework.text()), diag::str("rule_id", rule.rule_id));
        it = frameworks_.emplace(rule.framework, std::vector<ComplianceRule>{}).first;
    }
    it->second.push_back(std::move(rule));
}

FrameworkReport ComplianceManager::evaluate_framework(const ComplianceFramework& framework,
                                                      const ComplianceContext& ctx) const {
    FrameworkReport report;
    report.framework = framework;
    auto it = frameworks_.find(framework);
    if (it == frameworks_.end()) {
        VANTIRO_EVENT(diag::Level::Warn, k_target, "Evaluating unregistered framework; returning empty report",
                      diag::str("framework", framework.text()));
        report.timestamp = utc_now();
        return report;
    }
    for (const ComplianceRule& rule : it->second) {
        // A rule without a check cannot show compliance: it fails.
        CheckOutcome outcome = rule.check_fn ? rule.check_fn(ctx)
                                             : CheckOutcome{CheckStatus::Fail, "Rule has no check", std::nullopt};
        // A NotApplicable outcome is still listed as a finding but raises no count, so the three
        // counts can add up to less than the number of findings.
        switch (outcome.status) {
            case CheckStatus::Pass: ++report.pass_count; break;
            case CheckStatus::Fail: ++report.fail_count; break;
            case CheckStatus::Warning: ++report.warning_count; break;
            case CheckStatus::NotApplicable: break;
        }
        report.findings.push_back(RuleFinding{rule.rule_id, rule.name, outcome.status, std::move(outcome.details),
                                              std::move(outcome.recommendation), rule.severity});
    }
    // One failure outweighs any number of warnings. With only encryption_at_rest set, SOC2 has
    // four failures and one warning, so the result is Fail.
    report.overall_status = report.fail_count > 0      ? CheckStatus::Fail
                            : report.warning_count > 0 ? CheckStatus::Warning
                                                       : CheckStatus::Pass;
    report.timestamp = utc_now();
    return report;
}

std::vector<FrameworkReport> ComplianceManager::evaluate_all(const ComplianceContext& ctx) const {
    std::vector<FrameworkReport> out;
    out.reserve(frameworks_.size());
    // Goes in map order, and each report takes its own timestamp.
    for (const auto& [framework, rules] : frameworks_) out.push_back(evaluate_framework(framework, ctx));
    return out;
}

std::vector<ComplianceFramework> ComplianceManager::list_frameworks() const {
    std::vector<ComplianceFramework> out;
    for (const auto& [framework, rules] : frameworks_) out.push_back(framework);
    return out;
}

std::size_t ComplianceManager::rule_count() const {
    std::size_t n = 0;
    for (const auto& [framework, rules] : frameworks_) n += rules.size();
    return n;
}

}  // namespace vantiro::enterprise
