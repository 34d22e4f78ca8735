// VectorUpsertNode, VectorQueryNode and VectorDeleteNode: named collections
// of embeddings with metadata in the registry's vector store.
#include "nodes/vector/vector_nodes.hpp"

#include <fmt/format.h>

#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using vector::SimilarityMetric;
using vector::VectorStore;

// The factory uses this for its three kinds, so nodes configured without a collection meet in the
// same "default" one. An upsert node with no setting therefore writes where a query node with no
// setting looks.
std::string collection_of(const ValueMap& config) {
    return get_optional_string(config, "collection").value_or("default");
}

// The port lists are functions because each is needed twice, by the node's constructor and by
// VectorFactory::metadata_of. With a single source, the ports a node declares and those in its
// registered metadata stay the same. query_vector is the one port marked true here, in step with
// execute, which fails without it.
std::vector<core::ParamDef> query_inputs() {
    return {port("query_vector", ParamType::array_of(ParamKind::Float), true, {}, "Query embedding vector"),
            port("top_k", ParamType::of(ParamKind::Integer), false, {}, "Maximum number of results (default 10)"),
            port("filter", ParamType::of(ParamKind::Object), false, {}, "Metadata field matches to filter candidates")};
}
std::vector<core::ParamDef> query_outputs() {
    return {port("results", ParamType::array_of(ParamKind::Object), false, {},
                 "Matching entries with id, score, and metadata")};
}
// Neither port is marked as required, since either is enough by itself. The rule that at least one
// must be given spans two ports, so VectorDeleteNode::execute checks it.
std::vector<core::ParamDef> delete_inputs() {
    return {port("ids", ParamType::array_of(ParamKind::String), false, {}, "IDs of vectors to delete"),
            port("filter", ParamType::of(ParamKind::Object), false, {},
                 "Metadata field matches to select vectors for deletion")};
}
std::vector<core::ParamDef> delete_outputs() {
    return {port("deleted_count", ParamType::of(ParamKind::Integer), false, {}, "Number of vectors deleted")};
}
std::vector<core::ParamDef> upsert_inputs() {
    return {port("vectors", ParamType::array_of(ParamKind::Object), true, {},
                 "Array of objects with id, embedding, and metadata fields")};
}
std::vector<core::ParamDef> upsert_outputs() {
    return {port("upserted_count", ParamType::of(ParamKind::Integer), false, {}, "Number of vectors upserted"),
            port("ids", ParamType::array_of(ParamKind::String), false, {}, "IDs of the upserted vectors")};
}

// The result points into `in`, so it is valid only while that map lives unchanged. A missing key
// and a value that is not an object both give null, which the store takes as no filter.
const ValueMap* object_at(const ValueMap& in, std::string_view key) {
    const Value* v = in.find(key);
    return v && v->is_object() ? &v->as_object() : nullptr;
}

// The settings each factory reads.
constexpr std::string_view kQueryKeys[] = {"collection", "metric"};
// Dimension is a setting of upsert alone. A query vector of another length is no error: score_of
// gives such pairs a fall-back score instead.
constexpr std::string_view kUpsertKeys[] = {"collection", "dimension"};
constexpr std::string_view kDeleteKeys[] = {"collection"};

// Collection and metric are fixed when the node is created, while the vector, the count and the
// filter come with each run. The node changes none of its own fields in execute; what runs share
// is the store.
class VectorQueryNode final : public core::nodes::PortedNode {
public:
    VectorQueryNode(std::shared_ptr<VectorStore> store, std::string collection, SimilarityMetric metric)
        : PortedNode(query_inputs(), query_outputs(), kQueryKeys), store_(std::move(store)), collection_(std::move(collection)),
          metric_(metric) {}
    std::string_view type_name() const override { return "VectorQueryNode"; }

