#pragma once
// Workflow: a built, validated workflow, grouped into execution levels.
//
// Made only by WorkflowBuilder::build and immutable afterwards; holders share
// it as std::shared_ptr<const Workflow>, and any number of runs and threads
// read it at once without locking. It owns its nodes, which must allow
// concurrent execute calls. The registry it was built from may go first.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_api/node.hpp"
#include "core/shared_text.hpp"
#include "core/value.hpp"
#include "core/workflow/definition.hpp"

namespace vantiro::core {

// Nodes and connections are numbered 0, 1, 2 ... in order of addition.
using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
// The all-ones index is reserved as an end marker, so a workflow holds at most
// this many nodes and as many connections.
inline constexpr std::uint32_t kMaxWorkflowNodes = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint32_t kMaxWorkflowConnections = std::numeric_limits<std::uint32_t>::max();

struct WorkflowNode {
    std::string node_id;
    NodePtr node;     // never null
    ValueMap config;  // the configuration the node was built from
};

struct WorkflowEdge {
    SharedText source_output;
    SharedText target_input;
    NodeIndex source = 0;
    NodeIndex target = 0;
};

// One connection into a node, sharing its port texts with the edge.
struct IncomingConnection {
    SharedText source_output;
    SharedText target_input;
    NodeIndex source = 0;
};

class Workflow {
public:
    Workflow(const Workflow&) = delete;
    Workflow& operator=(const Workflow&) = delete;
    Workflow(Workflow&&) noexcept = default;
    Workflow& operator=(Workflow&&) noexcept = default;

    std::size_t node_count() const noexcept { return nodes_.size(); }
    std::size_t connection_count() const noexcept { return edges_.size(); }
    std::size_t level_count() const noexcept { return levels_.size(); }
    // True only when cycles were enabled and the graph has one (a connection
    // from a node to itself counts).
    bool has_cycles() const noexcept { return has_cycles_; }

    std::span<const WorkflowNode> nodes() const noexcept { return nodes_; }
    std::span<const WorkflowEdge> edges() const noexcept { return edges_; }
    // `index` must be below node_count().
    const WorkflowNode& node(NodeIndex index) const;
    // Every node is in exactly one level; no level is empty.
    const std::vector<std::vector<NodeIndex>>& levels() const noexcept { return levels_; }
    // Every node once; empty when the workflow has cycles.
    const std::vector<NodeIndex>& topological_order() const noexcept { return topological_order_; }
    // The connections into a node, most recently added first. `index` must be
    // below node_count().
    std::span<const IncomingConnection> incoming(NodeIndex index) const;
    std::optional<NodeIndex> index_of(std::string_view node_id) const;

    // Version "1.0"; nodes and connections in index order; enable_cycles is
    // has_cycles(), so an acyclic workflow is written with false even when it
    // was built with cycles allowed.
    WorkflowDefinition to_definition() const;

    // Worked out once when the workflow is built (it never changes after):
    // the hash that identifies it in run records, checkpoints and dead-letter
    // entries (workflow_hash of to_definition(), 16 lower-case hex digits),
    // every node index in order of node id, and per node index its position
    // in that order.
    const std::string& hash() const noexcept { return hash_; }
    const std::vector<NodeIndex>& nodes_by_id() const noexcept { return by_id_; }
    std::size_t id_rank(NodeIndex index) const { return id_rank_[index]; }
    // Per node index, the configuration keys that the strict input check
    // refuses (see accepts_input_name), in key order. A node's inputs in a
    // run are its configuration and what flows in by its connections, which
    // the check always accepts, so for a node with a connection this is the
    // whole of what the check refuses in any run.
    const std::vector<std::string>& unknown_config_inputs(NodeIndex index) const {
        return unknown_config_inputs_[index];
    }
    // Per node index, the names of its required input parameters, in
    // declaration order (mostly none): what the skip rule looks for in a
    // connected node's inputs without asking the node each run.
    std::span<const SharedText> required_inputs(NodeIndex index) const { return required_inputs_[index]; }

private:
    friend class WorkflowBuilder;
    Workflow() = default;

    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    std::vector<WorkflowNode> nodes_;
    std::vector<WorkflowEdge> edges_;
    std::vector<NodeIndex> topological_order_;
    std::vector<std::vector<NodeIndex>> levels_;
    std::vector<std::vector<IncomingConnection>> incoming_;
    std::unordered_map<std::string, NodeIndex, IdHash, std::equal_to<>> node_index_;
    bool has_cycles_ = false;
    std::string hash_;
    std::vector<NodeIndex> by_id_;
    std::vector<std::size_t> id_rank_;
    std::vector<std::vector<std::string>> unknown_config_inputs_;
    std::vector<std::vector<SharedText>> required_inputs_;
};

inline const WorkflowNode& Workflow::node(NodeIndex index) const {
    assert(index < nodes_.size() && "Workflow::node index out of range");
    return nodes_[index];
}

inline std::span<const IncomingConnection> Workflow::incoming(NodeIndex index) const {
    assert(index < incoming_.size() && "Workflow::incoming index out of range");
    return incoming_[index];
}

// Whether the strict input check accepts an input `name` of `node`: an input
// parameter, a configuration key of the node, or the target of one of its
// `incoming` connections.
bool accepts_input_name(const Node& node, std::string_view name, std::span<const IncomingConnection> incoming);

}  // namespace vantiro::core
