#include "core/workflow/builder.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include "base/text/text_hash.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::core {

namespace {

// ---------------------------------------------------------------------------
// The graph while it is being ordered. Each node keeps its outgoing and
// incoming edges in order of addition; every traversal walks them from the
// most recently added to the earliest, which fixes the order of nodes within
// a level and of the cycle members reported.
struct Graph {
    const std::vector<WorkflowEdge>& edges;
    std::vector<std::vector<EdgeIndex>> out;
    std::vector<std::vector<EdgeIndex>> in;

    Graph(std::size_t node_count, const std::vector<WorkflowEdge>& all_edges)
        : edges(all_edges), out(node_count), in(node_count) {
        for (std::size_t e = 0; e < edges.size(); ++e) {
            out[edges[e].source].push_back(static_cast<EdgeIndex>(e));
            in[edges[e].target].push_back(static_cast<EdgeIndex>(e));
        }
    }
    std::size_t size() const noexcept { return out.size(); }

    // Calls f(target) for each outgoing edge of n, most recent first.
    template <class F>
    void each_target(NodeIndex n, F&& f) const {
        for (auto it = out[n].rbegin(); it != out[n].rend(); ++it) f(edges[*it].target);
    }
    // Calls f(source) for each incoming edge of n, most recent first.
    template <class F>
    void each_source(NodeIndex n, F&& f) const {
        for (auto it = in[n].rbegin(); it != in[n].rend(); ++it) f(edges[*it].source);
    }
};

enum class Direction { Outgoing, Incoming };

template <class F>
void each_neighbour(const Graph& g, Direction dir, NodeIndex n, F&& f) {
    if (dir == Direction::Outgoing) {
        g.each_target(n, f);
    } else {
        g.each_source(n, f);
    }
}

// Depth-first finishing order with an explicit stack on which a node may
// stand more than once: the top node is discovered and its undiscovered
// neighbours pushed; a node met again once discovered is popped and, the
// first time, finished. With `stop_at_self_loop`, a connection from the node
// being discovered to itself stops the walk and reports that node.
struct FinishOrder {
    std::vector<NodeIndex> finished;
    std::optional<NodeIndex> self_loop;
};

FinishOrder finish_order(const Graph& g, Direction dir, bool stop_at_self_loop) {
    const std::size_t n = g.size();
    FinishOrder result;
    result.finished.reserve(n);
    std::vector<bool> discovered(n, false);
    std::vector<bool> done(n, false);
    std::vector<NodeIndex> stack;
    for (std::size_t start = 0; start < n; ++start) {
        if (discovered[start]) continue;
        stack.push_back(static_cast<NodeIndex>(start));
        while (!stack.empty()) {
            const NodeIndex top = stack.back();
            if (!discovered[top]) {
                discovered[top] = true;
                bool self_loop = false;
                each_neighbour(g, dir, top, [&](NodeIndex next) {
                    if (self_loop) return;
                    if (next == top && stop_at_self_loop) {
                        self_loop = true;
                        return;
                    }
                    if (!discovered[next]) stack.push_back(next);
                });
                if (self_loop) {
                    result.self_loop = top;
                    return result;
                }
            } else {
                stack.pop_back();
                if (!done[top]) {
                    done[top] = true;
                    result.finished.push_back(top);
                }
            }
        }
    }
    return result;
}

// The topological order, or the node at which a cycle was found.
struct TopoSort {
    std::vector<NodeIndex> order;
    std::optional<NodeIndex> cycle_at;
};

TopoSort topological_sort(const Graph& g) {
    FinishOrder fo = finish_order(g, Direction::Outgoing, /*stop_at_self_loop=*/true);
    if (fo.self_loop) return TopoSort{{}, fo.self_loop};
    std::vector<NodeIndex> order = std::move(fo.finished);
    std::reverse(order.begin(), order.end());

    // In a true topological order every predecessor of a node comes before
    // it. Searching backwards from each node in turn, with marks kept from
    // one search to the next, therefore finds nothing new unless a cycle
    // brought a node ahead of one of its predecessors.
    std::vector<bool> marked(g.size(), false);
    std::vector<NodeIndex> stack;
    for (const NodeIndex start : order) {
        marked[start] = true;
        stack.assign(1, start);
        bool reached_other = false;
        while (!stack.empty() && !reached_other) {
            const NodeIndex n = stack.back();
            stack.pop_back();
            g.each_source(n, [&](NodeIndex prev) {
                if (marked[prev]) return;
                marked[prev] = true;
                stack.push_back(prev);
                if (prev != start) reached_other = true;
            });
        }
        if (reached_other) return TopoSort{{}, start};
    }
    return TopoSort{std::move(order), std::nullopt};
}

// A node without incoming connections is at level 0, any other one level
// below the deepest of its sources; each level in topological order.
std::vector<std::vector<NodeIndex>> acyclic_levels(const Graph& g, const std::vector<NodeIndex>& order) {
    std::vector<std::size_t> level(g.size(), 0);
    std::size_t deepest = 0;
    for (const NodeIndex n : order) {
        std::size_t mine = 0;
        if (!g.in[n].empty()) {
            std::size_t highest = 0;
            g.each_source(n, [&](NodeIndex src) { highest = std::max(highest, level[src]); });
            mine = highest + 1;
        }
        level[n] = mine;
        deepest = std::max(deepest, mine);
    }
    std::vector<std::vector<NodeIndex>> levels(deepest + 1);
    for (const NodeIndex n : order) levels[level[n]].push_back(n);
    return levels;
}

// Breadth-first from the nodes without incoming connections (or from node 0
// when every node has one); back edges and self-connections move nothing.
// Nodes the search does not reach share the level after the deepest one.
// Each level in order of addition.
std::vector<std::vector<NodeIndex>> cyclic_levels(const Graph& g) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::size_t n = g.size();
    std::vector<std::size_t> level(n, kNone);
    std::vector<NodeIndex> queue;
    queue.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (g.in[i].empty()) {
            level[i] = 0;
            queue.push_back(static_cast<NodeIndex>(i));
        }
    }
    if (queue.empty()) {
        level[0] = 0;
        queue.push_back(0);
    }
    std::size_t deepest = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const NodeIndex taken = queue[head];
        g.each_target(taken, [&](NodeIndex next) {
            if (level[next] != kNone) return;
            level[next] = level[taken] + 1;
            deepest = std::max(deepest, level[next]);
            queue.push_back(next);
        });
    }
    bool unreached = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (level[i] == kNone) {
            level[i] = deepest + 1;
            unreached = true;
        }
    }
    if (unreached) ++deepest;
    std::vector<std::vector<NodeIndex>> levels(deepest + 1);
    for (std::size_t i = 0; i < n; ++i) levels[level[i]].push_back(static_cast<NodeIndex>(i));
    return levels;
}

