// DataRetentionPolicyNode: decides which of the given records have outlived
// their retention period; lists them, names the ids to delete, or reports
// per category. It deletes nothing and keeps no state.
#include <cmath>
#include <limits>
#include <map>

#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/enterprise/enterprise_helpers.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"

namespace vantiro::nodes::enterprise {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

std::vector<core::ParamDef> inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: evaluate, enforce, or report"),
        port("records", ParamType::array_of(ParamKind::Object), true, {}, "Records with created_at timestamp"),
        port("policy", ParamType::of(ParamKind::Object), false, {}, "Policy with retention_days, categories, exemptions"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("result", ParamType::of(ParamKind::Object), false, {}, "Operation result details"),
        port("expired_count", ParamType::of(ParamKind::Integer), false, {}, "Number of expired records"),
        port("retained_count", ParamType::of(ParamKind::Integer), false, {}, "Number of retained records"),
        port("report", ParamType::of(ParamKind::Object), false, {}, "Per-category retention breakdown"),
    };
}

// The largest and smallest 64-bit values serve as the results of arithmetic that runs out of
// range, so an extreme timestamp gives an extreme age instead of wrapping round to the other sign.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Returns a - b, held at the nearest limit when the true difference does not fit. Subtracting a
// negative b can only overflow upwards and a positive b only downwards, so the sign of b picks the
// limit: 1 minus kMin would be 2^63 + 1 and becomes kMax.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
    return out;
}

