// EdgeDataNode: keyed data entries in one process-wide store, each kept in
// its minimal JSON form with a SHA-256 digest of that text and a version
// counter; store, retrieve, delete, sync, validate, diff and list.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "base/json/codec.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/edge/edge_data_store.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"

namespace vantiro::nodes {
namespace edge {

EdgeDataStore& edge_data_store() {
    static EdgeDataStore store;  // built once, even when first reached from several threads
    return store;
}

// Works on the text, not on the value, so equal digests for equal values depend on minimal_json
// writing one fixed form. {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1} and so share a
// digest.
std::string data_digest(std::string_view json_text) { return base::sha256_hex(json_text); }

std::string minimal_json(const core::Value& value) {
    std::string out;
    core::write_value_json(out, value);
    return out;
}

core::ValueMap list_keys(const EdgeDataStore& store) {
    core::ValueArray keys;
    // The result is not a snapshot: a key added to a shard that was already passed is missed. The
    // callback runs under a read lock and must not write to the store.
    store.for_each([&](std::string_view key, const EdgeDataEntry&) { keys.emplace_back(key); });
    core::ValueMap out;
    out.insert_or_assign(std::string_view("keys"), core::Value(std::move(keys)));
    out.insert_or_assign(std::string_view("message"), core::Value("Listed all keys"));
    out.insert_or_assign(std::string_view("success"), core::Value(true));
    return out;
}

}  // namespace edge

namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using edge::EdgeDataEntry;

constexpr std::string_view kTypeName = "EdgeDataNode";
// Used for the error text only; the choice itself is made in run, and the description of the
// operation port repeats the same names. A new operation has to be added in all three.
constexpr std::string_view kOperations = "store, retrieve, delete, sync, validate, diff, list";

std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {},
                 "Operation: store, retrieve, delete, sync, validate, diff, list"),
            port("key", ParamType::of(ParamKind::String), false, {}, "Data key"),
            port("data", ParamType::of(ParamKind::Any), false, {}, "Data to store"),
            port("source_key", ParamType::of(ParamKind::String), false, {}, "Source key for sync/diff"),
            port("target_key", ParamType::of(ParamKind::String), false, {}, "Target key for sync/diff")};
}
std::vector<core::ParamDef> outputs() {
    return {port("data", ParamType::of(ParamKind::Any), false, {}, "Retrieved data"),
            port("hash", ParamType::of(ParamKind::String), false, {}, "Data hash"),
            port("version", ParamType::of(ParamKind::Integer), false, {}, "Data version"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Operation success"),
            port("message", ParamType::of(ParamKind::String), false, {}, "Result message"),
            port("valid", ParamType::of(ParamKind::Bool), false, {}, "Validation result"),
            port("keys", ParamType::array_of(ParamKind::String), false, {}, "List of keys"),
            port("diff", ParamType::of(ParamKind::Object), false, {}, "Diff result")};
}

// Lists fewer ports than inputs() and outputs() do; source_key and target_key, for example, are
// declared only there.
core::NodeMetadata type_metadata() {
    return core::nodes::make_metadata(
        kTypeName, "Data synchronization, replication, and validation", "edge",
        {port("operation", ParamType::of(ParamKind::String), true), port("key", ParamType::of(ParamKind::String)),
         port("data", ParamType::of(ParamKind::Any))},
        {port("data", ParamType::of(ParamKind::Any)), port("success", ParamType::of(ParamKind::Bool))},
        {"data", "sync", "edge"});
}

using edge::put;

// Writes `entry` under `key` with the next version of that key.
NodeOutcome<std::int64_t> write_entry(std::string_view key, const std::string& json, const std::string& hash) {
    // store_op and sync_op both write through this function, so the key length is checked here
    // once for both.
    if (auto too_long = edge::check_text_size("edge data key", key)) return base::unexpected(std::move(*too_long));
    auto& store = edge::edge_data_store();
    std::int64_t version = 0;
    // The version is derived inside the callback from the entry being replaced. Reading it
    // beforehand with a separate call would let two writers take the same number.
    const bool written = store.put(key, [&](const EdgeDataEntry* current) {
        // A first write gives 1 and the next gives 2. Deleting a key drops its counter too, so a
        // later write starts again at 1; a version is therefore not unique over the life of a key.
        version = current != nullptr ? current->version + 1 : 1;
        return EdgeDataEntry{json, hash, version};
    });
    if (!written) return base::unexpected(edge::store_full("edge data store", store.capacity()));
    return version;
}

NodeOutcome<ValueMap> store_op(const ValueMap& in) {
    auto key = get_required_string(in, "key");
    if (!key) return base::unexpected(std::move(key.error()));
    const Value* data = in.find("data");
    // A missing "data" input is not an error: it is stored as JSON null, the four bytes "null".
    std::string json = edge::minimal_json(data != nullptr ? *data : Value());
    // Measures the serialised text, not the value in memory. Exactly 1,048,576 bytes pass and one
    // more is refused, before any time goes into the digest.
    if (json.size() > edge::kMaxEntryBytes) {
        return base::unexpected(NodeError::resource_limit(
            "edge data entry", fmt::format("{} bytes of JSON per entry", edge::kMaxEntryBytes)));
    }
    std::string hash = edge::data_digest(json);
    auto version = write_entry(*key, json, hash);
    if (!version) return base::unexpected(std::move(version.error()));
    ValueMap out;
    put(out, "key", Value(*key));
    put(out, "hash", Value(std::move(hash)));
    put(out, "version", Value(*version));
    put(out, "success", Value(true));
    put(out, "message", Value("Data stored successfully"));
    return out;
}

NodeOutcome<ValueMap> retrieve_op(const ValueMap& in) {
    auto key = get_required_string(in, "key");
    if (!key) return base::unexpected(std::move(key.error()));
    // Copies the entry out, so the parsing below works on a private copy and does not keep other
    // users of that shard waiting.
    auto entry = edge::edge_data_store().read(
        *key, [](const EdgeDataEntry* e) { return e ? std::optional<EdgeDataEntry>(*e) : std::nullopt; });
    if (!entry) return base::unexpected(NodeError::execution_failed(fmt::format("key '{}' not found", *key)));
    // The value is rebuilt from its JSON text, so types that JSON lacks do not come back as they
    // went in: bytes return as base64 text and a non-finite float as null. Text that does not
    // parse gives null data, with the hash and version still reported.
    auto data = base::json::from_json<Value>(entry->json);
    ValueMap out;
    put(out, "data", data ? std::move(*data) : Value());
    put(out, "hash", Value(entry->hash));
    put(out, "version", Value(entry->version));
    put(out, "success", Value(true));
    put(out, "message", Value(fmt::format("Retrieved data for key '{}'", *key)));
    return out;
}

NodeOutcome<ValueMap> delete_op(const ValueMap& in) {
    auto key = get_required_string(in, "key");
    if (!key) return base::unexpected(std::move(key.error()));
    // A key that is absent gives success false and a message, unlike retrieve_op, which fails with
    // an error.
    const bool removed = edge::edge_data_store().erase(*key);
    ValueMap out;
    put(out, "success", Value(removed));
    put(out, "message", Value(removed ? fmt::format("Deleted key '{}'", *key) : fmt::format("Key '{}' not found", *key)));
    return out;
}

// Copies one entry over another in two separate store calls, so no lock on the source is held
// while the target is written. A change to the source between the calls is not carried over. Equal
// source and target keys work too and simply raise the version.
NodeOutcome<ValueMap> sync_op(const ValueMap& in) {
    auto source = get_required_string(in, "source_key");
    if (!source) return base::unexpected(std::move(source.error()));
    auto target = get_required_string(in, "target_key");
    if (!target) return base::unexpected(std::move(target.error()));
    auto entry = edge::edge_data_store().read(
        *source, [](const EdgeDataEntry* e) { return e ? std::optional<EdgeDataEntry>(*e) : std::nullopt; });
    if (!entry) {
        return base::unexpected(NodeError::execution_failed(fmt::format("source key '{}' not found", *source)));
    }
    // The text is unchanged, so its stored hash is passed on without a new digest, and its size
    // was already checked by store_op. The version is not copied: a source at 7 written over a
    // target at 2 leaves the target at 3.
    auto version = write_entry(*target, entry->json, entry->hash);
    if (!version) return base::unexpected(std::move(version.error()));
    ValueMap out;
    put(out, "source_key", Value(*source));
    put(out, "target_key", Value(*target));
    put(out, "success", Value(true));
    put(out, "message", Value("Data synchronized successfully"));
    return out;
}

NodeOutcome<ValueMap> validate_op(const ValueMap& in) {
    auto key = get_required_string(in, "key");
    if (!key) return base::unexpected(std::move(key.error()));
    auto entry = edge::edge_data_store().read(
        *key, [](const EdgeDataEntry* e) { return e ? std::optional<EdgeDataEntry>(*e) : std::nullopt; });
    if (!entry) return base::unexpected(NodeError::execution_failed(fmt::format("key '{}' not found", *key)));
    // Digests the stored text again instead of parsing it, since the hash was made from exactly
    // that text.
    std::string computed = edge::data_digest(entry->json);
    const bool valid = computed == entry->hash;
    ValueMap out;
    put(out, "valid", Value(valid));
    put(out, "stored_hash", Value(entry->hash));
    put(out, "computed_hash", Value(std::move(computed)));
    // Success means that the check ran. A mismatch also gives success true, so callers have to
    // read "valid" for the result.
    put(out, "success", Value(true));
    put(out, "message", Value(valid ? "Data integrity verified" : "Data integrity check FAILED"));
    return out;
}

NodeOutcome<ValueMap> diff_op(const ValueMap& in) {
    auto source = get_required_string(in, "source_key");
    if (!source) return base::unexpected(std::move(source.error()));
    auto target = get_required_string(in, "target_key");
    if (!target) return base::unexpected(std::move(target.error()));
    // Holds just what the comparison needs, so the JSON text, which may be up to 1 MiB per entry,
    // is not copied out of the store.
    struct Mark {
        std::string hash;
        std::int64_t version;
    };
    const auto mark = [](const std::string& key) {
        return edge::edge_data_store().read(key, [](const EdgeDataEntry* e) {
            return e ? std::optional<Mark>(Mark{e->hash, e->version}) : std::nullopt;
        });
    };
    // Each key is read by its own call, so the two marks may come from different moments if a
    // writer is active. When both keys are absent, the source is the one reported.
    auto s = mark(*source);
    if (!s) return base::unexpected(NodeError::execution_failed(fmt::format("source key '{}' not found", *source)));
    auto t = mark(*target);
    if (!t) return base::unexpected(NodeError::execution_failed(fmt::format("target key '{}' not found", *target)));
    // Versions are reported but do not count: the same text at version 1 under one key and version
    // 5 under another is identical.
    const bool identical = s->hash == t->hash;
    ValueMap diff;
    put(diff, "identical", Value(identical));
    put(diff, "source_hash", Value(s->hash));
    put(diff, "source_key", Value(*source));
    put(diff, "source_version", Value(s->version));
    put(diff, "target_hash", Value(t->hash));
    put(diff, "target_key", Value(*target));
    put(diff, "target_version", Value(t->version));
    ValueMap out;
    put(out, "diff", Value(std::move(diff)));
    put(out, "identical", Value(identical));
    put(out, "success", Value(true));
    put(out, "message", Value(identical ? "Data entries are identical" : "Data entries differ"));
    return out;
}

// Names are matched exactly, including case. Each operation reads its own keys from the input, so
// "list" works with nothing but the operation set.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    auto op = get_required_string(in, "operation");
    if (!op) return base::unexpected(std::move(op.error()));
    if (*op == "store") return store_op(in);
    if (*op == "retrieve") return retrieve_op(in);
    if (*op == "delete") return delete_op(in);
    if (*op == "sync") return sync_op(in);
    if (*op == "validate") return validate_op(in);
    if (*op == "diff") return diff_op(in);
    if (*op == "list") return edge::list_keys(edge::edge_data_store());
    return base::unexpected(edge::unknown_operation(kOperations, *op));
}

// Has no fields of its own: the entries live in the shared store, so any instance sees what
// another has written.
class EdgeDataNode final : public core::nodes::PortedNode {
public:
    EdgeDataNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }
};

class EdgeDataFactory final : public core::nodes::MetadataFactory {
public:
    EdgeDataFactory() : MetadataFactory(type_metadata()) {}
    // The configuration is ignored, so creation cannot fail because of its content.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<EdgeDataNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_edge_data_factory() { return std::make_unique<EdgeDataFactory>(); }

}  // namespace vantiro::nodes