// The ids of the nodes on cycles: strongly connected components found in two
// passes (finishing order over incoming connections, then collection over
// outgoing ones in reverse finishing order), keeping those with more than one
// node or with a connection from their node to itself.
std::vector<std::string> cycle_members(const Graph& g, const std::vector<WorkflowNode>& nodes, NodeIndex failed_at) {
    const std::vector<NodeIndex> finished =
        finish_order(g, Direction::Incoming, /*stop_at_self_loop=*/false).finished;
    std::vector<bool> visited(g.size(), false);
    std::vector<std::string> members;
    std::vector<NodeIndex> component;
    std::vector<NodeIndex> stack;
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        if (visited[*it]) continue;
        component.clear();
        stack.assign(1, *it);
        while (!stack.empty()) {
            const NodeIndex n = stack.back();
            stack.pop_back();
            if (visited[n]) continue;
            visited[n] = true;
            component.push_back(n);
            g.each_target(n, [&](NodeIndex next) {
                if (!visited[next]) stack.push_back(next);
            });
        }
        bool on_cycle = component.size() > 1;
        if (!on_cycle) {
            const NodeIndex only = component.front();
            g.each_target(only, [&](NodeIndex next) { on_cycle = on_cycle || next == only; });
        }
        if (on_cycle) {
            for (const NodeIndex n : component) members.push_back(nodes[n].node_id);
        }
    }
    if (members.empty()) members.push_back(nodes[failed_at].node_id);
    return members;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string snake_case_type_name(std::string_view type_name) {
    std::string out;
    out.reserve(type_name.size() + type_name.size() / 2);
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* case_map = ucasemap_open("", 0, &status);
    std::size_t i = 0;
    bool first = true;
    while (i < type_name.size()) {
        const base::Utf8Char ch = base::utf8_next(type_name, i);
        const std::string_view raw = type_name.substr(i, ch.end - i);
        const UChar32 c = ch.code;
        i = ch.end;
        // Bytes that are not UTF-8 (c < 0) are copied as they are.
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE)) {
            if (!first) out.push_back('_');
            // One code point lowers to at most three, twelve bytes in UTF-8.
            char lowered[32];
            UErrorCode lower_status = U_ZERO_ERROR;
            const std::int32_t n =
                case_map == nullptr ? -1
                                    : ucasemap_utf8ToLower(case_map, lowered, sizeof lowered, raw.data(),
                                                           static_cast<std::int32_t>(raw.size()), &lower_status);
            if (U_SUCCESS(lower_status) && n >= 0 && static_cast<std::size_t>(n) <= sizeof lowered) {
                out.append(lowered, static_cast<std::size_t>(n));
            } else {
                out.append(raw);
            }
        } else {
            out.append(raw);
        }
        first = false;
    }
    if (case_map != nullptr) ucasemap_close(case_map);
    return out;
}

