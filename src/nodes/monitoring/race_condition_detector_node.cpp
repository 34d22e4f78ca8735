// RaceConditionDetectorNode: every pair of accesses to one resource by two
// different threads, at least one of them writing, found in a recorded
// execution trace; the lock-aware analysis drops pairs whose two accesses
// were both made while their thread held some lock.
//
// The pairs are listed without examining the pairs that do not qualify: a
// trace of one thread, or of many readers, costs N log N, not N^2. The
// number of records is capped, since k accesses to one resource can give
// k(k-1)/2 of them.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "RaceConditionDetectorNode";
// A record as an output Object holds three texts and two integers; a
// hundred thousand of them stay in the tens of megabytes.
constexpr std::size_t kMaxRaceRecords = 100'000;

std::vector<core::ParamDef> inputs() {
    return {port("execution_trace", ParamType::array_of(ParamKind::Object), true, {},
                 "List of {thread_id, operation, resource, timestamp} events"),
            port("analysis_type", ParamType::of(ParamKind::String), false, {},
                 "Analysis method: happens_before (default), lock_based")};
}
std::vector<core::ParamDef> outputs() {
    return {port("races_detected", ParamType::of(ParamKind::Bool), false, {}, "Whether any race conditions were detected"),
            port("race_conditions", ParamType::array_of(ParamKind::Object), false, {}, "Detected race conditions"),
            port("confidence_score", ParamType::of(ParamKind::Float), false, {}, "Confidence score (0.0 to 1.0)")};
}

struct TraceEntry {
    std::string_view thread_id;
    std::string_view operation;
    std::string_view resource;
    std::int64_t timestamp = 0;
};

// One access within its resource's group.
struct Access {
    std::uint32_t entry = 0;   // index into the trace entries
    std::uint32_t thread = 0;  // interned thread id
    bool writes = false;
    bool is_protected = false;
};

bool is_write(std::string_view operation) { return operation == "write" || operation == "modify"; }

// The accesses of one group that may pair with a given earlier access, in
// group order, with for each position the next position whose thread
// differs: skipping the candidate's own thread is then one step.
struct Lane {
    std::vector<std::uint32_t> positions;  // group positions, ascending
    std::vector<std::uint32_t> next_other;

    template <class Keep>
    static Lane of(const std::vector<Access>& group, Keep keep) {
        Lane lane;
        for (std::uint32_t p = 0; p < group.size(); ++p) {
            if (keep(group[p])) lane.positions.push_back(p);
        }
        const std::size_t n = lane.positions.size();
        lane.next_other.assign(n, static_cast<std::uint32_t>(n));
        for (std::size_t q = n; q-- > 1;) {
            lane.next_other[q - 1] = group[lane.positions[q]].thread != group[lane.positions[q - 1]].thread
                                         ? static_cast<std::uint32_t>(q)
                                         : lane.next_other[q];
        }
        return lane;
    }
};

