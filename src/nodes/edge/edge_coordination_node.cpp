// EdgeCoordinationNode: named clusters of members in one process-wide store,
// with membership, leader election (the smallest member id in byte order)
// and a quorum check against the node's configured fraction.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"
#include "nodes/edge/sharded_store.hpp"

namespace vantiro::nodes {
namespace edge {

// The number of members of `n` needed for quorum at fraction `f`: the
// ceiling of n * f, saturated into 0 ..= u64 max (NaN and negatives give 0).
std::uint64_t quorum_needed(std::uint64_t n, double f) noexcept {
    // Rounding up means a fractional product needs one more member: 5 members at 0.5 give 2.5, so
    // 3, while 4 at 0.5 give exactly 2.
    const double x = std::ceil(static_cast<double>(n) * f);
    // NaN needs its own test because every ordered comparison with it is false; it would otherwise
    // reach the integer cast, which is undefined for NaN.
    if (std::isnan(x) || x <= 0.0) return 0;
    // The constant is 2^64, which a double holds exactly. Values from there up, infinity included,
    // do not fit the cast below and must be caught first.
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace edge

namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "EdgeCoordinationNode";
constexpr std::string_view kOperations =
    "create_cluster, join, leave, elect_leader, get_leader, get_members, check_quorum";
// The most members one cluster holds.
constexpr std::size_t kMaxMembers = 10'000;

// One cluster as the store keeps it. Members stay in the order they were given or joined, not
// sorted. The leader is set by elect_leader alone and reset when that member leaves; a later join
// does not change it, even if the new id is smaller.
struct ClusterRecord {
    std::string id;
    std::vector<std::string> members;
    std::optional<std::string> leader;
    std::uint64_t elected_at = 0;
    std::uint64_t created_at = 0;
};

// A function-local static is built on first use and its initialisation is thread-safe. All nodes
// of this type reach the same store through it, so clusters outlive a single execution.
edge::ShardedStore<ClusterRecord>& clusters() {
    static edge::ShardedStore<ClusterRecord> store;
    return store;
}

std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {}, "Operation to perform"),
            port("cluster_id", ParamType::of(ParamKind::String), false, {}, "Cluster identifier"),
            port("member_id", ParamType::of(ParamKind::String), false, {}, "Member identifier"),
            port("members", ParamType::array_of(ParamKind::String), false, {}, "Initial members for create_cluster")};
}
std::vector<core::ParamDef> outputs() {
    return {port("cluster_id", ParamType::of(ParamKind::String), false, {}, "Cluster identifier"),
            port("leader", ParamType::of(ParamKind::String), false, {}, "Current leader"),
            port("members", ParamType::array_of(ParamKind::String), false, {}, "Cluster members"),
            port("has_quorum", ParamType::of(ParamKind::Bool), false, {}, "Whether cluster has quorum"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Operation success"),
            port("message", ParamType::of(ParamKind::String), false, {}, "Result message")};
}
// This list is shorter than the ports in inputs() and outputs(): the members input, for one,
// appears only there. A change to a port may have to be made in both places.
core::NodeMetadata type_metadata() {
    const auto text = ParamType::of(ParamKind::String);
    const auto flag = ParamType::of(ParamKind::Bool);
    return core::nodes::make_metadata(
        kTypeName, "Leader election, cluster membership, and quorum consensus", "edge",
        {port("operation", text, true), port("cluster_id", text), port("member_id", text)},
        {port("leader", text), port("has_quorum", flag), port("success", flag)},
        {"coordination", "leader-election", "edge"});
}

using edge::put;

Value members_value(const std::vector<std::string>& members) {
    ValueArray a;
    a.reserve(members.size());
    for (const auto& m : members) a.emplace_back(m);
    return Value(std::move(a));
}

ValueMap with_id(const std::string& id) {
    ValueMap out;
    put(out, "cluster_id", Value(id));
    return out;
}

NodeError too_many_members() {
    return NodeError::resource_limit("edge cluster members", fmt::format("{} members per cluster", kMaxMembers));
}

// Builds the record completely and checks its limits before touching the store, so a refused
// request leaves an existing cluster of the same id as it was.
NodeOutcome<ValueMap> create_cluster(const std::string& id, const ValueMap& in) {
    ClusterRecord record;
    record.id = id;
    // A missing or non-array "members" gives an empty cluster, and elements that are not strings
    // are skipped without an error. Repeated ids are kept and each counts: ["a", "a"] is two
    // members.
    if (const Value* m = in.find("members"); m != nullptr && m->is_array()) {
        for (const Value& e : m->as_array()) {
            if (e.is_string()) record.members.emplace_back(e.as_string());
        }
    }
    if (record.members.size() > kMaxMembers) return base::unexpected(too_many_members());
    if (auto too_long = edge::check_text_size("edge cluster id", id)) return base::unexpected(std::move(*too_long));
    // Adds up the lengths of the member ids alone; the cluster id has its own limit above. A total
    // equal to the limit is still accepted.
    std::size_t bytes = 0;
    for (const auto& m : record.members) bytes += m.size();
    if (bytes > edge::kMaxRecordBytes) return base::unexpected(edge::record_too_large("edge cluster members"));
    record.created_at = edge::unix_seconds();
    // The output list has to be copied here because the put callback below moves the record, and
    // its members with it, into the store.
    Value members = members_value(record.members);
    auto& store = clusters();
    // The callback ignores the current record, so creating an id that already exists replaces the
    // whole cluster: old members go, and so does an elected leader. A false result is reported as
    // a full store.
    if (!store.put(id, [&](const ClusterRecord*) { return std::move(record); })) {
        return base::unexpected(edge::store_full("edge cluster store", store.capacity()));
    }
    ValueMap out = with_id(id);
    put(out, "members", std::move(members));
    put(out, "success", Value(true));
    put(out, "message", Value("Cluster created successfully"));
    return out;
}

class EdgeCoordinationNode final : public core::nodes::PortedNode {
public:
    explicit EdgeCoordinationNode(double fraction) : PortedNode(inputs(), outputs()), fraction_(fraction) {}
    std::string_view type_name() const override { return kTypeName; }
    // The input map is taken by value so that it lives in the coroutine frame. run has no
    // suspension point, so no shard lock is held across a co_await.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    // f(ClusterRecord&) under the cluster's shard lock (exclusive or
    // shared); "not found" when absent.
    template <bool Exclusive, class F>
    static NodeOutcome<ValueMap> with_cluster(const std::string& id, F f) {
        // Stays empty only when the callback receives a null record. An error returned by f also
        // fills it, which keeps "not found" apart from a failure inside f. Because f works on the
        // stored record itself, it must copy what it returns and keep no reference to it.
        std::optional<NodeOutcome<ValueMap>> out;
        // The branch also guards access at compile time: read passes a const record, so an f that
        // takes a mutable ClusterRecord& does not compile with Exclusive false. Operations that
        // change a record need with_cluster<true>.
        if constexpr (Exclusive) {
            clusters().modify(id, [&](ClusterRecord* r) {
                if (r != nullptr) out.emplace(f(*r));
            });
        } else {
            clusters().read(id, [&](const ClusterRecord* r) {
                if (r != nullptr) out.emplace(f(*r));
            });
        }
        if (!out) return base::unexpected(NodeError::execution_failed(fmt::format("cluster '{}' not found", id)));
        return std::move(*out);
    }

    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto op = get_required_string(in, "operation");
        if (!op) return base::unexpected(std::move(op.error()));
        const std::string& o = *op;
        static constexpr std::array<std::string_view, 7> kNames = {
            "create_cluster", "join", "leave", "elect_leader", "get_leader", "get_members", "check_quorum"};
        // Checked before cluster_id, so an unknown operation is reported as such even when the id
        // is missing too. The final return of this method relies on it: check_quorum has no test
        // of its own, and a name added to kNames without a branch would run as a quorum check.
        // kOperations repeats the names for the error text and must be kept in step.
        if (std::find(kNames.begin(), kNames.end(), o) == kNames.end()) {
            return base::unexpected(edge::unknown_operation(kOperations, o));
        }
        auto id = get_required_string(in, "cluster_id");
        if (!id) return base::unexpected(std::move(id.error()));
        if (o == "create_cluster") return create_cluster(*id, in);
        if (o == "join" || o == "leave") {
            auto member = get_required_string(in, "member_id");
            if (!member) return base::unexpected(std::move(member.error()));
            const bool join = o == "join";
            // The membership test, the limits and the change run in one callback under the
            // exclusive lock, so two concurrent joins cannot both pass the limit and exceed it.
            return with_cluster<true>(*id, [&](ClusterRecord& r) -> NodeOutcome<ValueMap> {
                if (join) {
                    // Joining twice is not an error: a known member skips the limits and the
                    // insertion, and the reply reports success with the count unchanged.
                    if (std::find(r.members.begin(), r.members.end(), *member) == r.members.end()) {
                        if (r.members.size() >= kMaxMembers) return base::unexpected(too_many_members());
                        // Starts from the new id's length so that the limit covers the cluster as
                        // it would be after the join. The sum walks all members each time, and
                        // both refusals come before push_back, leaving the record untouched.
                        std::size_t bytes = member->size();
                        for (const auto& m : r.members) bytes += m.size();
                        if (bytes > edge::kMaxRecordBytes) {
                            return base::unexpected(edge::record_too_large("edge cluster members"));
                        }
                        r.members.push_back(*member);
                    }
                } else {
                    // Removes every copy of the id, including repeats accepted by create_cluster.
                    // An id that is not a member changes nothing and still reports success.
                    std::erase(r.members, *member);
                    // False when no leader is set, since an empty optional never equals a string.
                    // After a reset no successor is chosen; get_leader gives null until
                    // elect_leader runs again.
                    if (r.leader == *member) r.leader.reset();
                }
                ValueMap out = with_id(*id);
                put(out, "member_id", Value(*member));
                put(out, "member_count", Value(static_cast<std::int64_t>(r.members.size())));
                put(out, "success", Value(true));
                put(out, "message", Value(join ? "Member joined cluster" : "Member left cluster"));
                return out;
            });
        }
        if (o == "elect_leader") {
            return with_cluster<true>(*id, [&](ClusterRecord& r) -> NodeOutcome<ValueMap> {
                ValueMap out = with_id(*id);
                // An empty cluster is answered with success false instead of a node error. The
                // test also protects the next step, as min_element on an empty range gives an end
                // iterator that must not be dereferenced.
                if (r.members.empty()) {
                    put(out, "success", Value(false));
                    put(out, "message", Value("Cannot elect leader: no members in cluster"));
                    return out;
                }
                // Strings compare byte by byte, not as numbers: "node-10" comes before "node-2"
                // because '1' is less than '2'. The result depends only on the current members, so
                // repeating an election without a membership change gives the same leader.
                r.leader = *std::min_element(r.members.begin(), r.members.end());
                r.elected_at = edge::unix_seconds();
                put(out, "leader", Value(*r.leader));
                put(out, "success", Value(true));
                put(out, "message", Value("Leader elected successfully"));
                return out;
            });
        }
        if (o == "get_leader") {
            return with_cluster<false>(*id, [&](const ClusterRecord& r) -> NodeOutcome<ValueMap> {
                ValueMap out = with_id(*id);
                // A cluster without a leader is a valid state: the reply holds a null leader and
                // success true.
                put(out, "leader", r.leader ? Value(*r.leader) : Value());
                put(out, "success", Value(true));
                put(out, "message", Value("Leader retrieved"));
                return out;
            });
        }
        if (o == "get_members") {
            return with_cluster<false>(*id, [&](const ClusterRecord& r) -> NodeOutcome<ValueMap> {
                ValueMap out = with_id(*id);
                put(out, "members", members_value(r.members));
                put(out, "success", Value(true));
                put(out, "message", Value("Members retrieved"));
                return out;
            });
        }
        return with_cluster<false>(*id, [&](const ClusterRecord& r) -> NodeOutcome<ValueMap> {
            const std::uint64_t n = r.members.size();
            const std::uint64_t needed = edge::quorum_needed(n, fraction_);
            // The test for zero is needed because no members need a quorum of 0, and 0 >= 0 would
            // hold. With 4 members, a fraction of 0.5 needs 2 and passes; 1.5 needs 6 and does
            // not.
            const bool has = n != 0 && n >= needed;
            ValueMap out = with_id(*id);
            put(out, "has_quorum", Value(has));
            // The member limit keeps n at 10,000 or less, so this cast cannot overflow; the needed
            // count has no such bound and is clamped below.
            put(out, "total_members", Value(static_cast<std::int64_t>(n)));
            // Beyond the signed range (a fraction far above 1) the count shows as the largest Integer.
            put(out, "quorum_needed",
                Value(static_cast<std::int64_t>(std::min<std::uint64_t>(
                    needed, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))));
            put(out, "success", Value(true));
            put(out, "message", Value(has ? "Cluster has quorum" : "Cluster does NOT have quorum"));
            return out;
        });
    }

    // The only state a node instance holds. It belongs to the node, not to the cluster, so two
    // nodes may judge the same cluster by different fractions.
    double fraction_;
};

class EdgeCoordinationFactory final : public core::nodes::MetadataFactory {
public:
    EdgeCoordinationFactory() : MetadataFactory(type_metadata()) {}
    core::CreateResult create(ValueMap config) const override {
        // Without a usable "quorum_fraction" the node gets 0.5. No range is enforced here, because
        // quorum_needed accepts any double.
        return core::NodePtr(std::make_unique<EdgeCoordinationNode>(edge::float_or(config, "quorum_fraction", 0.5)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_edge_coordination_factory() {
    return std::make_unique<EdgeCoordinationFactory>();
}

}  // namespace vantiro::nodes
