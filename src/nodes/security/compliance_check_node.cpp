// ComplianceCheckNode: one record checked against fixed GDPR, PCI DSS, HIPAA
// and SOX rules (which keys it holds, and whether a card number appears
// anywhere in it), with a violation and a remedy per failed rule and a score.
#include <array>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/icu_pattern.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Scores a record by rules that mostly ask whether a key exists. run takes the regulation names in
// order; for GDPR, HIPAA and SOX a list of trigger keys decides whether the matching rule table
// applies, while PCI DSS has checks of its own that run whenever it is asked for. Each regulation
// fills a fresh Findings, which run adds to the totals and joins to the combined lists. For the
// card search the record is first written out as one string by two functions that call each other,
// so that a single pattern reaches nested values.
struct Rule {
    std::vector<std::string_view> any_of;  // the rule passes when one of these keys is present
    std::string_view violation;
    std::string_view recommendation;
};

struct Regulation {
    std::string_view name;
    std::vector<std::string_view> triggers;  // empty: the rules always run
};

// A rule looks for its keys at the top level of the record and does not read their values. A
// record with email and consent triggers this table, passes the first rule and fails the other
// two. run counts three rules per regulation, so a table with more than three could make the
// passed count negative.
const std::vector<Rule> kGdpr = {
    {{"consent", "consent_given"}, "GDPR Art. 6: PII data present without consent tracking",
     "Add consent_given field with timestamp to track data subject consent"},
    {{"processing_purpose", "purpose"}, "GDPR Art. 5(1)(b): No processing purpose specified for PII data",
     "Add processing_purpose field to document lawful basis"},
    {{"retention_period", "expires_at"}, "GDPR Art. 5(1)(e): No data retention period specified",
     "Add retention_period or expires_at to ensure storage limitation"},
};
const std::vector<Rule> kHipaa = {
    {{"encrypted"}, "HIPAA 164.312(a)(2)(iv): PHI data must be encrypted", "Encrypt all PHI data at rest and in transit"},
    {{"access_level", "authorized_users"}, "HIPAA 164.312(a)(1): No access control specified for PHI",
     "Add access_level or authorized_users field for PHI records"},
    {{"audit_log", "last_accessed_by"}, "HIPAA 164.312(b): No audit trail for PHI access",
     "Implement audit logging for all PHI access"},
};
const std::vector<Rule> kSox = {
    {{"audit_trail", "modified_by"}, "SOX Section 302: Financial data must have audit trail",
     "Add audit_trail with modifier identity and timestamp"},
    {{"approved_by", "approval_status"}, "SOX Section 404: No internal control evidence for financial records",
     "Implement approval workflow for financial data changes"},
};

// Without one of these keys GDPR adds no finding and counts as fully passed. date_of_birth and ssn
// are in the HIPAA list too, so either one triggers both tables when both regulations are asked
// for.
const std::vector<std::string_view> kGdprTriggers = {"email", "phone", "address", "name", "date_of_birth",
                                                     "ssn", "national_id", "passport", "ip_address", "location"};
const std::vector<std::string_view> kHipaaTriggers = {"medical_record", "diagnosis", "treatment", "prescription",
                                                      "lab_result", "patient_name", "patient_id", "health_plan",
                                                      "dob", "date_of_birth", "ssn"};
const std::vector<std::string_view> kSoxTriggers = {"revenue", "expense", "balance", "transaction",
                                                    "ledger", "account_balance", "financial_report", "audit"};

// Looks at the keys of this one map and does not go into nested objects.
bool has_any(const ValueMap& data, const std::vector<std::string_view>& keys) {
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return data.find(k) != nullptr; });
}

// The debug form of a record, in which a card number is searched at every
// depth, key names included.
void append_search_text(std::string& out, const Value& v);
// Calls append_search_text for each value, which calls back here for a nested object. Both append
// to the same string, so the nesting depth of the record is also the depth of the recursion.
void append_map(std::string& out, const ValueMap& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : m) {
        if (!first) out += ", ";
        base::append_debug_quoted(out, k.view());
        out += ": ";
        append_search_text(out, e);
        first = false;
    }
    out += '}';
}
void append_search_text(std::string& out, const Value& v) {
    switch (v.kind()) {
        case core::ValueKind::Null: out += "Null"; return;
        case core::ValueKind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
        // A card number stored as an integer is found too: the parentheses around it give the
        // pattern its word boundaries.
        case core::ValueKind::Integer:
            out += "Integer(";
            base::append_integer(out, v.as_int());
            out += ')';
            return;
        case core::ValueKind::Float:
            out += "Float(";
            base::append_debug_float(out, v.as_float());
            out += ')';
            return;
        case core::ValueKind::String:
            out += "String(";
            base::append_debug_quoted(out, v.as_string());
            out += ')';
            return;
        case core::ValueKind::Bytes: {
            static constexpr char hex[] = "0123456789abcdef";
            out += "Bytes(b\"";
            // Printable ASCII stays as it is, so a card number held as bytes can still match. A
            // quote or backslash gets a backslash in front, and other bytes become two hex digits,
            // so 0x0a gives \x0a.
            for (const std::uint8_t b : v.as_bytes()) {
                if (b == '"' || b == '\\') {
                    out += '\\';
                    out += static_cast<char>(b);
                } else if (b >= 0x20 && b < 0x7f) {
                    out += static_cast<char>(b);
                } else {
                    out += "\\x";
                    out += hex[b >> 4];
                    out += hex[b & 15];
                }
            }
            out += "\")";
            return;
        }
        // Each element keeps its own wrapper, so digits in neighbouring elements, as in
        // "Integer(4111), Integer(1111)", cannot run together into one match.
        case core::ValueKind::Array: {
            out += "Array([";
            bool first = true;
            for (const Value& e : v.as_array()) {
                if (!first) out += ", ";
                append_search_text(out, e);
                first = false;
            }
            out += "])";
            return;
        }
        case core::ValueKind::Object:
            out += "Object(";
            append_map(out, v.as_object());
            out += ')';
            return;
    }
}

