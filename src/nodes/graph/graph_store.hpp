#pragma once
// The graph behind GraphDatabaseNode: a labelled property graph (nodes with an
// id, labels and properties; typed, directed relationships between them, any
// number between the same two nodes, loops included).
//
// GraphBackend is the contract callers use; InMemoryGraphBackend is its one
// implementation: one store per node registry, held in memory, never written
// out. One mutex guards the whole store, so the operations of every node and
// run sharing it are serialised; none suspends. The store is bounded: past its
// node or relationship limit a create fails with ResourceLimit and nothing
// changes.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/text/text_hash.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::graph {

// Every operation takes its own copies of its arguments. Failures are
// NodeErrors that callers pass on unchanged; a failed operation leaves the
// store as it was.
class GraphBackend {
public:
    virtual ~GraphBackend() = default;

    // The nodes a "MATCH (n:Label {key: value, ...})" text selects (see
    // parse_graph_query), as an Array of node forms {id, labels, properties}.
    virtual boost::asio::awaitable<NodeOutcome<Value>> query(std::string text) = 0;
    // The new node's id ("node_1", "node_2", ...; never reused) as a String.
    virtual boost::asio::awaitable<NodeOutcome<Value>> create_node(std::vector<std::string> labels,
                                                                   ValueMap properties) = 0;
    // Bool true once the relationship from `from_id` to `to_id` is stored.
    virtual boost::asio::awaitable<NodeOutcome<Value>> create_relationship(std::string from_id, std::string to_id,
                                                                           std::string relationship_type,
                                                                           ValueMap properties) = 0;
    // Bool true once the node and every relationship touching it are gone.
    virtual boost::asio::awaitable<NodeOutcome<Value>> delete_node(std::string node_id) = 0;
    // The nodes bearing `label` (exactly) whose properties hold every entry of
    // `filter` with an equal value of the same kind, as node forms.
    virtual boost::asio::awaitable<NodeOutcome<Value>> match_nodes(std::string label, ValueMap filter) = 0;
};

// What a query selects: one label and a filter of text values.
struct GraphPattern {
    std::string label;
    ValueMap filter;
};

// Reads the small query language: the text, trimmed, must begin with MATCH
// (in any case); the label follows the first ':' up to white space, ')' or
// '{'; an optional "{key: value, ...}" block (between the first '{' and the
// first '}') gives text filter values, unquoted. Anything else is ignored.
// ExecutionFailed "unsupported query syntax: {query}" otherwise.
NodeOutcome<GraphPattern> parse_graph_query(std::string_view query);

struct GraphLimits {
    std::size_t max_nodes = 1'000'000;
    std::size_t max_relationships = 4'000'000;
};

class InMemoryGraphBackend final : public GraphBackend {
public:
    explicit InMemoryGraphBackend(GraphLimits limits = {});

    boost::asio::awaitable<NodeOutcome<Value>> query(std::string text) override;
    boost::asio::awaitable<NodeOutcome<Value>> create_node(std::vector<std::string> labels,
                                                           ValueMap properties) override;
    boost::asio::awaitable<NodeOutcome<Value>> create_relationship(std::string from_id, std::string to_id,
                                                                   std::string relationship_type,
                                                                   ValueMap properties) override;
    boost::asio::awaitable<NodeOutcome<Value>> delete_node(std::string node_id) override;
    boost::asio::awaitable<NodeOutcome<Value>> match_nodes(std::string label, ValueMap filter) override;

    // The same operations, completed on the calling thread.
    NodeOutcome<Value> query_now(std::string_view text);
    NodeOutcome<Value> create_node_now(const std::vector<std::string>& labels, const ValueMap& properties);
    NodeOutcome<Value> create_relationship_now(std::string_view from_id, std::string_view to_id,
                                               std::string_view relationship_type, const ValueMap& properties);
    NodeOutcome<Value> delete_node_now(std::string_view node_id);
    NodeOutcome<Value> match_nodes_now(std::string_view label, const ValueMap& filter);

    std::size_t node_count() const;
    std::size_t relationship_count() const;
    // Whether every id designates its own node and every relationship is
    // listed exactly at its two ends (a check for tests).
    bool consistent() const;

private:
    struct GraphNode {
        std::string id;
        std::vector<std::string> labels;
        ValueMap properties;
        std::vector<std::uint32_t> outgoing;  // positions in relationships_
        std::vector<std::uint32_t> incoming;
    };
    struct GraphRelationship {
        std::string relationship_type;
        ValueMap properties;
        std::uint32_t source;  // positions in nodes_
        std::uint32_t target;
    };

    // Runs `work` under the lock. A store whose operation ended by an
    // exception is broken: its state may be half changed, so every later
    // operation fails.
    template <class Work>
    NodeOutcome<Value> locked(Work&& work);
    Value select(std::string_view label, const ValueMap& filter) const;
    void remove_relationship(std::uint32_t at);

    const GraphLimits limits_;
    mutable std::mutex mutex_;
    bool broken_ = false;
    std::vector<GraphNode> nodes_;
    std::vector<GraphRelationship> relationships_;
    std::unordered_map<std::string, std::uint32_t, base::TextHash, std::equal_to<>> node_index_;
    std::uint64_t next_id_ = 1;
};

}  // namespace vantiro::nodes::graph
