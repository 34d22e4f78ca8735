// DocumentStoreNode: one document-database operation per execution against
// the store its factory shares with every node it made.
#include <string>
#include <string_view>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/value_conversions.hpp"
#include "nodes/document_store/document_store_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using document_store::DocumentStoreBackend;

// Used both by type_name() and by the factory's metadata, so the name a node reports and the name
// its factory is listed under cannot drift apart.
constexpr std::string_view kTypeName = "DocumentStoreNode";

// Only operation and collection are marked required, because which of the other ports is needed
// depends on the operation. execute() checks those itself, branch by branch.
std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {},
                 "Operation: insert, find, update, delete, aggregate, count"),
            port("collection", ParamType::of(ParamKind::String), true, {}, "Target collection name"),
            port("document", ParamType::of(ParamKind::Object), false, {}, "Document to insert"),
            port("filter", ParamType::of(ParamKind::Object), false, {}, "Query filter"),
            port("update", ParamType::of(ParamKind::Object), false, {}, "Fields to update"),
            port("pipeline", ParamType::array_of(ParamKind::Object), false, {}, "Aggregation pipeline stages")};
}
// A successful run sets result, count and success; document_id is added by insert alone. A failed
// run yields an error instead of these ports, so success is not set to false here.
std::vector<core::ParamDef> outputs() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "Query/operation result"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Whether the operation succeeded"),
            port("count", ParamType::of(ParamKind::Integer), false, {}, "Number of affected/returned documents"),
            port("document_id", ParamType::of(ParamKind::String), false, {}, "ID of the inserted document")};
}

