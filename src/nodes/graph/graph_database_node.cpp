// GraphDatabaseNode: one graph operation per execution against the store its
// factory shares with every node it made.
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/shared_backend.hpp"
#include "nodes/graph/graph_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using graph::GraphBackend;

constexpr std::string_view kTypeName = "GraphDatabaseNode";

// The operation is the only required port, because what else is needed depends on it. execute()
// checks the others itself, branch by branch.
std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {},
                 "Operation: query, create_node, create_relationship, delete_node, match"),
            port("query", ParamType::of(ParamKind::String), false, {}, "Cypher-like query string"),
            port("labels", ParamType::array_of(ParamKind::String), false, {}, "Labels for node creation"),
            port("properties", ParamType::of(ParamKind::Object), false, {}, "Properties for node/relationship"),
            port("node_id", ParamType::of(ParamKind::String), false, {}, "Node ID for delete operation"),
            port("from_id", ParamType::of(ParamKind::String), false, {}, "Source node ID for relationships"),
            port("to_id", ParamType::of(ParamKind::String), false, {}, "Target node ID for relationships"),
            port("relationship_type", ParamType::of(ParamKind::String), false, {}, "Relationship type string"),
            port("filter", ParamType::of(ParamKind::Object), false, {}, "Property filter for match operations")};
}
std::vector<core::ParamDef> outputs() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "Query/operation result"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Whether the operation succeeded"),
            port("node_id", ParamType::of(ParamKind::String), false, {}, "ID of the created node"),
            port("count", ParamType::of(ParamKind::Integer), false, {}, "Number of results returned")};
}

// A copy of the Object under `key`; absent or of another kind is empty.
ValueMap object_or_empty(const ValueMap& in, std::string_view key) {
    const Value* v = in.find(key);
    return v != nullptr && v->is_object() ? v->as_object() : ValueMap{};
}

// Always reports success, since a failed operation leaves execute() as a node error and never gets
// here. The node_id output is not set; create_node adds it afterwards.
ValueMap outputs_of(Value result, std::int64_t count) {
    ValueMap out;
    out.insert_or_assign(std::string_view("result"), std::move(result));
    out.insert_or_assign(std::string_view("success"), Value(true));
    out.insert_or_assign(std::string_view("count"), Value(count));
    return out;
}

// Holds no state of its own besides the shared store, so what one execution writes is there for
// other nodes from the same factory. Every branch of execute() follows the same order: check
// inputs, call the store, await, then pass on its error or wrap its value.
class GraphDatabaseNode final : public core::nodes::PortedNode {
public:
    explicit GraphDatabaseNode(std::shared_ptr<GraphBackend> store)
        : PortedNode(inputs(), outputs()), store_(std::move(store)) {}
    std::string_view type_name() const override { return kTypeName; }

    // The inputs are taken by value, so they live in the coroutine frame and remain valid across
    // each co_await. The reference to the operation name relies on this frame too, as the final
    // error still uses it.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto operation = get_required_string(in, "operation");
        if (!operation) co_return base::unexpected(std::move(operation.error()));
        const std::string& op = *operation;