const IcuPattern& card_pattern() {
    // Sixteen digits in fours with at most one dash or space between groups, so "4111-1111
    // 11111111" matches. The word boundaries reject an unbroken run of 17 digits. No checksum is
    // tested, so other 16-digit numbers count as well.
    static const IcuPattern pattern(R"(\b\d{4}[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b)");
    return pattern;
}

// violations[i] and recommendations[i] belong together; going through add keeps both lists and the
// count in step.
struct Findings {
    ValueArray violations;
    ValueArray recommendations;
    int failed = 0;
    void add(std::string_view violation, std::string_view recommendation) {
        violations.emplace_back(Value(violation));
        recommendations.emplace_back(Value(recommendation));
        ++failed;
    }
};

void run_rules(const ValueMap& data, const std::vector<Rule>& rules, Findings& f) {
    for (const Rule& r : rules)
        if (!has_any(data, r.any_of)) f.add(r.violation, r.recommendation);
}

// No trigger list guards these checks. The pattern covers nested values, while the key checks see
// the top level alone. Three places can add a finding, so failed is at most 3: {"pan": "4111 1111
// 1111 1111", "cvv": "123"} fails all of them.
void run_pci(const ValueMap& data, Findings& f) {
    std::string text;
    append_map(text, data);
    if (card_pattern().search(text))
        f.add("PCI DSS 3.4: PAN data found in plain text", "Encrypt PAN data using AES-256 or stronger");
    if (has_any(data, {"cvv", "cvc", "security_code"}))
        f.add("PCI DSS 3.2: Sensitive authentication data (CVV/CVC) must not be stored",
              "Remove CVV/CVC data after authorization");
    if (has_any(data, {"card_number", "pan"}) && !has_any(data, {"encrypted", "encryption"}))
        f.add("PCI DSS 3.4: No encryption indicator for stored cardholder data",
              "Add encryption metadata to cardholder data records");
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    const Value* data_value = in.find("data");
    // A value of the wrong kind is reported in the same way as an absent one.
    if (data_value == nullptr || !data_value->is_object()) return base::unexpected(NodeError::missing_input("data"));
    const Value* regulations = in.find("regulations");
    if (regulations == nullptr || !regulations->is_array())
        return base::unexpected(NodeError::missing_input("regulations"));
    const ValueMap& data = data_value->as_object();
    constexpr std::string_view kExpected = "gdpr, pci_dss, hipaa, or sox";
    Findings all;
    int total = 0;
    int passed = 0;
    for (const Value& r : regulations->as_array()) {
        if (!r.is_string()) return base::unexpected(not_one_of("regulations", kExpected, ""));
        const std::string_view name = r.as_string();
        // Starts empty for each name, so that failed covers this regulation alone. A name listed
        // twice is checked and counted twice.
        Findings f;
        if (name == "gdpr") {
            if (has_any(data, kGdprTriggers)) run_rules(data, kGdpr, f);
        } else if (name == "pci_dss") {
            run_pci(data, f);
        } else if (name == "hipaa") {
            if (has_any(data, kHipaaTriggers)) run_rules(data, kHipaa, f);
        } else if (name == "sox") {
            if (has_any(data, kSoxTriggers)) run_rules(data, kSox, f);
        } else {
            // One unknown name ends the run with an error, and the findings gathered so far are
            // dropped.
            return base::unexpected(not_one_of("regulations", kExpected, name));
        }
        // Every regulation counts as three rules.
        total += 3;
        // With gdpr failing two rules and pci_dss none, total is 6, passed is 1 + 3 = 4 and the
        // score is about 0.67.
        passed += 3 - f.failed;
        for (auto& v : f.violations) all.violations.push_back(std::move(v));
        for (auto& v : f.recommendations) all.recommendations.push_back(std::move(v));
    }
    // An empty list of regulations would divide by zero here; it scores 1.0 and, having no
    // violations, comes out as compliant.
    const double score = total == 0 ? 1.0 : static_cast<double>(passed) / static_cast<double>(total);
    ValueMap out;
    // Must come before the next line, which moves the violations away; afterwards the test for
    // emptiness would say nothing about the findings.
    out.insert_or_assign(std::string_view("compliant"), Value(all.violations.empty()));
    out.insert_or_assign(std::string_view("violations"), Value(std::move(all.violations)));
    out.insert_or_assign(std::string_view("recommendations"), Value(std::move(all.recommendations)));
    out.insert_or_assign(std::string_view("compliance_score"), Value(score));
    return out;
}

}  // namespace

SecurityNodeType compliance_check_node_type() {
    // The port names must match the strings that run looks up and inserts; the compiler does not
    // tie them together.
    return {
        "ComplianceCheckNode",
        "Data compliance checking for GDPR, PCI DSS, HIPAA, SOX",
        {"security", "compliance", "gdpr", "pci", "hipaa"},
        {port("data", ParamType::of(ParamKind::Object), true, {}, "Data object to check for compliance"),
         port("regulations", ParamType::array_of(ParamKind::String), true, {}, "Regulation names: gdpr, pci_dss, hipaa, sox"),
         port("check_type", ParamType::of(ParamKind::String), false, {}, "data_handling, retention, or access_control")},
        {port("compliant", ParamType::of(ParamKind::Bool)), port("violations", ParamType::array_of(ParamKind::String)),
         port("recommendations", ParamType::array_of(ParamKind::String)),
         port("compliance_score", ParamType::of(ParamKind::Float))},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