    // `in` is taken by value, so it lives in the coroutine's frame and the pointers taken into it
    // below stay valid until the result is returned.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* query = in.find("query_vector");
        if (!query || !query->is_array()) co_return base::unexpected(NodeError::missing_input("query_vector"));
        // The braces in the name receive the item's index, so a bad third item is reported as
        // query_vector[2].
        auto vector = vector::parse_float_array(query->as_array(), "query_vector[{}]");
        if (!vector) co_return base::unexpected(std::move(vector.error()));
        // A negative count means every matching entry.
        std::size_t top_k = 10;
        // The cast turns -1 into the largest size_t, which top_indices later cuts down to the
        // number of candidates. Zero gives no hits, and a value that is not an integer leaves the
        // default of 10.
        if (const Value* k = in.find("top_k"); k && k->is_int()) top_k = static_cast<std::size_t>(k->as_int());
        const auto hits = store_->search(collection_, *vector, top_k, metric_, object_at(in, "filter"));
        core::ValueArray results;
        results.reserve(hits.size());
        for (const auto& h : hits) {
            ValueMap hit;
            hit.insert_or_assign(std::string_view("id"), Value(h.id));
            // Widening to double is exact, so the 32-bit rounding stays visible: a score of 0.1f
            // comes out as about 0.10000000149. With the Euclidean metric the score is a negated
            // distance, so it is zero or below and higher still means better.
            hit.insert_or_assign(std::string_view("score"), Value(static_cast<double>(h.score)));
            hit.insert_or_assign(std::string_view("metadata"), Value(h.metadata));
            results.emplace_back(std::move(hit));
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("results"), Value(std::move(results)));
        co_return out;
    }

private:
    std::shared_ptr<VectorStore> store_;
    std::string collection_;
    SimilarityMetric metric_;
};

// Turns a list of objects into records and hands them to the store in one call. The dimension is a
// check on incoming embeddings and is not passed to the store.
class VectorUpsertNode final : public core::nodes::PortedNode {
public:
    VectorUpsertNode(std::shared_ptr<VectorStore> store, std::string collection, std::optional<std::int64_t> dimension)
        : PortedNode(upsert_inputs(), upsert_outputs(), kUpsertKeys), store_(std::move(store)), collection_(std::move(collection)),
          dimension_(dimension) {}
    std::string_view type_name() const override { return "VectorUpsertNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* vectors = in.find("vectors");
        if (!vectors || !vectors->is_array()) co_return base::unexpected(NodeError::missing_input("vectors"));
        std::vector<vector::VectorRecord> records;
        records.reserve(vectors->as_array().size());
        // The whole list is parsed before the store is called, so a bad item fails the run with
        // nothing written. If the third of five items has no id, the first two are not stored
        // either.
        for (const Value& item : vectors->as_array()) {
            auto record = vector::parse_vector_record(item, dimension_);
            if (!record) co_return base::unexpected(std::move(record.error()));
            records.push_back(std::move(*record));
        }
        // Taken before the records are moved away. It counts input items, not distinct ids: a, b,
        // a gives 3, and the ids output lists a twice, although two records are stored.
        const std::size_t count = records.size();
        const auto ids = store_->upsert(collection_, std::move(records));
        core::ValueArray id_values;
        id_values.reserve(ids.size());
        for (const auto& id : ids) id_values.emplace_back(id);
        ValueMap out;
        out.insert_or_assign(std::string_view("upserted_count"), Value(static_cast<std::int64_t>(count)));
        out.insert_or_assign(std::string_view("ids"), Value(std::move(id_values)));
        co_return out;
    }

private:
    std::shared_ptr<VectorStore> store_;
    std::string collection_;
    std::optional<std::int64_t> dimension_;
};

