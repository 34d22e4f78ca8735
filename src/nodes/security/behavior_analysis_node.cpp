// BehaviorAnalysisNode: one user session checked by five anomaly rules
// against an optional baseline, with a risk score and a session profile.
#include <cmath>
#include <set>

#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// An action counts as sensitive only when it equals one of these strings in full, case included,
// so "delete_user_now" does not match.
constexpr std::array<std::string_view, 8> kSensitive = {"drop_table",   "delete_user",    "modify_role",
                                                        "export_data",  "create_admin",   "reset_password",
                                                        "view_audit_log", "modify_permissions"};
// These are looked for as substrings, so "bulk_export_csv" counts. The sensitive action
// "export_data" also contains "export" and therefore raises both counters in run.
constexpr std::array<std::string_view, 4> kDataAccess = {"export", "download", "bulk_read", "list_all"};

// Shortest decimal form, integral values without a fraction: 20, 2.5.
std::string number_text(double v) { return fmt::format("{}", v); }

double number_or(const ValueMap& m, std::string_view key, double fallback, bool integers_too) {
    const Value* v = m.find(key);
    if (v == nullptr) return fallback;
    if (v->is_float()) return v->as_float();
    if (integers_too && v->is_int()) return static_cast<double>(v->as_int());
    return fallback;
}

// The UTC hour of a timestamp in seconds; out-of-range values saturate.
std::uint64_t hour_of(double seconds) {
    std::uint64_t s = 0;
    // NaN needs its own test because it compares false with everything and would reach the cast.
    // The bound is 2^64, and converting a double at or above it to a 64-bit unsigned integer is
    // undefined, so the range tests come first.
    if (std::isnan(seconds) || seconds <= 0) s = 0;
    else if (seconds >= 18446744073709551616.0) s = UINT64_MAX;
    else s = static_cast<std::uint64_t>(seconds);
    // The remainder drops whole days, then the division drops minutes and seconds: 90000 leaves
    // 3600, which is hour 1.
    return (s % 86400) / 3600;
}

