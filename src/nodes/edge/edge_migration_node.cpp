// EdgeMigrationNode: the bookkeeping of workload migrations in one
// process-wide store; each strategy has its own path of states.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/common/status_names.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"
#include "nodes/edge/sharded_store.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Plans workload migrations and walks their records through fixed state sequences; the operations
// change records and touch no workload. Calls enter through execute and run. plan creates a record
// under a fresh id, and the caller must hand that id back to start, advance, rollback, complete or
// status. The changing operations go through with_migration, so a state check and the change after
// it happen inside one modify call. All node instances share one store. A refused state change is
// an ordinary result with success false, while bad input, an unknown id or a full store is an
// error.
constexpr std::string_view kTypeName = "EdgeMigrationNode";
constexpr std::string_view kOperations = "plan, start, advance, rollback, complete, status, list";
// A history keeps its latest entries up to this many; older ones are dropped.
constexpr std::size_t kMaxHistory = 1000;

// Selects the state sequence in path_of. A new value needs a case there and in strategy_text,
// since both fall back to live after their switch, and a name in the parsing chain of plan.
enum class Strategy : std::uint8_t { Live, Cold, BlueGreen, Canary };

std::string_view strategy_text(Strategy s) {
    switch (s) {
    case Strategy::Live: return "live";
    case Strategy::Cold: return "cold";
    case Strategy::BlueGreen: return "blue_green";
    case Strategy::Canary: return "canary";
    }
    return "live";
}

// The arrays are static, so the returned span still points at valid storage after the call. The
// order of states is what tells the strategies apart: cold enters SourceStopped before
// Transferring, blue_green validates before Switching, and canary switches first and validates
// afterwards. Each path begins at Planned, ends at Completed and repeats no state; next_state
// depends on that.
std::span<const MigrationState> path_of(Strategy s) {
    using M = MigrationState;
    static constexpr std::array live = {M::Planned, M::InProgress, M::Transferring, M::Validating, M::Switching,
                                        M::Completed};
    static constexpr std::array cold = {M::Planned, M::InProgress, M::SourceStopped, M::Transferring, M::Validating,
                                        M::Completed};
    static constexpr std::array blue_green = {M::Planned, M::InProgress, M::Validating, M::Switching, M::Completed};
    static constexpr std::array canary = {M::Planned, M::InProgress, M::Switching, M::Validating, M::Completed};
    switch (s) {
    case Strategy::Live: return live;
    case Strategy::Cold: return cold;
    case Strategy::BlueGreen: return blue_green;
    case Strategy::Canary: return canary;
    }
    return live;
}

// Finds the current state in the strategy's path and returns the entry after it. The strategy
// matters: from Validating, blue_green goes to Switching but canary goes to Completed. Completed
// is last in each path and RolledBack is in none, so neither has a successor.
std::optional<MigrationState> next_state(Strategy s, MigrationState current) {
    const auto path = path_of(s);
    // Stopping one short keeps path[i + 1] in range. For the five blue_green entries i runs from 0
    // to 3, so Completed at index 4 is not matched and the function returns nothing for it.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (path[i] == current) return path[i + 1];
    }
    return std::nullopt;
}

// A new record is in Planned by default, so plan adds that first history entry by hand. From then
// on state and history change together through enter.
struct MigrationRecord {
    std::string id;
    std::string source;
    std::string target;
    Strategy strategy = Strategy::Live;
    MigrationState state = MigrationState::Planned;
    std::uint8_t canary_percent = 10;
    std::vector<std::string> history;
    std::uint64_t created_at = 0;
    // Set only by start, so a migration rolled back straight from Planned has no value here.
    std::optional<std::uint64_t> started_at;
    // Stamped by complete, by the last advance and by rollback alike. It marks the end of a
    // migration, not its success; state tells which end it was.
    std::optional<std::uint64_t> completed_at;

    // The one place that changes state after planning. Assigning state directly would leave the
    // move out of the history that status reports.
    void enter(MigrationState s) {
        state = s;
        // Makes room before appending, so the size stays within the limit: with 1000 entries the
        // oldest goes, 999 remain and the new one brings it back to 1000.
        if (history.size() >= kMaxHistory) history.erase(history.begin());
        history.emplace_back(status_text(s));
    }
};

// The function-level static is built on the first call, and the language makes that initialisation
// thread-safe. Since it belongs to the process and not to a node, a migration planned through one
// node can be advanced through another.
edge::ShardedStore<MigrationRecord>& migrations() {
    static edge::ShardedStore<MigrationRecord> store;
    return store;
}

