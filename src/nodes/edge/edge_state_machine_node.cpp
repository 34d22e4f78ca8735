// EdgeStateMachineNode: named finite state machines in one process-wide
// store; define, transition along declared moves, read, reset and list.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"
#include "nodes/edge/sharded_store.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Keeps named state machines that callers define at run time and then drive by id. define checks a
// whole declaration and stores it as one record; transition, get_state and reset look that record
// up, so a machine must be defined first. Reads and changes happen inside callbacks given to the
// store, and node instances share that store across the process. An unknown id is an error,
// whereas a move the machine does not permit is an ordinary result with success false.
constexpr std::string_view kTypeName = "EdgeStateMachineNode";
constexpr std::string_view kOperations = "define, transition, get_state, reset, list";
// The most states and transitions one machine declares.
constexpr std::size_t kMaxDeclared = 10'000;
// A history keeps its latest entries up to this many; older ones are dropped.
constexpr std::size_t kMaxHistory = 1000;

struct StateTransition {
    std::string from;
    std::string to;
};

// After define, initial_state and current_state are both among states, and transition and reset
// keep it so. The history holds at least one entry and its last one equals current_state. An empty
// transitions list means moves between declared states are unrestricted.
struct StateMachineRecord {
    std::string machine_id;
    std::string current_state;
    std::string initial_state;
    std::vector<StateTransition> transitions;
    std::vector<std::string> states;
    std::vector<std::string> history;
};

// Built on first use and shared by the node instances of the process, so a machine defined through
// one node can be driven through another.
edge::ShardedStore<StateMachineRecord>& machines() {
    static edge::ShardedStore<StateMachineRecord> store;
    return store;
}