// Deletes by id, by metadata filter or by both. The ids that were not found are not reported; the
// count is the sign of what was removed.
class VectorDeleteNode final : public core::nodes::PortedNode {
public:
    VectorDeleteNode(std::shared_ptr<VectorStore> store, std::string collection)
        : PortedNode(delete_inputs(), delete_outputs(), kDeleteKeys), store_(std::move(store)), collection_(std::move(collection)) {}
    std::string_view type_name() const override { return "VectorDeleteNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // The optional keeps an absent list apart from an empty one. An empty list without a
        // filter reaches the store and gives a count of 0, while no list and no filter is a
        // missing input.
        std::optional<std::vector<std::string>> ids;
        if (const Value* v = in.find("ids"); v && v->is_array()) {
            ids.emplace();
            for (const Value& id : v->as_array()) {
                // Items that are not strings are skipped, so "a" and 7 delete "a" alone. A list
                // holding just 7 ends up empty but still counts as given.
                if (id.is_string()) ids->emplace_back(id.as_string());
            }
        }
        const ValueMap* filter = object_at(in, "filter");
        if (!ids && !filter) co_return base::unexpected(NodeError::missing_input("ids or filter"));
        // The two selectors add up rather than narrow each other: a record goes if its id is
        // listed or if it matches the filter.
        const std::size_t removed = store_->remove(collection_, ids ? &*ids : nullptr, filter);
        ValueMap out;
        out.insert_or_assign(std::string_view("deleted_count"), Value(static_cast<std::int64_t>(removed)));
        co_return out;
    }

private:
    std::shared_ptr<VectorStore> store_;
    std::string collection_;
};

// Strips the port descriptions from the registered metadata; the nodes pass the same lists to
// PortedNode with the descriptions still in them.
core::NodeMetadata vector_metadata(std::string_view name, std::string_view description,
                                   std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                                   std::vector<std::string> tags) {
    return core::nodes::make_metadata(name, description, "vector", core::nodes::without_descriptions(std::move(inputs)),
                                      core::nodes::without_descriptions(std::move(outputs)), std::move(tags));
}

// One factory serves one kind, which picks both the metadata and the node that create builds. Each
// node gets its own shared pointer to the store, so the store stays alive for as long as a node
// uses it, even after the factory is gone.
class VectorFactory final : public core::nodes::MetadataFactory {
public:
    // A new kind needs a case in both switches, create and metadata_of. Without the second, the
    // factory would be built with empty metadata.
    enum class Kind : std::uint8_t { Upsert, Query, Delete };

    // metadata_of is static and takes the kind as an argument because it runs for the base class,
    // before kind_ is set.
    VectorFactory(Kind kind, std::shared_ptr<VectorStore> store)
        : MetadataFactory(metadata_of(kind)), kind_(kind), store_(std::move(store)) {}

    // Settings are read here once, so a bad metric fails when the node is created and not when it
    // first runs.
    core::CreateResult create(ValueMap config) const override {
        std::string collection = collection_of(config);
        switch (kind_) {
            case Kind::Query: {
                // Cosine applies when the setting is absent. A text that parse_metric does not
                // know is an error and does not fall back to it.
                SimilarityMetric metric = SimilarityMetric::Cosine;
                if (auto text = get_optional_string(config, "metric")) {
                    auto parsed = vector::parse_metric(*text);
                    if (!parsed) return base::unexpected(std::move(parsed.error()));
                    metric = *parsed;
                }
                return core::NodePtr(std::make_unique<VectorQueryNode>(store_, std::move(collection), metric));
            }
            case Kind::Upsert:
                // The optional goes through as it is: no value means embeddings of any length are
                // accepted, even mixed within one collection.
                return core::NodePtr(std::make_unique<VectorUpsertNode>(store_, std::move(collection),
                                                                        get_optional_integer(config, "dimension")));
            case Kind::Delete:
                return core::NodePtr(std::make_unique<VectorDeleteNode>(store_, std::move(collection)));
        }
        // Reached only if kind_ holds a value outside the enumerators, since each case above
        // returns.
        return base::unexpected(NodeError::internal("unknown vector node kind"));
    }

private:
    static core::NodeMetadata metadata_of(Kind kind) {
        switch (kind) {
            case Kind::Upsert:
                return vector_metadata("VectorUpsertNode", "Insert or update vectors with metadata in a collection",
                                       upsert_inputs(), upsert_outputs(), {"vector", "database", "upsert", "embedding"});
            case Kind::Query:
                return vector_metadata("VectorQueryNode", "Similarity search with optional metadata filters",
                                       query_inputs(), query_outputs(),
                                       {"vector", "database", "search", "similarity", "query"});
            case Kind::Delete:
                return vector_metadata("VectorDeleteNode", "Delete vectors by ID or metadata filter from a collection",
                                       delete_inputs(), delete_outputs(), {"vector", "database", "delete"});
        }
        return {};
    }