WorkflowBuilder& WorkflowBuilder::add_node(std::string type_name, std::string node_id, ValueMap config) {
    nodes_.push_back(BuilderNode{std::move(type_name), std::move(node_id), std::move(config)});
    return *this;
}

std::string WorkflowBuilder::add_node_auto_id(std::string type_name, ValueMap config) {
    std::string id = fmt::format("{}_{}", snake_case_type_name(type_name), auto_id_counter_);
    ++auto_id_counter_;
    nodes_.push_back(BuilderNode{std::move(type_name), id, std::move(config)});
    return id;
}

WorkflowBuilder& WorkflowBuilder::connect(std::string source_node, std::string source_output,
                                          std::string target_node, std::string target_input) {
    connections_.push_back(BuilderConnection{std::move(source_node), std::move(source_output),
                                             std::move(target_node), std::move(target_input)});
    return *this;
}

WorkflowBuilder& WorkflowBuilder::enable_cycles(bool flag) {
    enable_cycles_ = flag;
    return *this;
}

BuildResult WorkflowBuilder::build(const NodeRegistry& registry) && {
    // Take the entries now: the builder is spent whatever the outcome.
    std::vector<BuilderNode> entries = std::move(nodes_);
    std::vector<BuilderConnection> connections = std::move(connections_);
    const bool cycles_allowed = enable_cycles_;
    nodes_.clear();
    connections_.clear();

    if (entries.empty()) return base::unexpected(WorkflowBuildError::empty_workflow());

    // All ids first, so a repeated id is reported even next to an unknown type.
    {
        std::unordered_set<std::string_view, base::TextHash, std::equal_to<>> seen;
        seen.reserve(entries.size());
        for (const BuilderNode& entry : entries) {
            if (!seen.insert(entry.node_id).second) {
                return base::unexpected(WorkflowBuildError::duplicate_node_id(entry.node_id));
            }
        }
    }

    Workflow wf;
    wf.nodes_.reserve(entries.size());
    wf.node_index_.reserve(entries.size());
    for (BuilderNode& entry : entries) {
        if (registry.metadata(entry.type_name) == nullptr) {
            return base::unexpected(WorkflowBuildError::unknown_node_type(std::move(entry.type_name)));
        }
        // The all-ones index is the end marker: a node that would need it is
        // refused before its factory runs.
        if (wf.nodes_.size() >= kMaxWorkflowNodes) {
            return base::unexpected(WorkflowBuildError::node_creation_failed(
                std::move(entry.node_id), std::move(entry.type_name),
                NodeError::resource_limit("workflow nodes", fmt::format("{}", kMaxWorkflowNodes))));
        }
        CreateResult created = registry.create(entry.type_name, entry.config);
        if (!created) {
            return base::unexpected(WorkflowBuildError::node_creation_failed(
                std::move(entry.node_id), std::move(entry.type_name), std::move(created).error()));
        }
        const auto index = static_cast<NodeIndex>(wf.nodes_.size());
        wf.node_index_.emplace(entry.node_id, index);
        wf.nodes_.push_back(WorkflowNode{std::move(entry.node_id), std::move(created).value(), std::move(entry.config)});
    }

    wf.edges_.reserve(connections.size());
    for (BuilderConnection& c : connections) {
        const auto source = wf.node_index_.find(std::string_view(c.source_node));
        std::string reason;
        if (source == wf.node_index_.end()) {
            reason = fmt::format("source node '{}' does not exist in the workflow", c.source_node);
        }
        const auto target = wf.node_index_.find(std::string_view(c.target_node));
        if (reason.empty() && target == wf.node_index_.end()) {
            reason = fmt::format("target node '{}' does not exist in the workflow", c.target_node);
        }
        if (reason.empty() && wf.edges_.size() >= kMaxWorkflowConnections) {
            reason = fmt::format("the workflow already holds the maximum of {} connections", kMaxWorkflowConnections);
        }
        if (!reason.empty()) {
            return base::unexpected(WorkflowBuildError::invalid_connection(
                std::move(c.source_node), std::move(c.source_output), std::move(c.target_node),
                std::move(c.target_input), std::move(reason)));
        }
        wf.edges_.push_back(WorkflowEdge{SharedText(c.source_output), SharedText(c.target_input), source->second,
                                         target->second});
    }

    const Graph graph(wf.nodes_.size(), wf.edges_);
    TopoSort sorted = topological_sort(graph);
    if (sorted.cycle_at) {
        if (!cycles_allowed) {
            return base::unexpected(
                WorkflowBuildError::cycle_detected(cycle_members(graph, wf.nodes_, *sorted.cycle_at)));
        }
        wf.has_cycles_ = true;
        wf.levels_ = cyclic_levels(graph);
    } else {
        wf.has_cycles_ = false;
        wf.levels_ = acyclic_levels(graph, sorted.order);
        wf.topological_order_ = std::move(sorted.order);
    }

    wf.incoming_.resize(wf.nodes_.size());
    for (std::size_t n = 0; n < wf.nodes_.size(); ++n) {
        auto& list = wf.incoming_[n];
        list.reserve(graph.in[n].size());
        for (auto it = graph.in[n].rbegin(); it != graph.in[n].rend(); ++it) {
            const WorkflowEdge& e = wf.edges_[*it];
            list.push_back(IncomingConnection{e.source_output, e.target_input, e.source});
        }
    }

    wf.by_id_.resize(wf.nodes_.size());
    for (NodeIndex n = 0; n < wf.by_id_.size(); ++n) wf.by_id_[n] = n;
    std::sort(wf.by_id_.begin(), wf.by_id_.end(),
              [&](NodeIndex a, NodeIndex b) { return wf.nodes_[a].node_id < wf.nodes_[b].node_id; });
    wf.id_rank_.resize(wf.by_id_.size());
    for (std::size_t i = 0; i < wf.by_id_.size(); ++i) wf.id_rank_[wf.by_id_[i]] = i;
    wf.hash_ = workflow_hash(wf.to_definition());

    wf.unknown_config_inputs_.resize(wf.nodes_.size());
    for (NodeIndex n = 0; n < wf.nodes_.size(); ++n) {
        const WorkflowNode& node = wf.nodes_[n];
        for (const auto& [key, value] : node.config) {
            if (!accepts_input_name(*node.node, key.view(), wf.incoming_[n])) {
                wf.unknown_config_inputs_[n].emplace_back(key.view());
            }
        }
    }
    wf.required_inputs_.resize(wf.nodes_.size());
    for (NodeIndex n = 0; n < wf.nodes_.size(); ++n) {
        for (const ParamDef& param : wf.nodes_[n].node->input_params()) {
            if (param.required) wf.required_inputs_[n].push_back(param.name);
        }
    }

    return std::shared_ptr<const Workflow>(std::make_shared<Workflow>(std::move(wf)));
}

WorkflowBuilder WorkflowBuilder::from_definition(const WorkflowDefinition& definition) {
    WorkflowBuilder builder;
    builder.nodes_.reserve(definition.nodes.size());
    for (const NodeDefinition& n : definition.nodes) builder.add_node(n.type_name, n.node_id, n.config);
    builder.connections_.reserve(definition.connections.size());
    for (const ConnectionDefinition& c : definition.connections) {
        builder.connect(c.source_node, c.source_output, c.target_node, c.target_input);
    }
    builder.enable_cycles(definition.enable_cycles);
    return builder;
}

WorkflowDefinition WorkflowBuilder::to_definition() const {
    WorkflowDefinition definition;
    definition.version = "1.0";
    definition.nodes.reserve(nodes_.size());
    for (const BuilderNode& n : nodes_) definition.nodes.push_back(NodeDefinition{n.type_name, n.node_id, n.config});
    definition.connections.reserve(connections_.size());
    for (const BuilderConnection& c : connections_) {
        definition.connections.push_back(
            ConnectionDefinition{c.source_node, c.source_output, c.target_node, c.target_input});
    }
    definition.enable_cycles = enable_cycles_;
    return definition;
}

}  // namespace vantiro::core
