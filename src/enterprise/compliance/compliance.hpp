#pragma once
// Compliance against rule catalogues: each rule's check reads the facts a
// caller asserts about the system (ComplianceContext) and returns an
// outcome; evaluating a framework gathers the outcomes into a report.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/date_time.hpp"

namespace vantiro::enterprise {

struct ComplianceFramework {
    enum class Kind : std::uint8_t { Gdpr, Soc2, Hipaa, PciDss, Custom };
    Kind kind = Kind::Gdpr;
    std::string name;  // Custom only; compared byte by byte

    static ComplianceFramework custom(std::string name) { return {Kind::Custom, std::move(name)}; }
    // "GDPR", "SOC2", "HIPAA", "PCI-DSS", "Custom(name)".
    std::string text() const;
    friend bool operator==(const ComplianceFramework&, const ComplianceFramework&) = default;
    friend auto operator<=>(const ComplianceFramework&, const ComplianceFramework&) = default;
};

enum class ComplianceSeverity : std::uint8_t { Info, Low, Medium, High, Critical };
std::string_view severity_text(ComplianceSeverity s) noexcept;

enum class CheckStatus : std::uint8_t { Pass, Fail, Warning, NotApplicable };
std::string_view check_status_text(CheckStatus s) noexcept;  // "pass", "fail", "warning", "not_applicable"

struct ComplianceContext {
    bool encryption_at_rest = false;
    bool encryption_in_transit = false;
    bool audit_logging_enabled = false;
    bool access_control_enabled = false;
    bool data_deletion_capable = false;
    bool data_retention_configured = false;
    bool consent_tracking_enabled = false;
    bool change_management_enabled = false;
    bool incident_response_configured = false;
    bool minimum_necessary_access = false;
    bool breach_notification_ready = false;
    bool network_segmentation = false;
    bool vulnerability_management = false;
    bool phi_access_controls = false;
    bool cardholder_data_encrypted = false;
    bool cardholder_access_restricted = false;
};

struct CheckOutcome {
    CheckStatus status = CheckStatus::Pass;
    std::string details;
    std::optional<std::string> recommendation;
};

struct ComplianceRule {
    std::string rule_id;
    std::string name;
    std::string description;
    ComplianceFramework framework;
    std::function<CheckOutcome(const ComplianceContext&)> check_fn;
    ComplianceSeverity severity = ComplianceSeverity::Medium;
};

struct RuleFinding {
    std::string rule_id;
    std::string rule_name;
    CheckStatus status = CheckStatus::Pass;
    std::string details;
    std::optional<std::string> recommendation;
    ComplianceSeverity severity = ComplianceSeverity::Medium;
};

struct FrameworkReport {
    ComplianceFramework framework;
    base::DateTime timestamp;
    CheckStatus overall_status = CheckStatus::Pass;
    std::vector<RuleFinding> findings;
    std::uint64_t pass_count = 0, fail_count = 0, warning_count = 0;
};

// A fresh list of the framework's built-in rules (empty for Custom).
std::vector<ComplianceRule> builtin_rules(const ComplianceFramework& framework);

// Frameworks are kept in a fixed order (the four standard ones, then custom
// names byte-wise), so listings and evaluate_all are repeatable.
class ComplianceManager {
public:
    // Registers (or resets) the framework with its built-in rules.
    void add_framework(const ComplianceFramework& framework);
    // An unregistered framework is registered with only this rule (and a
    // warning); its built-in catalogue is not loaded.
    void add_rule(ComplianceRule rule);
    FrameworkReport evaluate_framework(const ComplianceFramework& framework, const ComplianceContext& ctx) const;
    std::vector<FrameworkReport> evaluate_all(const ComplianceContext& ctx) const;
    std::vector<ComplianceFramework> list_frameworks() const;
    std::size_t rule_count() const;

private:
    std::map<ComplianceFramework, std::vector<ComplianceRule>> frameworks_;
};

}  // namespace vantiro::enterprise