std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {},
                 "Operation: plan, start, advance, rollback, complete, status, list"),
            port("migration_id", ParamType::of(ParamKind::String), false, {}, "Migration identifier"),
            port("source", ParamType::of(ParamKind::String), false, {}, "Source node/service for plan"),
            port("target", ParamType::of(ParamKind::String), false, {}, "Target node/service for plan"),
            port("strategy", ParamType::of(ParamKind::String), false, {},
                 "Migration strategy: live, cold, blue_green, canary"),
            port("canary_percent", ParamType::of(ParamKind::Integer), false, {}, "Canary traffic percentage (0-100)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("migration_id", ParamType::of(ParamKind::String), false, {}, "Migration identifier"),
            port("state", ParamType::of(ParamKind::String), false, {}, "Current migration state"),
            port("strategy", ParamType::of(ParamKind::String), false, {}, "Migration strategy"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Operation success"),
            port("message", ParamType::of(ParamKind::String), false, {}, "Result message"),
            port("migrations", ParamType::array_of(ParamKind::Object), false, {}, "List of migrations")};
}
core::NodeMetadata type_metadata() {
    const auto text = ParamType::of(ParamKind::String);
    return core::nodes::make_metadata(
        kTypeName, "Workload migration strategies with state machine", "edge",
        {port("operation", text, true), port("migration_id", text), port("source", text), port("target", text),
         port("strategy", text)},
        {port("migration_id", text), port("state", text), port("success", ParamType::of(ParamKind::Bool))},
        {"migration", "edge"});
}

using edge::put;

// Common fields of the results about a single migration. The state is passed in, so callers that
// change a record must call enter first to report the new state.
ValueMap outcome(const std::string& id, MigrationState state, bool success, std::string message) {
    ValueMap out;
    put(out, "migration_id", Value(id));
    put(out, "state", Value(status_text(state)));
    put(out, "success", Value(success));
    put(out, "message", Value(std::move(message)));
    return out;
}

// Validates all input before building the record, so a rejected request leaves the store
// untouched. The id is generated here; a migration_id in the input is not read.
NodeOutcome<ValueMap> plan(const ValueMap& in) {
    auto source = get_required_string(in, "source");
    if (!source) return base::unexpected(std::move(source.error()));
    auto target = get_required_string(in, "target");
    if (!target) return base::unexpected(std::move(target.error()));
    for (const auto& [what, text] : {std::pair{"edge migration source", std::string_view(*source)},
                                     std::pair{"edge migration target", std::string_view(*target)}}) {
        if (auto too_long = edge::check_text_size(what, text)) return base::unexpected(std::move(*too_long));
    }
    // Live applies when no strategy text is given. A text that matches none of the four names is
    // an error instead of falling back to live.
    Strategy strategy = Strategy::Live;
    if (auto s = get_optional_string(in, "strategy")) {
        if (*s == "live") strategy = Strategy::Live;
        else if (*s == "cold") strategy = Strategy::Cold;
        else if (*s == "blue_green") strategy = Strategy::BlueGreen;
        else if (*s == "canary") strategy = Strategy::Canary;
        else return base::unexpected(NodeError::invalid_input("strategy", "live, cold, blue_green, canary", *s));
    }
    std::uint8_t percent = 10;
    // The clamp must come before the narrowing cast. A request of 300 becomes 100 and -5 becomes
    // 0, whereas casting 300 straight to eight bits would give 44.
    if (auto p = get_optional_integer(in, "canary_percent")) percent = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*p, 0, 100));

    MigrationRecord record;
    record.id = base::Uuid::v4().to_string();
    record.source = *source;
    record.target = *target;
    record.strategy = strategy;
    record.canary_percent = percent;
    record.history.emplace_back(status_text(MigrationState::Planned));
    record.created_at = edge::unix_seconds();
    // Copied because the record is moved into the store below, while the id is still needed as the
    // key and in the result.
    const std::string id = record.id;
    auto& store = migrations();
    if (!store.put(id, [&](const MigrationRecord*) { return std::move(record); })) {
        return base::unexpected(edge::store_full("edge migration store", store.capacity()));
    }
    ValueMap out = outcome(id, MigrationState::Planned, true, "Migration planned successfully");
    put(out, "strategy", Value(strategy_text(strategy)));
    put(out, "source", Value(*source));
    put(out, "target", Value(*target));
    return out;
}

// f(MigrationRecord&) under the record's exclusive lock; "not found" when absent.
template <class F>
NodeOutcome<ValueMap> with_migration(const std::string& id, F f) {
    // An empty optional from the callback means the id is absent and becomes the error below. A
    // refusal by f is still a filled result, so the two cases stay distinct for the caller.
    auto out = migrations().modify(id, [&](MigrationRecord* r) -> std::optional<ValueMap> {
        if (r == nullptr) return std::nullopt;
        return f(*r);
    });
    if (!out) return base::unexpected(NodeError::execution_failed(fmt::format("migration '{}' not found", id)));
    return std::move(*out);
}

// Works only from Planned, so a second start is refused and the first started_at is kept.
ValueMap start(MigrationRecord& r) {
    if (r.state != MigrationState::Planned) {
        return outcome(r.id, r.state, false, fmt::format("Cannot start migration in state '{}'", r.state));
    }
    r.enter(MigrationState::InProgress);
    r.started_at = edge::unix_seconds();
    return outcome(r.id, r.state, true, "Migration started");
}

