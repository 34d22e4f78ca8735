#pragma once
// The document store behind DocumentStoreNode: schemaless documents in named
// collections, queried by filters (see filter_match.hpp) and by an
// aggregation pipeline of $match, $group, $sort, $limit and $count stages.
//
// DocumentStoreBackend is the contract callers use; InMemoryDocumentStore is
// its one implementation: everything lives in memory, nothing is persisted,
// and no operation fails. One store exists per node registry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/sharded_map.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::document_store {

using Documents = std::vector<ValueMap>;

// Every operation takes its own copies of its arguments; results are copies,
// never references into the store. An implementation may fail an operation
// with a NodeError, which callers pass on unchanged.
class DocumentStoreBackend {
public:
    virtual ~DocumentStoreBackend() = default;

    // Stores a copy with a fresh `_id` (UUID v4 text, replacing any given) at
    // the end of the collection, creating it; the id as a String.
    virtual boost::asio::awaitable<NodeOutcome<Value>> insert(std::string collection, ValueMap document) = 0;
    // The matching documents in stored order.
    virtual boost::asio::awaitable<NodeOutcome<Documents>> find(std::string collection, ValueMap filter) = 0;
    virtual boost::asio::awaitable<NodeOutcome<std::optional<ValueMap>>> find_one(std::string collection,
                                                                                   ValueMap filter) = 0;
    // Writes every entry of `update` into each match (no operators: a "$"
    // key is a field like any other); the number of matches.
    virtual boost::asio::awaitable<NodeOutcome<std::uint64_t>> update(std::string collection, ValueMap filter,
                                                                      ValueMap update) = 0;
    // Removes the matches, keeping the others in order; the number removed.
    virtual boost::asio::awaitable<NodeOutcome<std::uint64_t>> remove(std::string collection, ValueMap filter) = 0;
    virtual boost::asio::awaitable<NodeOutcome<std::uint64_t>> count(std::string collection, ValueMap filter) = 0;
    // Runs the stages in order over a copy of the collection (empty when it
    // does not exist); an Array of Objects.
    virtual boost::asio::awaitable<NodeOutcome<Value>> aggregate(std::string collection, Documents pipeline) = 0;
};

class InMemoryDocumentStore final : public DocumentStoreBackend {
public:
    boost::asio::awaitable<NodeOutcome<Value>> insert(std::string collection, ValueMap document) override;
    boost::asio::awaitable<NodeOutcome<Documents>> find(std::string collection, ValueMap filter) override;
    boost::asio::awaitable<NodeOutcome<std::optional<ValueMap>>> find_one(std::string collection,
                                                                           ValueMap filter) override;
    boost::asio::awaitable<NodeOutcome<std::uint64_t>> update(std::string collection, ValueMap filter,
                                                              ValueMap update) override;
    boost::asio::awaitable<NodeOutcome<std::uint64_t>> remove(std::string collection, ValueMap filter) override;
    boost::asio::awaitable<NodeOutcome<std::uint64_t>> count(std::string collection, ValueMap filter) override;
    boost::asio::awaitable<NodeOutcome<Value>> aggregate(std::string collection, Documents pipeline) override;

    // The same operations, completed on the calling thread.
    std::string insert_now(std::string_view collection, ValueMap document);
    Documents find_now(std::string_view collection, const ValueMap& filter) const;
    std::optional<ValueMap> find_one_now(std::string_view collection, const ValueMap& filter) const;
    std::uint64_t update_now(std::string_view collection, const ValueMap& filter, const ValueMap& update);
    std::uint64_t remove_now(std::string_view collection, const ValueMap& filter);
    std::uint64_t count_now(std::string_view collection, const ValueMap& filter) const;
    Value aggregate_now(std::string_view collection, const Documents& pipeline) const;

private:
    base::ShardedMap<Documents> collections_;
};

// The pipeline applied to `documents` (the working list), stage by stage.
Documents run_pipeline(Documents documents, const Documents& pipeline);

}  // namespace vantiro::nodes::document_store