        // These two share a branch because both yield a value whose size becomes the count. The
        // initial Null in found is a placeholder that either path replaces before it is read.
        if (op == "query" || op == "match") {
            NodeOutcome<Value> found = Value();
            if (op == "query") {
                auto text = get_required_string(in, "query");
                if (!text) co_return base::unexpected(std::move(text.error()));
                auto call = store_->query(std::move(*text));
                found = co_await std::move(call);
            } else {
                const Value* labels = in.find("labels");
                // The order of the tests matters: kind and emptiness have to be known before
                // front() is touched. Matching uses the first label only, so ["A", "B"] looks for
                // A, and a first item that is not a string counts as missing labels.
                if (labels == nullptr || !labels->is_array() || labels->as_array().empty() ||
                    !labels->as_array().front().is_string()) {
                    co_return base::unexpected(NodeError::missing_input("labels"));
                }
                // The label is copied into a string of its own for the store. An absent filter, or
                // one that is not an Object, is passed as an empty map.
                auto call = store_->match_nodes(std::string(labels->as_array().front().as_string()),
                                                object_or_empty(in, "filter"));
                found = co_await std::move(call);
            }
            if (!found) co_return base::unexpected(std::move(found.error()));
            // Counted before the next line moves the value away. An Array of three gives 3; a
            // value of any other kind gives 0, even when it is not Null.
            const auto n = static_cast<std::int64_t>(found->is_array() ? found->as_array().size() : 0);
            co_return outputs_of(std::move(*found), n);
        }
        if (op == "create_node") {
            const Value* labels = in.find("labels");
            // Looser than match: the array may be empty, and items that are not strings are
            // skipped, so ["A", 5, "B"] creates a node with labels A and B.
            if (labels == nullptr || !labels->is_array()) co_return base::unexpected(NodeError::missing_input("labels"));
            std::vector<std::string> names;
            for (const Value& label : labels->as_array()) {
                if (label.is_string()) names.emplace_back(label.as_string());
            }
            auto call = store_->create_node(std::move(names), object_or_empty(in, "properties"));
            auto id = co_await std::move(call);
            if (!id) co_return base::unexpected(std::move(id.error()));
            // The new ID goes out through node_id, while result stays Null and count is 1 for the
            // one node created.
            ValueMap out = outputs_of(Value(), 1);
            out.insert_or_assign(std::string_view("node_id"), std::move(*id));
            co_return out;
        }
        // All three strings are checked before the store is called, so a missing one leaves the
        // graph untouched. They are read in the order from_id, to_id, relationship_type, and the
        // first missing one is the one reported.
        if (op == "create_relationship") {
            auto from = get_required_string(in, "from_id");
            if (!from) co_return base::unexpected(std::move(from.error()));
            auto to = get_required_string(in, "to_id");
            if (!to) co_return base::unexpected(std::move(to.error()));
            auto type = get_required_string(in, "relationship_type");
            if (!type) co_return base::unexpected(std::move(type.error()));
            auto call = store_->create_relationship(std::move(*from), std::move(*to), std::move(*type),
                                                    object_or_empty(in, "properties"));
            auto done = co_await std::move(call);
            if (!done) co_return base::unexpected(std::move(done.error()));
            // The count is a fixed 1 for the single relationship asked for; it is not derived from
            // the value the store returned.
            co_return outputs_of(std::move(*done), 1);
        }
        if (op == "delete_node") {
            auto id = get_required_string(in, "node_id");
            if (!id) co_return base::unexpected(std::move(id.error()));
            auto call = store_->delete_node(std::move(*id));
            auto done = co_await std::move(call);
            if (!done) co_return base::unexpected(std::move(done.error()));
            // As with relationships, 1 stands for the one request the store accepted without an
            // error, whatever value it returned.
            co_return outputs_of(std::move(*done), 1);
        }
        // Reached only when no branch above matched, since each of them returns on all its paths.
        // The comparison is exact, so "Query" ends up here.
        co_return base::unexpected(NodeError::invalid_input(
            "operation", "query, create_node, create_relationship, delete_node, or match", op));
    }

private:
    // Shared ownership keeps the store alive for as long as any node still holds it, even once the
    // factory is gone.
    std::shared_ptr<GraphBackend> store_;
};

// Built from the same inputs() and outputs() as the node's own ports, so the two cannot drift
// apart; just the descriptions are stripped here.
core::NodeMetadata metadata() {
    return core::nodes::make_metadata(
        kTypeName, "Execute graph database operations (create, query, delete nodes and relationships)", "graph_db",
        core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
        {"graph", "database", "neo4j", "cypher"});
}

}  // namespace

// The caller picks the store, so another GraphBackend can be plugged in without touching the node.
std::unique_ptr<core::NodeFactory> make_graph_database_factory(std::shared_ptr<GraphBackend> store) {
    return make_shared_backend_factory<GraphDatabaseNode>(metadata(), std::move(store));
}

// Creates one store per call, and nodes made through this registration share it. A second call,
// for another registry, gets a separate store with none of the first one's nodes.
void register_graph_database(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_graph_database_factory(std::make_shared<graph::InMemoryGraphBackend>()));
}

}  // namespace vantiro::nodes