struct RaceRecord {
    std::string_view resource;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

// Appends the pairs of `group` in (i, j) order; false once the cap is passed.
bool pair_group(std::string_view resource, const std::vector<Access>& group, std::vector<RaceRecord>& records) {
    const auto any = [](const Access&) { return true; };
    const auto writes = [](const Access& a) { return a.writes; };
    const Lane lanes[4] = {Lane::of(group, any), Lane::of(group, writes),
                           Lane::of(group, [](const Access& a) { return !a.is_protected; }),
                           Lane::of(group, [](const Access& a) { return a.writes && !a.is_protected; })};
    for (std::uint32_t i = 0; i < group.size(); ++i) {
        const Access& a = group[i];
        // A writing access pairs with any later access, a reading one only
        // with later writes; a protected one only with unprotected ones.
        const Lane& lane = lanes[(a.writes ? 0 : 1) + (a.is_protected ? 2 : 0)];
        auto q = static_cast<std::uint32_t>(std::upper_bound(lane.positions.begin(), lane.positions.end(), i) -
                                            lane.positions.begin());
        while (q < lane.positions.size()) {
            const Access& b = group[lane.positions[q]];
            if (b.thread == a.thread) {
                q = lane.next_other[q];
                continue;
            }
            if (records.size() == kMaxRaceRecords) return false;
            records.push_back({resource, a.entry, b.entry});
            ++q;
        }
    }
    return true;
}

std::vector<TraceEntry> read_trace(const ValueArray& trace) {
    std::vector<TraceEntry> entries;
    entries.reserve(trace.size());
    for (const Value& element : trace) {
        if (!element.is_object()) continue;
        const ValueMap& m = element.as_object();
        const Value* thread = m.find("thread_id");
        const Value* operation = m.find("operation");
        const Value* resource = m.find("resource");
        const Value* timestamp = m.find("timestamp");
        if (!thread || !thread->is_string() || !operation || !operation->is_string() || !resource ||
            !resource->is_string() || !timestamp || !timestamp->is_int()) {
            continue;
        }
        entries.push_back({thread->as_string(), operation->as_string(), resource->as_string(), timestamp->as_int()});
    }
    return entries;
}

double confidence(std::size_t races, std::size_t entries) {
    if (entries == 0) return 0.0;
    const double n = static_cast<double>(entries);
    if (races > 0) return std::min(static_cast<double>(races) / n * 0.5 + 0.5, 1.0);
    return std::min(n / 100.0, 0.8);
}

NodeOutcome<ValueMap> detect(ValueMap in) {
    const Value* trace = in.find("execution_trace");
    if (trace == nullptr || !trace->is_array()) return base::unexpected(NodeError::missing_input("execution_trace"));
    const Value* analysis = in.find("analysis_type");
    const bool lock_based = analysis && analysis->is_string() && analysis->as_string() == "lock_based";
    const std::vector<TraceEntry> entries = read_trace(trace->as_array());

    std::unordered_map<std::string_view, std::uint32_t> threads;
    const auto thread_of = [&](std::string_view id) {
        return threads.try_emplace(id, static_cast<std::uint32_t>(threads.size())).first->second;
    };
    std::map<std::string_view, std::vector<Access>> groups;
    std::map<std::uint32_t, std::vector<std::string_view>> held;  // thread -> locks held, in order
    for (std::uint32_t e = 0; e < entries.size(); ++e) {
        const TraceEntry& entry = entries[e];
        const std::uint32_t thread = thread_of(entry.thread_id);
        bool is_protected = false;
        if (lock_based) {
            if (entry.operation == "lock") {
                held[thread].push_back(entry.resource);
                continue;
            }
            if (entry.operation == "unlock") {
                if (auto it = held.find(thread); it != held.end()) std::erase(it->second, entry.resource);
                continue;
            }
            const auto it = held.find(thread);
            is_protected = it != held.end() && !it->second.empty();
        }
        groups[entry.resource].push_back({e, thread, is_write(entry.operation), is_protected});
    }

    std::vector<RaceRecord> records;
    for (const auto& [resource, group] : groups) {
        if (!pair_group(resource, group, records)) {
            return base::unexpected(NodeError::resource_limit("race_conditions", fmt::format("{}", kMaxRaceRecords)));
        }
    }
    ValueArray races;
    races.reserve(records.size());
    for (const RaceRecord& r : records) {
        const TraceEntry& a = entries[r.first];
        const TraceEntry& b = entries[r.second];
        ValueMap record;
        record.insert_or_assign(std::string_view("resource"), Value(r.resource));
        record.insert_or_assign(std::string_view("thread1"), Value(a.thread_id));
        record.insert_or_assign(std::string_view("thread2"), Value(b.thread_id));
        record.insert_or_assign(std::string_view("timestamp1"), Value(a.timestamp));
        record.insert_or_assign(std::string_view("timestamp2"), Value(b.timestamp));
        races.emplace_back(std::move(record));
    }
    ValueMap out;
    out.insert_or_assign(std::string_view("races_detected"), Value(!records.empty()));
    out.insert_or_assign(std::string_view("confidence_score"), Value(confidence(records.size(), entries.size())));
    out.insert_or_assign(std::string_view("race_conditions"), Value(std::move(races)));
    return out;
}

// A run owns its inputs and reads nothing of the node.
core::NodeTask run(ValueMap in) { co_return detect(std::move(in)); }

class RaceConditionDetectorNode final : public core::nodes::PortedNode {
public:
    RaceConditionDetectorNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        return run(std::move(in));
    }
};

class RaceConditionDetectorFactory final : public core::nodes::MetadataFactory {
public:
    RaceConditionDetectorFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Detect concurrent access race conditions in execution traces", "monitoring",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"monitoring", "race-condition", "concurrency"})) {}

    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<RaceConditionDetectorNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_race_condition_detector_factory() {
    return std::make_unique<RaceConditionDetectorFactory>();
}

}  // namespace vantiro::nodes::monitoring