// Moves one step along the strategy's path. From Planned the next step is InProgress, which this
// reaches too, but only start records started_at.
ValueMap advance(MigrationRecord& r) {
    const auto next = next_state(r.strategy, r.state);
    if (!next) return outcome(r.id, r.state, false, fmt::format("Cannot advance from state '{}'", r.state));
    // Saved before enter overwrites the state, because the result reports both sides of the move.
    const MigrationState previous = r.state;
    r.enter(*next);
    if (*next == MigrationState::Completed) r.completed_at = edge::unix_seconds();
    ValueMap out = outcome(r.id, r.state, true, fmt::format("Advanced to {}", r.state));
    put(out, "previous_state", Value(status_text(previous)));
    return out;
}

// Allowed from Planned and from the states in between, but not once Completed. As RolledBack lies
// on no path, advance refuses the migration afterwards.
ValueMap rollback(MigrationRecord& r) {
    if (r.state == MigrationState::Completed) {
        return outcome(r.id, r.state, false, "Cannot rollback a completed migration");
    }
    r.enter(MigrationState::RolledBack);
    r.completed_at = edge::unix_seconds();
    return outcome(r.id, r.state, true, "Migration rolled back to source");
}

// Goes straight to Completed without consulting the strategy's path, unlike advance, so the states
// skipped do not appear in the history.
ValueMap complete(MigrationRecord& r) {
    r.enter(MigrationState::Completed);
    r.completed_at = edge::unix_seconds();
    return outcome(r.id, r.state, true, "Migration completed");
}

NodeOutcome<ValueMap> status(const std::string& id) {
    // Copies the whole record inside the callback, so the result below is built from one
    // consistent snapshot and later changes to the stored record cannot mix into it.
    auto copy = migrations().read(id, [](const MigrationRecord* r) {
        return r ? std::optional<MigrationRecord>(*r) : std::nullopt;
    });
    if (!copy) return base::unexpected(NodeError::execution_failed(fmt::format("migration '{}' not found", id)));
    ValueMap out = outcome(copy->id, copy->state, true, fmt::format("Migration is in state '{}'", copy->state));
    put(out, "strategy", Value(strategy_text(copy->strategy)));
    put(out, "source", Value(copy->source));
    put(out, "target", Value(copy->target));
    ValueArray history;
    for (const auto& h : copy->history) history.emplace_back(h);
    put(out, "history", Value(std::move(history)));
    put(out, "canary_percent", Value(static_cast<std::int64_t>(copy->canary_percent)));
    return out;
}

ValueMap list() {
    ValueArray items;
    // Puts a short form of each record in the list; history and canary_percent are left to status.
    migrations().for_each([&](std::string_view, const MigrationRecord& r) {
        ValueMap m;
        put(m, "id", Value(r.id));
        put(m, "source", Value(r.source));
        put(m, "target", Value(r.target));
        put(m, "strategy", Value(strategy_text(r.strategy)));
        put(m, "state", Value(status_text(r.state)));
        items.emplace_back(std::move(m));
    });
    const auto count = static_cast<std::int64_t>(migrations().count());
    ValueMap out;
    put(out, "migrations", Value(std::move(items)));
    put(out, "count", Value(count));
    put(out, "success", Value(true));
    put(out, "message", Value("Listed all migrations"));
    return out;
}

// Handles plan and list first because they need no migration_id. The name check then comes before
// the id is read, so an unknown operation is reported as such even when the id is missing too.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    auto op = get_required_string(in, "operation");
    if (!op) return base::unexpected(std::move(op.error()));
    const std::string& o = *op;
    if (o == "plan") return plan(in);
    if (o == "list") return list();
    // This check is what lets the last line of the function assume complete. An operation added
    // here without its own branch below would complete the migration.
    if (o != "start" && o != "advance" && o != "rollback" && o != "complete" && o != "status") {
        return base::unexpected(edge::unknown_operation(kOperations, o));
    }
    auto id = get_required_string(in, "migration_id");
    if (!id) return base::unexpected(std::move(id.error()));
    if (o == "status") return status(*id);
    if (o == "start") return with_migration(*id, start);
    if (o == "advance") return with_migration(*id, advance);
    if (o == "rollback") return with_migration(*id, rollback);
    return with_migration(*id, complete);
}

class EdgeMigrationNode final : public core::nodes::PortedNode {
public:
    EdgeMigrationNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }
    // The input is taken by value, so it lives in the coroutine frame and the reference passed to
    // run stays valid even if the body runs after the call returned.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }
};

class EdgeMigrationFactory final : public core::nodes::MetadataFactory {
public:
    EdgeMigrationFactory() : MetadataFactory(type_metadata()) {}
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<EdgeMigrationNode>());
    }
};

}  // namespace

// The classes above have internal linkage, so this function is how other source files obtain the
// factory.
std::unique_ptr<core::NodeFactory> make_edge_migration_factory() { return std::make_unique<EdgeMigrationFactory>(); }

}  // namespace vantiro::nodes