// Only a missing or non-object session_data is an error. Absent or mistyped fields inside it are
// skipped or replaced by defaults, so an empty session scores 0 with no anomalies.
NodeOutcome<ValueMap> run(const ValueMap& in, const Value& setting) {
    const Value* session_value = in.find("session_data");
    if (session_value == nullptr || !session_value->is_object())
        return base::unexpected(NodeError::missing_input("session_data"));
    // A setting that is not a float, an integer included, gives 0.6.
    const double threshold = setting.is_float() ? setting.as_float() : 0.6;
    const ValueMap& session = session_value->as_object();
    const Value* user_value = session.find("user_id");
    const std::string user_id = user_value != nullptr && user_value->is_string() ? std::string(user_value->as_string()) : "unknown";
    // The views borrow text held by the input map, so they must not outlive it.
    std::vector<std::string_view> actions;
    if (const Value* a = session.find("actions"); a != nullptr && a->is_array())
        for (const Value& v : a->as_array())
            if (v.is_string()) actions.push_back(v.as_string());
    std::vector<double> timestamps;
    if (const Value* t = session.find("timestamps"); t != nullptr && t->is_array())
        for (const Value& v : t->as_array()) {
            if (v.is_int()) timestamps.push_back(static_cast<double>(v.as_int()));
            else if (v.is_float()) timestamps.push_back(v.as_float());
        }
    // The set collapses repeats, so one address listed three times counts once.
    std::set<std::string_view> ips;
    if (const Value* i = session.find("ip_addresses"); i != nullptr && i->is_array())
        for (const Value& v : i->as_array())
            if (v.is_string()) ips.insert(v.as_string());

    const Value* baseline_value = in.find("baseline");
    const bool has_baseline = baseline_value != nullptr && baseline_value->is_object();
    // A named object is needed here because baseline is a reference that may bind to it until the
    // function ends.
    const ValueMap empty;
    const ValueMap& baseline = has_baseline ? baseline_value->as_object() : empty;
    // These defaults also apply without a baseline, so the frequency and data volume rules run
    // either way.
    const double avg_actions = number_or(baseline, "avg_actions", 20.0, false);
    const double hour_start = number_or(baseline, "normal_hour_start", 8.0, true);
    const double hour_end = number_or(baseline, "normal_hour_end", 20.0, true);
    const double avg_data = number_or(baseline, "avg_data_access", 5.0, false);

    std::size_t sensitive = 0, data_access = 0;
    for (const std::string_view a : actions) {
        if (std::find(kSensitive.begin(), kSensitive.end(), a) != kSensitive.end()) ++sensitive;
        // An action adds at most one here, however many markers it contains.
        if (std::any_of(kDataAccess.begin(), kDataAccess.end(), [&](std::string_view m) { return a.find(m) != a.npos; }))
            ++data_access;
    }

    ValueArray anomalies;
    double sum = 0;
    // Message and weight are added together, so the score before clamping is the sum of the
    // weights behind the listed anomalies.
    auto fire = [&](std::string message, double weight) {
        anomalies.emplace_back(Value(message));
        sum += weight;
    };
    // The comparison is strict: with the default of 20, 40 actions pass and 41 fire.
    if (static_cast<double>(actions.size()) > 2 * avg_actions)
        fire(fmt::format("High action frequency: {} actions (baseline avg: {})", actions.size(), number_text(avg_actions)), 0.2);
    if (ips.size() >= 2) fire(fmt::format("Multiple IPs in session: {} unique IPs detected for user {}", ips.size(), user_id), 0.25);
    // Unlike the other rules, this one needs a supplied baseline, though the baseline may omit the
    // hours and take 8 to 20.
    if (has_baseline) {
        for (const double ts : timestamps) {
            const auto hour = static_cast<double>(hour_of(ts));
            // The start hour is normal and the end hour is not: with 8 and 20, hour 8 passes and
            // hour 20 fires.
            if (hour < hour_start || hour >= hour_end) {
                fire(fmt::format("Activity outside normal hours (hour {}, normal: {}-{})", hour_of(ts),
                                 number_text(hour_start), number_text(hour_end)),
                     0.15);
                // Stopping at the first hit keeps this rule to one message and one 0.15, whatever
                // the number of late timestamps.
                break;
            }
        }
    }
    if (sensitive > 0) {
        const Value* role_value = session.find("role");
        // A missing or non-string role is treated as "user", so sensitive actions without a stated
        // role fire the rule.
        const std::string role = role_value != nullptr && role_value->is_string() ? std::string(role_value->as_string()) : "user";
        if (role != "admin" && role != "superadmin")
            fire(fmt::format("Non-admin user ({}) performed {} admin action(s)", role, sensitive), 0.3);
    }
    if (static_cast<double>(data_access) > 2 * avg_data)
        fire(fmt::format("High data access volume: {} data operations (baseline avg: {})", data_access, number_text(avg_data)), 0.2);

    // All five weights together make 1.1, which is cut to 1.0.
    const double score = std::clamp(sum, 0.0, 1.0);
    ValueMap profile;
    profile.insert_or_assign(std::string_view("user_id"), Value(user_id));
    profile.insert_or_assign(std::string_view("total_actions"), Value(static_cast<std::int64_t>(actions.size())));
    profile.insert_or_assign(std::string_view("unique_ips"), Value(static_cast<std::int64_t>(ips.size())));
    profile.insert_or_assign(std::string_view("admin_actions"), Value(static_cast<std::int64_t>(sensitive)));
    profile.insert_or_assign(std::string_view("data_access_actions"), Value(static_cast<std::int64_t>(data_access)));
    // The count has to be read before anomalies is moved into the output below.
    profile.insert_or_assign(std::string_view("anomaly_count"), Value(static_cast<std::int64_t>(anomalies.size())));
    ValueMap out;
    out.insert_or_assign(std::string_view("risk_score"), Value(score));
    out.insert_or_assign(std::string_view("anomalies"), Value(std::move(anomalies)));
    out.insert_or_assign(std::string_view("behavior_profile"), Value(std::move(profile)));
    // A score equal to the threshold is not anomalous. At 0.6, high frequency plus several IPs
    // gives 0.45 and stays below, and a non-admin sensitive action lifts it to 0.75.
    out.insert_or_assign(std::string_view("is_anomalous"), Value(score > threshold));
    return out;
}

}  // namespace

// The port names here must match the literal keys that run reads and writes, so a rename has to be
// made in both places.
SecurityNodeType behavior_analysis_node_type() {
    return {
        "BehaviorAnalysisNode",
        "Analyze user session behavior for anomalies including frequency, IP, timing, and action patterns",
        {"security", "behavior", "anomaly", "analysis"},
        {port("session_data", ParamType::of(ParamKind::Object), true, {}, "Session with user_id, actions, timestamps, ip_addresses"),
         port("baseline", ParamType::of(ParamKind::Object), false, {}, "Normal behavior patterns for comparison")},
        {port("risk_score", ParamType::of(ParamKind::Float), false, {}, "Risk score from 0.0 to 1.0"),
         port("anomalies", ParamType::array_of(ParamKind::String), false, {}, "Array of anomaly descriptions"),
         port("behavior_profile", ParamType::of(ParamKind::Object), false, {}, "Summary statistics of session behavior"),
         port("is_anomalous", ParamType::of(ParamKind::Bool), false, {}, "Whether risk score exceeds anomaly threshold")},
        std::nullopt,
        "anomaly_threshold",
        run,
    };
}

}  // namespace vantiro::nodes::security