// The Object under `key`, or nothing when absent or of another kind.
const ValueMap* object_of(const ValueMap& in, std::string_view key) {
    const Value* v = in.find(key);
    // The pointer borrows from `in` and is good only while that map keeps the entry. A value of
    // the wrong kind looks the same as an absent one to the callers: insert, update and delete
    // report a missing input, while find and count go on with an empty filter.
    return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// Called only once the store has answered without an error, which is why success can be fixed to
// true.
ValueMap outputs_of(Value result, std::uint64_t count) {
    ValueMap out;
    out.insert_or_assign(std::string_view("result"), std::move(result));
    out.insert_or_assign(std::string_view("count"), Value(static_cast<std::int64_t>(count)));
    out.insert_or_assign(std::string_view("success"), Value(true));
    return out;
}

class DocumentStoreNode final : public core::nodes::PortedNode {
public:
    explicit DocumentStoreNode(std::shared_ptr<DocumentStoreBackend> store)
        : PortedNode(inputs(), outputs()), store_(std::move(store)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Reads operation and collection first, then picks a branch by exact, case-sensitive name.
    // Each branch checks its own inputs before it moves the collection name into a store call, so
    // a rejected input leaves the store untouched. An error from the store is passed on as it
    // came.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto operation = get_required_string(in, "operation");
        if (!operation) co_return base::unexpected(std::move(operation.error()));
        auto collection = get_required_string(in, "collection");
        if (!collection) co_return base::unexpected(std::move(collection.error()));
        // `operation` is not moved from on the success path, so this reference stays valid across
        // every co_await below.
        const std::string& op = *operation;

        if (op == "insert") {
            const ValueMap* document = object_of(in, "document");
            // An empty Object passes; only an absent or non-Object document is refused.
            if (document == nullptr) co_return base::unexpected(NodeError::missing_input("document"));
            auto call = store_->insert(std::move(*collection), *document);
            auto id = co_await std::move(call);
            if (!id) co_return base::unexpected(std::move(id.error()));
            // An insert has no result value of its own: the new ID travels in document_id and
            // count is fixed at 1.
            ValueMap out = outputs_of(Value(), 1);
            out.insert_or_assign(std::string_view("document_id"), std::move(*id));
            co_return out;
        }
        if (op == "find" || op == "count") {
            // The filter is optional for reading. Without an Object here the filter is empty,
            // which by the filter language's rule matches every document.
            const ValueMap* given = object_of(in, "filter");
            ValueMap filter = given != nullptr ? *given : ValueMap{};
            if (op == "count") {
                auto call = store_->count(std::move(*collection), std::move(filter));
                auto n = co_await std::move(call);
                if (!n) co_return base::unexpected(std::move(n.error()));
                // The number goes out twice: with 3 matching documents, both result and count are
                // 3.
                co_return outputs_of(Value(static_cast<std::int64_t>(*n)), *n);
            }
            auto call = store_->find(std::move(*collection), std::move(filter));
            auto found = co_await std::move(call);
            if (!found) co_return base::unexpected(std::move(found.error()));
            core::ValueArray docs;
            docs.reserve(found->size());
            for (ValueMap& d : *found) docs.emplace_back(std::move(d));
            // Taken before `docs` is moved: the order in which call arguments are evaluated is not
            // fixed, so reading docs.size() inside the call below could see the emptied array.
            const std::uint64_t n = docs.size();
            co_return outputs_of(Value(std::move(docs)), n);
        }
        // Unlike find and count, the changing operations insist on a filter, so leaving it out
        // cannot select the whole collection by default. An Object with no entries still passes
        // this check.
        if (op == "update" || op == "delete") {
            const ValueMap* filter = object_of(in, "filter");
            if (filter == nullptr) co_return base::unexpected(NodeError::missing_input("filter"));
            // The 0 is only a starting value; both branches overwrite it before it is read.
            NodeOutcome<std::uint64_t> n = std::uint64_t{0};
            if (op == "update") {
                const ValueMap* update = object_of(in, "update");
                // Checked after the filter, so when both inputs are missing the error names
                // filter.
                if (update == nullptr) co_return base::unexpected(NodeError::missing_input("update"));
                auto call = store_->update(std::move(*collection), *filter, *update);
                n = co_await std::move(call);
            } else {
                auto call = store_->remove(std::move(*collection), *filter);
                n = co_await std::move(call);
            }
            if (!n) co_return base::unexpected(std::move(n.error()));
            co_return outputs_of(Value(), *n);
        }
        if (op == "aggregate") {
            const Value* pipeline = in.find("pipeline");
            // An empty Array is accepted; an absent pipeline and one of another kind give the same
            // error.
            if (pipeline == nullptr || !pipeline->is_array()) {
                co_return base::unexpected(NodeError::missing_input("pipeline"));
            }
            auto call = store_->aggregate(std::move(*collection), collect_object_maps(pipeline->as_array()));
            auto result = co_await std::move(call);
            if (!result) co_return base::unexpected(std::move(result.error()));
            // An Array result of 4 elements gives count 4, and a result of any other kind gives 0.
            // The size is read before the result is moved out.
            const std::uint64_t n = result->is_array() ? result->as_array().size() : 0;
            co_return outputs_of(std::move(*result), n);
        }
        // Reached only with a valid collection, so a run with both an unknown operation and no
        // collection reports the collection.
        co_return base::unexpected(
            NodeError::invalid_input("operation", "insert, find, update, delete, count, or aggregate", op));
    }

private:
    std::shared_ptr<DocumentStoreBackend> store_;
};

class DocumentStoreFactory final : public core::nodes::MetadataFactory {
public:
    explicit DocumentStoreFactory(std::shared_ptr<DocumentStoreBackend> store)
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Execute document database operations (insert, find, update, delete, aggregate)",
              "document_store", core::nodes::without_descriptions(inputs()),
              core::nodes::without_descriptions(outputs()), {"document", "database", "mongodb", "nosql"}, "1.0.0")),
          store_(std::move(store)) {}
    // The config is ignored: the store is all a node needs, and each node takes its own shared
    // reference to it.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<DocumentStoreNode>(store_));
    }

private:
    std::shared_ptr<DocumentStoreBackend> store_;
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_document_store_factory(std::shared_ptr<DocumentStoreBackend> store) {
    return std::make_unique<DocumentStoreFactory>(std::move(store));
}

// No reference to the new store is kept here, so its documents live as long as the factory and the
// nodes made from it.
void register_document_store(core::NodeRegistry& registry) {
    (void)registry.register_factory(
        make_document_store_factory(std::make_shared<document_store::InMemoryDocumentStore>()));
}

}  // namespace vantiro::nodes