std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {},
                 "Operation: define, transition, get_state, reset, list"),
            port("machine_id", ParamType::of(ParamKind::String), false, {}, "State machine identifier"),
            port("states", ParamType::array_of(ParamKind::String), false, {}, "List of valid states for define"),
            port("transitions", ParamType::array_of(ParamKind::Object), false, {},
                 "Transitions as [{from, to}] for define"),
            port("initial_state", ParamType::of(ParamKind::String), false, {}, "Initial state for define"),
            port("target_state", ParamType::of(ParamKind::String), false, {}, "Target state for transition")};
}
std::vector<core::ParamDef> outputs() {
    return {port("machine_id", ParamType::of(ParamKind::String), false, {}, "Machine identifier"),
            port("current_state", ParamType::of(ParamKind::String), false, {}, "Current state"),
            port("previous_state", ParamType::of(ParamKind::String), false, {}, "Previous state (after transition)"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Whether the operation succeeded"),
            port("message", ParamType::of(ParamKind::String), false, {}, "Result message"),
            port("machines", ParamType::array_of(ParamKind::String), false, {}, "List of machine IDs")};
}
core::NodeMetadata type_metadata() {
    const auto text = ParamType::of(ParamKind::String);
    return core::nodes::make_metadata(
        kTypeName, "Finite state machines kept in a process-wide concurrent map", "edge",
        {port("operation", text, true), port("machine_id", text), port("target_state", text)},
        {port("current_state", text), port("success", ParamType::of(ParamKind::Bool)), port("message", text)},
        {"state-machine", "fsm", "edge"});
}

using edge::put;

NodeError too_large(std::string_view what) {
    return NodeError::resource_limit(fmt::format("edge state machine {}", what),
                                     fmt::format("{} per machine", kMaxDeclared));
}

// Builds and checks the record completely before touching the store, so a rejected definition
// leaves an existing machine with the same id as it was.
NodeOutcome<ValueMap> define(const std::string& id, const ValueMap& in) {
    const Value* states_value = in.find("states");
    if (states_value == nullptr) return base::unexpected(NodeError::missing_input("states"));
    if (!states_value->is_array()) {
        return base::unexpected(NodeError::invalid_input("states", "array of strings", value_debug_text(*states_value)));
    }
    StateMachineRecord record;
    record.machine_id = id;
    // Elements that are not strings are dropped, which is why emptiness is tested after this loop:
    // a list of two numbers is rejected just like an empty one.
    for (const Value& e : states_value->as_array()) {
        if (e.is_string()) record.states.emplace_back(e.as_string());
    }
    if (record.states.empty()) {
        return base::unexpected(NodeError::invalid_input("states", "non-empty array of states", "empty array"));
    }
    if (record.states.size() > kMaxDeclared) return base::unexpected(too_large("states"));
    // Defaults to the first declared state: for idle and busy the machine starts in idle. A given
    // name must be among the states, otherwise the machine would begin in a state it does not
    // declare.
    std::string initial = get_optional_string(in, "initial_state").value_or(record.states.front());
    if (std::find(record.states.begin(), record.states.end(), initial) == record.states.end()) {
        return base::unexpected(NodeError::invalid_input(
            "initial_state", fmt::format("one of: {}", fmt::join(record.states, ", ")), initial));
    }
    // Optional, unlike states. Elements without a string from and a string to are skipped.
    if (const Value* t = in.find("transitions"); t != nullptr && t->is_array()) {
        for (const Value& e : t->as_array()) {
            if (!e.is_object()) continue;
            const Value* from = e.as_object().find("from");
            const Value* to = e.as_object().find("to");
            if (from == nullptr || to == nullptr || !from->is_string() || !to->is_string()) continue;
            record.transitions.push_back({std::string(from->as_string()), std::string(to->as_string())});
        }
    }
    if (record.transitions.size() > kMaxDeclared) return base::unexpected(too_large("transitions"));
    if (auto too_long = edge::check_text_size("edge state machine id", id)) return base::unexpected(std::move(*too_long));
    // Adds up the text of the declaration to bound the record as a whole, since many names within
    // the limit for one name can still be large together. Transitions hold their own copies of the
    // names and so count again: states idle and busy with one move from idle to busy make 16
    // bytes.
    std::size_t bytes = 0;
    for (const auto& st : record.states) {
        if (auto too_long = edge::check_text_size("edge state name", st)) return base::unexpected(std::move(*too_long));
        bytes += st.size();
    }
    for (const auto& t : record.transitions) bytes += t.from.size() + t.to.size();
    if (bytes > edge::kMaxRecordBytes) return base::unexpected(edge::record_too_large("edge state machine"));
    record.current_state = initial;
    record.initial_state = initial;
    record.history.push_back(initial);
    auto& store = machines();
    // The callback ignores the previous record it is offered, so defining an existing id again
    // replaces the machine and carries over neither its current state nor its history. The id and
    // initial used below are separate strings, unaffected by moving the record.
    if (!store.put(id, [&](const StateMachineRecord*) { return std::move(record); })) {
        return base::unexpected(edge::store_full("edge state machine store", store.capacity()));
    }
    ValueMap out;
    put(out, "machine_id", Value(id));
    put(out, "current_state", Value(initial));
    put(out, "success", Value(true));
    put(out, "message", Value("State machine defined successfully"));
    return out;
}

NodeError not_found(const std::string& id) {
    return NodeError::execution_failed(fmt::format("state machine '{}' not found", id));
}

// Reports the state the machine is still in, so it must be called before anything in the record is
// changed.
ValueMap refused(const StateMachineRecord& r, std::string message) {
    ValueMap out;
    put(out, "machine_id", Value(r.machine_id));
    put(out, "current_state", Value(r.current_state));
    put(out, "success", Value(false));
    put(out, "message", Value(std::move(message)));
    return out;
}

// Checks and changes the record within one modify call, so no other change to it can slip in
// between. Both refusals return before the first write and leave state and history as they were.
NodeOutcome<ValueMap> transition(const std::string& id, const std::string& target) {
    auto out = machines().modify(id, [&](StateMachineRecord* r) -> std::optional<ValueMap> {
        if (r == nullptr) return std::nullopt;
        // Comes first so that an undeclared target is refused even when the machine lists no
        // transitions and moves are otherwise open.
        if (std::find(r->states.begin(), r->states.end(), target) == r->states.end()) {
            return refused(*r, fmt::format("invalid target state: {}", target));
        }
        // With a list present, only a listed pair passes, and that includes staying put: moving
        // from idle to idle needs its own entry. The order of from and to counts, so a move from
        // idle to busy does not permit the way back.
        if (!r->transitions.empty()) {
            const bool allowed = std::any_of(r->transitions.begin(), r->transitions.end(), [&](const StateTransition& t) {
                return t.from == r->current_state && t.to == target;
            });
            if (!allowed) {
                return refused(*r, fmt::format("transition from '{}' to '{}' is not allowed", r->current_state, target));
            }
        }
        // Moves the old name out for the result just before it is overwritten. Done any earlier,
        // the check and the refusal message above would see an emptied state.
        std::string previous = std::move(r->current_state);
        r->current_state = target;
        // Drops the oldest entry at the limit before adding the new one. In a long-lived machine
        // the first entry is therefore no longer the initial state, which get_state reports
        // separately.
        if (r->history.size() >= kMaxHistory) r->history.erase(r->history.begin());
        r->history.push_back(target);
        ValueMap m;
        put(m, "machine_id", Value(id));
        put(m, "current_state", Value(target));
        put(m, "previous_state", Value(std::move(previous)));
        put(m, "success", Value(true));
        put(m, "message", Value("Transition successful"));
        return m;
    });
    if (!out) return base::unexpected(not_found(id));
    return std::move(*out);
}

NodeOutcome<ValueMap> get_state(const std::string& id) {
    // Builds the result inside the callback, so state and history come from the same moment and
    // the record pointer is not used after the callback ends.
    auto out = machines().read(id, [&](const StateMachineRecord* r) -> std::optional<ValueMap> {
        if (r == nullptr) return std::nullopt;
        ValueArray history;
        for (const auto& h : r->history) history.emplace_back(h);
        ValueMap m;
        put(m, "machine_id", Value(id));
        put(m, "current_state", Value(r->current_state));
        put(m, "initial_state", Value(r->initial_state));
        put(m, "history", Value(std::move(history)));
        put(m, "success", Value(true));
        put(m, "message", Value("State retrieved successfully"));
        return m;
    });
    if (!out) return base::unexpected(not_found(id));
    return std::move(*out);
}

// Returns to the initial state without consulting the declared transitions, so it also leads out
// of a state that has no outgoing move.
NodeOutcome<ValueMap> reset(const std::string& id) {
    auto out = machines().modify(id, [&](StateMachineRecord* r) -> std::optional<ValueMap> {
        if (r == nullptr) return std::nullopt;
        std::string previous = std::move(r->current_state);
        r->current_state = r->initial_state;
        // Replaces the history with a single entry. After idle, busy and done only idle remains,
        // the same history as right after define.
        r->history.assign(1, r->initial_state);
        ValueMap m;
        put(m, "machine_id", Value(id));
        put(m, "current_state", Value(r->initial_state));
        put(m, "previous_state", Value(std::move(previous)));
        put(m, "success", Value(true));
        put(m, "message", Value("State machine reset to initial state"));
        return m;
    });
    if (!out) return base::unexpected(not_found(id));
    return std::move(*out);
}

// Answers list first, as it needs no machine_id. Other names are checked before the id is read, so
// an unknown operation is reported ahead of a missing id.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    auto op = get_required_string(in, "operation");
    if (!op) return base::unexpected(std::move(op.error()));
    const std::string& o = *op;
    if (o == "list") {
        ValueArray ids;
        machines().for_each([&](std::string_view key, const StateMachineRecord&) { ids.emplace_back(key); });
        ValueMap out;
        put(out, "machines", Value(std::move(ids)));
        put(out, "success", Value(true));
        put(out, "message", Value("Listed all state machines"));
        return out;
    }
    // The final return relies on this check: a name added here without a branch of its own would
    // reset the machine.
    if (o != "define" && o != "transition" && o != "get_state" && o != "reset") {
        return base::unexpected(edge::unknown_operation(kOperations, o));
    }
    auto id = get_required_string(in, "machine_id");
    if (!id) return base::unexpected(std::move(id.error()));
    if (o == "define") return define(*id, in);
    // Only this operation needs target_state, so its absence is an error here and does not matter
    // to the others.
    if (o == "transition") {
        auto target = get_required_string(in, "target_state");
        if (!target) return base::unexpected(std::move(target.error()));
        return transition(*id, *target);
    }
    if (o == "get_state") return get_state(*id);
    return reset(*id);
}

class EdgeStateMachineNode final : public core::nodes::PortedNode {
public:
    EdgeStateMachineNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }
    // Taking the input by value keeps it in the coroutine frame for as long as run refers to it.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }
};

class EdgeStateMachineFactory final : public core::nodes::MetadataFactory {
public:
    EdgeStateMachineFactory() : MetadataFactory(type_metadata()) {}
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<EdgeStateMachineNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_edge_state_machine_factory() {
    return std::make_unique<EdgeStateMachineFactory>();
}

}  // namespace vantiro::nodes