// Drops the fraction towards zero, so 12.9 gives 12 and -12.9 gives -12. NaN becomes 0, the epoch.
// The bounds are plus and minus 2^63 and are tested before the cast, because converting a double
// outside the integer's range is undefined behaviour in C++.
std::int64_t truncate_float(double f) {
    if (std::isnan(f)) return 0;
    if (f >= 9.2233720368547758e18) return kMax;
    if (f <= -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(f);
}

// Exemption is tested first and wins over age and period. The age in seconds must be strictly
// greater than the period: with 365 days the period is 31536000, so a record of exactly that age
// is retained and one of 31536001 is expired.
bool expired(const ValueMap& record, const ValueMap& policy, std::int64_t now) {
    if (is_exempt(record, policy)) return false;
    const Value* created = record.find("created_at");
    // A missing created_at, or one that is neither Integer nor Float, leaves the age at now, as if
    // the record dated from the epoch. A created_at in the future gives a negative age, which no
    // period of zero or more days lets expire.
    std::int64_t age = now;
    if (created && created->is_int()) age = saturating_sub(now, created->as_int());
    else if (created && created->is_float()) age = saturating_sub(now, truncate_float(created->as_float()));
    std::int64_t period = 0;
    // A period too long to count in seconds never runs out.
    if (__builtin_mul_overflow(retention_days_for(record, policy), std::int64_t{86400}, &period)) {
        // The product overflowed, so only the sign of the day count matters. A huge positive count
        // retains the record; a hugely negative one lies below any age and expires it.
        return retention_days_for(record, policy) < 0;
    }
    return period < age;
}

// Builds the four output ports for all three operations. Only the report operation passes a
// report; the others send an empty object on that port.
ValueMap outputs_of(ValueMap result, std::int64_t expired_count, std::int64_t retained_count, ValueMap report = {}) {
    ValueMap out;
    out.insert_or_assign("result", Value(std::move(result)));
    out.insert_or_assign("expired_count", Value(expired_count));
    out.insert_or_assign("retained_count", Value(retained_count));
    out.insert_or_assign("report", Value(std::move(report)));
    return out;
}

// Checks the inputs, judges each record in one pass, then shapes the answer for the chosen
// operation. Both required inputs and the operation name are checked before the loop, so a bad
// request fails whatever the records hold.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    const Value* op_value = in.find("operation");
    if (op_value == nullptr || !op_value->is_string()) return base::unexpected(NodeError::missing_input("operation"));
    const Value* records = in.find("records");
    if (records == nullptr || !records->is_array()) return base::unexpected(NodeError::missing_input("records"));
    const std::string op(op_value->as_string());
    if (op != "evaluate" && op != "enforce" && op != "report") {
        return base::unexpected(NodeError::invalid_input("operation", "evaluate, enforce, or report", op));
    }
    const Value* policy_value = in.find("policy");
    // A missing policy, or one that is not an object, acts as an empty one: no exemptions and the
    // default period for every record.
    const ValueMap policy = policy_value && policy_value->is_object() ? policy_value->as_object() : ValueMap{};
    // The clock is read once so that all records are measured against the same moment. It is
    // capped at kMax while still unsigned, since a larger value would turn negative in the cast.
    const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(unix_now_secs(), kMax));

    ValueArray expired_ids;
    ValueArray retained_ids;
    std::int64_t expired_n = 0;
    std::int64_t retained_n = 0;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> categories;  // expired, retained
    for (const Value& element : records->as_array()) {
        // Elements that are not objects are passed over and appear in no list or count.
        if (!element.is_object()) continue;
        const ValueMap& record = element.as_object();
        const bool gone = expired(record, policy, now);
        const Value* id = record.find("id");
        const bool has_id = id && id->is_string();
        // Evaluate lists both groups and keeps a record without a String id under the name
        // "unknown", so its counts cover each object record.
        if (op == "evaluate") {
            (gone ? expired_ids : retained_ids).emplace_back(has_id ? std::string(id->as_string()) : "unknown");
        } else if (op == "enforce") {
            // Enforce only counts what is retained. An expired record needs a String id to enter
            // the list, because the id is all the caller receives to delete by.
            if (!gone) ++retained_n;
            else if (has_id) expired_ids.emplace_back(id->as_string());
        } else {
            // A missing or non-String category shares one bucket with records whose category is
            // literally "uncategorized". The map starts a new pair at zero.
            const Value* category = record.find("category");
            auto& counts = categories[category && category->is_string() ? std::string(category->as_string())
                                                                         : std::string("uncategorized")];
            (gone ? counts.first : counts.second) += 1;
            (gone ? expired_n : retained_n) += 1;
        }
    }
    ValueMap result;
    if (op == "evaluate") {
        // The sizes are taken before the arrays are moved into the result; afterwards they could
        // no longer be relied on.
        const auto e = static_cast<std::int64_t>(expired_ids.size());
        const auto r = static_cast<std::int64_t>(retained_ids.size());
        result.insert_or_assign("expired_ids", Value(std::move(expired_ids)));
        result.insert_or_assign("retained_ids", Value(std::move(retained_ids)));
        return outputs_of(std::move(result), e, r);
    }
    if (op == "enforce") {
        // The expired count is the length of ids_to_delete, so the two outputs agree.
        const auto e = static_cast<std::int64_t>(expired_ids.size());
        result.insert_or_assign("action", Value("enforce"));
        result.insert_or_assign("ids_to_delete", Value(std::move(expired_ids)));
        result.insert_or_assign("timestamp", Value(now));
        return outputs_of(std::move(result), e, retained_n);
    }
    result.insert_or_assign("action", Value("report"));
    ValueMap by_category;
    for (const auto& [name, counts] : categories) {
        ValueMap c;
        c.insert_or_assign("expired", Value(counts.first));
        c.insert_or_assign("retained", Value(counts.second));
        by_category.insert_or_assign(name, Value(std::move(c)));
    }
    const std::int64_t total = expired_n + retained_n;
    ValueMap report;
    report.insert_or_assign("categories", Value(std::move(by_category)));
    report.insert_or_assign("total_records", Value(total));
    report.insert_or_assign("total_expired", Value(expired_n));
    report.insert_or_assign("total_retained", Value(retained_n));
    // The rate is the share of records still within their period: three retained out of four give
    // 0.75. With no records it is 1.0, which also avoids dividing zero by zero.
    report.insert_or_assign("compliance_rate",
                            Value(total == 0 ? 1.0 : static_cast<double>(retained_n) / static_cast<double>(total)));
    return outputs_of(std::move(result), expired_n, retained_n, std::move(report));
}

class DataRetentionNode final : public core::nodes::PortedNode {
public:
    DataRetentionNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return "DataRetentionPolicyNode"; }
    // The work finishes without suspending. The input map is a by-value parameter held in the
    // coroutine frame, so the reference given to run stays valid.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }
};

class DataRetentionFactory final : public core::nodes::MetadataFactory {
public:
    // The metadata and the node take their ports from the same two functions, so a port added
    // there reaches both.
    DataRetentionFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "DataRetentionPolicyNode", "Evaluate, enforce, and report on data retention policies for compliance",
              "enterprise", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"enterprise", "retention", "compliance", "data"})) {}
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<DataRetentionNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_data_retention_factory() { return std::make_unique<DataRetentionFactory>(); }

void register_data_retention(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_data_retention_factory());
}

}  // namespace vantiro::nodes::enterprise
