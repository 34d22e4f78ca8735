/*
 * Keeps the graph in two vectors whose entries refer to each other by position, with a hash map
 * from node id to position. Creates append; deletes fill the gap with the last element and correct
 * the positions that named it, so both vectors stay dense. The awaitable operations forward to the
 * _now versions, which do their work inside locked(); select and remove_relationship take no lock
 * themselves and rely on being called from there. Query text is parsed before the lock is taken,
 * so a malformed query touches no shared state.
 */
#include "nodes/graph/graph_store.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "nodes/common/value_conversions.hpp"

namespace vantiro::nodes::graph {
namespace {

NodeError unsupported(std::string_view query) {
    return NodeError::execution_failed(fmt::format("unsupported query syntax: {}", query));
}

// Takes off every leading and trailing `quote`, paired or not. The result is a view into `text`,
// and text made of quotes alone comes back empty.
std::string_view strip_all(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

// A key or value of a property block: trimmed, then unquoted.
std::string_view unquote(std::string_view text) {
    // Double quotes go first, then single ones: "'x'" gives x, while '"x"' keeps its double
    // quotes.
    return strip_all(strip_all(base::trim_white_space(text), '"'), '\'');
}

// Erases the first match in a linear search and keeps the order of the rest; a value that is
// absent changes nothing.
void erase_one(std::vector<std::uint32_t>& list, std::uint32_t value) {
    const auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end()) list.erase(it);
}

// Overwrites in place, so it allocates nothing and cannot fail halfway through a renumbering.
void replace_one(std::vector<std::uint32_t>& list, std::uint32_t from, std::uint32_t to) {
    const auto it = std::find(list.begin(), list.end(), from);
    if (it != list.end()) *it = to;
}

}  // namespace

NodeOutcome<GraphPattern> parse_graph_query(std::string_view query) {
    const std::string_view text = base::trim_white_space(query);
    // The upper-case copy serves this test alone. Label and block are cut from `text`, so their
    // case is kept.
    if (!unicode_upper(text).starts_with("MATCH")) return base::unexpected(unsupported(query));
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return base::unexpected(unsupported(query));

    const std::string_view after = text.substr(colon + 1);
    std::size_t end = 0;
    // Whole characters are decoded so that white space outside ASCII ends the label too; ')' and
    // '{' can be tested as bytes because UTF-8 never uses them inside a longer sequence. For
    // "MATCH (n:Person {age: 3})" the loop stops with `end` at 6, just after Person.
    while (end < after.size()) {
        if (after[end] == ')' || after[end] == '{') break;
        const base::Utf8Char c = base::utf8_next(after, end);
        if (c.code >= 0 && base::is_white_space(c.code)) break;
        end = c.end;
    }
    GraphPattern pattern;
    pattern.label = std::string(base::trim_white_space(after.substr(0, end)));
    // White space straight after the colon stops the loop at once, so "MATCH (n: Person)" is
    // refused here.
    if (pattern.label.empty()) return base::unexpected(unsupported(query));

    const std::size_t open = text.find('{');
    const std::size_t close = text.find('}');
    // With either brace absent the filter stays empty and the label alone selects.
    if (open == std::string_view::npos || close == std::string_view::npos) return pattern;
    // A block closed before it opens is no block at all.
    if (close < open) return base::unexpected(unsupported(query));
    std::string_view block = text.substr(open + 1, close - open - 1);
    // Takes one comma-separated piece per pass: "name: 'Ann', age: 3" gives name the text Ann and
    // age the text 3, not a number.
    while (true) {
        const std::size_t comma = block.find(',');
        const std::string_view piece = base::trim_white_space(block.substr(0, comma));
        const std::size_t sep = piece.find(':');
        if (!piece.empty() && sep != std::string_view::npos) {
            // The split is at the first ':', so "at: 10:30" keeps 10:30 as its value. When a key
            // is repeated, the later piece wins.
            pattern.filter.insert_or_assign(unquote(piece.substr(0, sep)), Value(unquote(piece.substr(sep + 1))));
        }
        if (comma == std::string_view::npos) break;
        block.remove_prefix(comma + 1);
    }
    return pattern;
}

namespace {
// Positions are 32-bit, the all-ones value reserved.
constexpr std::size_t kMaxPositions = 0xFFFF'FFFEu;
// Creates refuse once the size reaches the limit, so with this cap the casts of a vector size to a
// 32-bit position cannot lose bits.
GraphLimits clamped(GraphLimits limits) {
    limits.max_nodes = std::min(limits.max_nodes, kMaxPositions);
    limits.max_relationships = std::min(limits.max_relationships, kMaxPositions);
    return limits;
}
}  // namespace

InMemoryGraphBackend::InMemoryGraphBackend(GraphLimits limits) : limits_(clamped(limits)) {}

template <class Work>
NodeOutcome<Value> InMemoryGraphBackend::locked(Work&& work) {
    // The mutex is not recursive: `work` must not call locked(), the two counts or consistent(),
    // which all take it.
    std::lock_guard lock(mutex_);
    if (broken_) {
        return base::unexpected(NodeError::execution_failed(
            fmt::format("lock poisoned: {}", "poisoned lock: another task failed inside")));
    }
    try {
        return work();
    } catch (const std::exception& e) {
        // An error that `work` returns leaves the store usable; only a thrown exception gets here.
        // That holds for reads as well, and for creates that undid their additions before
        // rethrowing.
        broken_ = true;
        return base::unexpected(NodeError::execution_failed(fmt::format("graph store operation failed: {}", e.what())));
    }
}

// The caller must hold mutex_. Scans all nodes in vector order, which stops being creation order
// once a delete has moved the last node into a gap. An empty filter is satisfied by every node
// with the label.
Value InMemoryGraphBackend::select(std::string_view label, const ValueMap& filter) const {
    ValueArray found;
    for (const GraphNode& node : nodes_) {
        if (std::find(node.labels.begin(), node.labels.end(), label) == node.labels.end()) continue;
        const bool satisfies = std::all_of(filter.begin(), filter.end(), [&](const ValueMap::Entry& entry) {
            const Value* have = node.properties.find(entry.first.view());
            return have != nullptr && *have == entry.second;
        });
        if (satisfies) found.push_back(graph_node_to_value(node.id, node.labels, node.properties));
    }
    return Value(std::move(found));
}

NodeOutcome<Value> InMemoryGraphBackend::query_now(std::string_view text) {
    auto pattern = parse_graph_query(text);
    if (!pattern) return base::unexpected(std::move(pattern.error()));
    return locked([&]() -> NodeOutcome<Value> { return select(pattern->label, pattern->filter); });
}

NodeOutcome<Value> InMemoryGraphBackend::match_nodes_now(std::string_view label, const ValueMap& filter) {
    return locked([&]() -> NodeOutcome<Value> { return select(label, filter); });
}

NodeOutcome<Value> InMemoryGraphBackend::create_node_now(const std::vector<std::string>& labels,
                                                        const ValueMap& properties) {
    return locked([&]() -> NodeOutcome<Value> {
        if (nodes_.size() >= limits_.max_nodes) {
            return base::unexpected(NodeError::resource_limit("graph store", fmt::format("{} nodes", limits_.max_nodes)));
        }
        std::string id = fmt::format("node_{}", next_id_);
        // The node goes in before its index entry, and is popped again if the index cannot take
        // it, so no node is left without an id entry. `id` is copied here because the index and
        // the result still need it.
        nodes_.push_back(GraphNode{id, labels, properties, {}, {}});
        try {
            node_index_.emplace(id, static_cast<std::uint32_t>(nodes_.size() - 1));
        } catch (...) {
            nodes_.pop_back();
            throw;
        }
        // Counts up after both insertions and is not lowered by a delete: after node_1 and node_2,
        // deleting node_2 still makes the next one node_3.
        ++next_id_;
        return Value(std::move(id));
    });
}

NodeOutcome<Value> InMemoryGraphBackend::create_relationship_now(std::string_view from_id, std::string_view to_id,
                                                                std::string_view relationship_type,
                                                                const ValueMap& properties) {
    return locked([&]() -> NodeOutcome<Value> {
        // Both ends and the limit are checked before anything is changed. If both ends are
        // missing, the source is the one reported.
        const auto source = node_index_.find(from_id);
        if (source == node_index_.end()) {
            return base::unexpected(NodeError::execution_failed(fmt::format("source node not found: {}", from_id)));
        }
        const auto target = node_index_.find(to_id);
        if (target == node_index_.end()) {
            return base::unexpected(NodeError::execution_failed(fmt::format("target node not found: {}", to_id)));
        }
        if (relationships_.size() >= limits_.max_relationships) {
            return base::unexpected(NodeError::resource_limit(
                "graph store", fmt::format("{} relationships", limits_.max_relationships)));
        }
        const auto at = static_cast<std::uint32_t>(relationships_.size());
        // These references stay valid because nodes_ does not grow here. For a loop both name the
        // same node, which then lists `at` once as outgoing and once as incoming.
        GraphNode& from = nodes_[source->second];
        GraphNode& to = nodes_[target->second];
        relationships_.push_back(
            GraphRelationship{std::string(relationship_type), properties, source->second, target->second});
        // A failed allocation takes back what was added, so nothing changes.
        try {
            from.outgoing.push_back(at);
            try {
                to.incoming.push_back(at);
            } catch (...) {
                from.outgoing.pop_back();
                throw;
            }
        } catch (...) {
            relationships_.pop_back();
            throw;
        }
        return Value(true);
    });
}

// Removes in constant time apart from the list searches, by moving the last relationship into the
// gap. With positions 0, 1 and 2, removing 0 puts 2 at 0 and rewrites its two list entries from 2
// to 0; removing 2 just pops it. Positions held by a caller may therefore be stale afterwards.
void InMemoryGraphBackend::remove_relationship(std::uint32_t at) {
    {
        const GraphRelationship& gone = relationships_[at];
        // The old entries must go before the renumbering below. If both relationships share a
        // source, its list goes from [0, 2] to [2] to [0]; the other order would leave 0 in it
        // twice for a moment and could erase the wrong one.
        erase_one(nodes_[gone.source].outgoing, at);
        erase_one(nodes_[gone.target].incoming, at);
    }
    const auto last = static_cast<std::uint32_t>(relationships_.size() - 1);
    if (at != last) {
        GraphRelationship& moved = relationships_[last];
        replace_one(nodes_[moved.source].outgoing, last, at);
        replace_one(nodes_[moved.target].incoming, last, at);
        relationships_[at] = std::move(moved);
    }
    relationships_.pop_back();
}

NodeOutcome<Value> InMemoryGraphBackend::delete_node_now(std::string_view node_id) {
    return locked([&]() -> NodeOutcome<Value> {
        const auto found = node_index_.find(node_id);
        if (found == node_index_.end()) {
            return base::unexpected(NodeError::execution_failed(fmt::format("node not found: {}", node_id)));
        }
        // Copied out first, because the erase below invalidates `found`.
        const std::uint32_t at = found->second;
        node_index_.erase(found);
        // Removing a relationship may move another into its place and
        // rewrite these lists, so take the last entry afresh each time.
        while (!nodes_[at].outgoing.empty()) remove_relationship(nodes_[at].outgoing.back());
        while (!nodes_[at].incoming.empty()) remove_relationship(nodes_[at].incoming.back());
        // No relationship names `at` any more, and the last node's lists already reflect the
        // removals above, so they can be used to redirect its relationships.
        const auto last = static_cast<std::uint32_t>(nodes_.size() - 1);
        if (at != last) {
            GraphNode& moved = nodes_[last];
            for (const std::uint32_t r : moved.outgoing) relationships_[r].source = at;
            for (const std::uint32_t r : moved.incoming) relationships_[r].target = at;
            // Must come before the move, which may empty moved.id. The lookup succeeds because
            // every stored node has an index entry.
            node_index_.find(moved.id)->second = at;
            nodes_[at] = std::move(moved);
        }
        nodes_.pop_back();
        return Value(true);
    });
}

std::size_t InMemoryGraphBackend::node_count() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

std::size_t InMemoryGraphBackend::relationship_count() const {
    std::lock_guard lock(mutex_);
    return relationships_.size();
}

// Compares sizes first, then each id with its position, then each list entry with the end its
// relationship records.
bool InMemoryGraphBackend::consistent() const {
    std::lock_guard lock(mutex_);
    if (node_index_.size() != nodes_.size()) return false;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const auto it = node_index_.find(nodes_[i].id);
        if (it == node_index_.end() || it->second != i) return false;
    }
    std::size_t listed_out = 0;
    std::size_t listed_in = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        for (const std::uint32_t r : nodes_[i].outgoing) {
            if (r >= relationships_.size() || relationships_[r].source != i) return false;
        }
        for (const std::uint32_t r : nodes_[i].incoming) {
            if (r >= relationships_.size() || relationships_[r].target != i) return false;
        }
        listed_out += nodes_[i].outgoing.size();
        listed_in += nodes_[i].incoming.size();
    }
    // The loops above check entries that are listed; the totals also catch missing ones, such as
    // three relationships with two outgoing entries.
    return listed_out == relationships_.size() && listed_in == relationships_.size();
}

// The arguments are held by value in the coroutine frame, so the views passed on stay valid for
// the whole call. The lock is taken and released within that call, so it is never held across a
// suspension. The four wrappers below work the same way.
boost::asio::awaitable<NodeOutcome<Value>> InMemoryGraphBackend::query(std::string text) {
    co_return query_now(text);
}

boost::asio::awaitable<NodeOutcome<Value>> InMemoryGraphBackend::create_node(std::vector<std::string> labels,
                                                                             ValueMap properties) {
    co_return create_node_now(labels, properties);
}

boost::asio::awaitable<NodeOutcome<Value>> InMemoryGraphBackend::create_relationship(std::string from_id,
                                                                                     std::string to_id,
                                                                                     std::string relationship_type,
                                                                                     ValueMap properties) {
    co_return create_relationship_now(from_id, to_id, relationship_type, properties);
}

boost::asio::awaitable<NodeOutcome<Value>> InMemoryGraphBackend::delete_node(std::string node_id) {
    co_return delete_node_now(node_id);
}

boost::asio::awaitable<NodeOutcome<Value>> InMemoryGraphBackend::match_nodes(std::string label, ValueMap filter) {
    co_return match_nodes_now(label, filter);
}

}  // namespace vantiro::nodes::graph