    Kind kind_;
    std::shared_ptr<VectorStore> store_;
};

}  // namespace

namespace vector {

// Stops at the first item that is not a number and returns that error, dropping what was converted
// so far. An empty array is accepted and gives an empty vector. Integers are taken too, so a list
// such as 1, 0.5 works.
NodeOutcome<std::vector<float>> parse_float_array(const core::ValueArray& items, std::string_view name_format) {
    std::vector<float> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value& v = items[i];
        if (v.is_int()) {
            // A 32-bit float holds whole numbers exactly only up to 16777216, so 16777217 is
            // stored as 16777216.
            out.push_back(static_cast<float>(v.as_int()));
        } else if (v.is_float()) {
            out.push_back(static_cast<float>(v.as_float()));
        } else {
            return base::unexpected(
                NodeError::invalid_input(fmt::format(fmt::runtime(name_format), i), "float", value_debug_text(v)));
        }
    }
    return out;
}

// Checks run from the outside in, first the object, then id, embedding and length, and the first
// failure is returned. Both id and embedding are required; metadata is not.
NodeOutcome<VectorRecord> parse_vector_record(const core::Value& item, std::optional<std::int64_t> dimension) {
    if (!item.is_object()) return base::unexpected(NodeError::invalid_input("vectors[]", "object", value_debug_text(item)));
    const ValueMap& map = item.as_object();
    const Value* id = map.find("id");
    if (!id || !id->is_string()) {
        return base::unexpected(NodeError::invalid_input("vectors[].id", "string", "missing or non-string"));
    }
    const Value* embedding = map.find("embedding");
    if (!embedding || !embedding->is_array()) {
        return base::unexpected(
            NodeError::invalid_input("vectors[].embedding", "array of floats", "missing or non-array"));
    }
    auto floats = parse_float_array(embedding->as_array(), "vectors[].embedding[{}]");
    if (!floats) return base::unexpected(std::move(floats.error()));
    // Compared after conversion, so a bad item is reported before a wrong length. With dimension 3
    // and two numbers, the error expects "dimension 3" and got "dimension 2".
    if (dimension && static_cast<std::int64_t>(floats->size()) != *dimension) {
        return base::unexpected(NodeError::invalid_input("vectors[].embedding", fmt::format("dimension {}", *dimension),
                                                         fmt::format("dimension {}", floats->size())));
    }
    // The values follow the field order of VectorRecord. Metadata that is absent or not an object
    // leaves the map empty, and such a record fails a filter that has keys.
    VectorRecord record{std::string(id->as_string()), std::move(*floats), {}};
    if (const Value* metadata = map.find("metadata"); metadata && metadata->is_object()) {
        record.metadata = metadata->as_object();
    }
    return record;
}

}  // namespace vector

// Each call makes a separate store, so vectors upserted through one registry are not found through
// another. The store is owned jointly by the factories and their nodes and goes away with the last
// of them.
void register_vector_family(core::NodeRegistry& registry) {
    // One store for the three types, so what one upserts the others find.
    auto store = std::make_shared<VectorStore>();
    (void)registry.register_factory(std::make_unique<VectorFactory>(VectorFactory::Kind::Upsert, store));
    (void)registry.register_factory(std::make_unique<VectorFactory>(VectorFactory::Kind::Query, store));
    (void)registry.register_factory(std::make_unique<VectorFactory>(VectorFactory::Kind::Delete, std::move(store)));
}

}  // namespace vantiro::nodes
