/*
 * Turns a data model into workflow nodes, one for each kind of operation on its rows, and
 * registers them. Registration builds a factory per kind, and a factory makes nodes whose ports
 * come from the same function that fills its metadata. When a node executes, it settles the tenant
 * first, packs the model, the express API and the tenant into a by-value run state, and hands that
 * to the coroutine for its kind. The coroutine checks the inputs, calls the express API and shapes
 * the output map. The bypass authority is held per thread, so it must be set on the thread that
 * calls execute, before that call.
 */
#include "tarnwell/nodes/model_nodes.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "core/error_source.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "tarnwell/diagnostics/event_text.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/statements/filter.hpp"
#include "tarnwell/tenancy/scope_proof.hpp"

namespace vantiro::tarnwell {

namespace {

using core::NodeError;
using core::NodeResult;
using core::NodeTask;
using core::ParamDef;
using core::ParamKind;
using core::ParamType;
using core::Value;
using core::ValueMap;

constexpr std::string_view kCrudTarget = "vantiro_tarnwell::nodes::crud";
constexpr std::string_view kBulkTarget = "vantiro_tarnwell::nodes::bulk";
// Applies when the "limit" input is absent or is not an integer.
constexpr std::int64_t kDefaultListLimit = 100;
// A larger requested limit is cut down to this without an error.
constexpr std::int64_t kMaxListLimit = 1000;

// Optional by default: a node that takes one of several inputs leaves them all optional and checks
// the combination when it runs.
ParamDef port(std::string_view name, ParamType type, bool required = false) {
    ParamDef p;
    p.name = core::SharedText(name);
    p.param_type = std::move(type);
    p.required = required;
    return p;
}
ParamType of(ParamKind k) { return ParamType::of(k); }

// The port type of a key: Integer, Float, Text and Boolean map to their own
// kind, anything else to text; integer when the model has no such field.
ParamType key_port_type(const ModelDefinition& model) {
    const FieldDef* key = model.find_field(model.primary_key_column());
    if (!key) return of(ParamKind::Integer);
    switch (key->field_type.kind()) {
        case FieldKind::Integer: return of(ParamKind::Integer);
        case FieldKind::Float: return of(ParamKind::Float);
        case FieldKind::Boolean: return of(ParamKind::Bool);
        default: return of(ParamKind::String);
    }
}

// A writable field's port type, looking through one Provenance wrapper.
ParamType field_port_type(const FieldType& type) {
    switch (type.base_kind()) {
        case FieldKind::Integer: return of(ParamKind::Integer);
        case FieldKind::Float: return of(ParamKind::Float);
        case FieldKind::Boolean: return of(ParamKind::Bool);
        case FieldKind::Json: return of(ParamKind::Object);
        default: return of(ParamKind::String);
    }
}

// Each port carries over the field's required flag, so a create node demands exactly the fields
// that the model marks as required.
std::vector<ParamDef> field_ports(const ModelDefinition& model) {
    std::vector<ParamDef> ports;
    for (const FieldDef* f : model.writable_fields()) {
        // A port is addressed by its name, so a field without one could not be fed and gets no
        // port.
        if (f->name.empty()) continue;
        ports.push_back(port(f->name, field_port_type(f->field_type), f->is_required));
    }
    return ports;
}

struct Ports {
    std::vector<ParamDef> inputs;
    std::vector<ParamDef> outputs;
};

// The names given here are the contract with the *_run coroutines: inputs are looked up, and
// outputs returned, under plain string keys, and the compiler does not check that the two sides
// agree. Rename a port here and in its coroutine together.
Ports ports_of(ModelNodeKind kind, const ModelDefinition& model) {
    const ParamType object = of(ParamKind::Object);
    const ParamType integer = of(ParamKind::Integer);
    const ParamType boolean = of(ParamKind::Bool);
    const ParamType text = of(ParamKind::String);
    const ParamType objects = ParamType::array_of(ParamKind::Object);
    switch (kind) {
        case ModelNodeKind::Create:
            return {field_ports(model), {port("record", object), port("id", key_port_type(model))}};
        case ModelNodeKind::Read:
            return {{port("id", key_port_type(model), true), port("include_deleted", boolean)},
                    {port("record", object), port("found", boolean)}};
        // Nothing is marked required, because a filter or a key will do; update_run rejects the
        // call when both are missing.
        case ModelNodeKind::Update:
            return {{port("filter", object), port("fields", object), port("id", text)}, {port("updated_count", integer)}};
        case ModelNodeKind::Delete:
            return {{port("id", key_port_type(model)), port("filter", object)},
                    {port("deleted_count", integer), port("soft_deleted", boolean)}};
        case ModelNodeKind::List:
            return {{port("filter", object), port("order_by", text), port("order_dir", text), port("limit", integer),
                     port("offset", integer), port("include_deleted", boolean)},
                    {port("records", objects), port("count", integer), port("total", integer)}};
        case ModelNodeKind::Upsert: {
            // Built step by step because the number of field ports depends on the model. The key
            // port comes first and is optional: an upsert without a key is counted as a create.
            std::vector<ParamDef> inputs{port("id", key_port_type(model))};
            for (auto& p : field_ports(model)) inputs.push_back(std::move(p));
            return {std::move(inputs), {port("record", object), port("created", boolean)}};
        }
        case ModelNodeKind::Count:
            return {{port("filter", object), port("include_deleted", boolean)}, {port("count", integer)}};
        case ModelNodeKind::BulkCreate:
            return {{port("items", objects, true)}, {port("created_count", integer), port("records", objects)}};
        case ModelNodeKind::BulkUpdate:
            return {{port("items", objects, true)}, {port("updated_count", integer)}};
        case ModelNodeKind::BulkDelete:
            return {{port("ids", ParamType::array_of(ParamKind::Integer)), port("filter", object)},
                    {port("deleted_count", integer)}};
        case ModelNodeKind::BulkUpsert:
            return {{port("items", objects, true)},
                    {port("created_count", integer), port("updated_count", integer), port("records", objects)}};
    }
    // Reached only by a value outside the enumerators handled above; such a node has no ports, and
    // its execute reports an internal error.
    return {};
}

std::string description_of(ModelNodeKind kind, std::string_view model) {
    switch (kind) {
        case ModelNodeKind::Create: return fmt::format("Insert a single {} row", model);
        case ModelNodeKind::Read: return fmt::format("Read a single {} by primary key", model);
        case ModelNodeKind::Update: return fmt::format("Update {} rows matching a filter", model);
        case ModelNodeKind::Delete: return fmt::format("Delete a {} by primary key", model);
        case ModelNodeKind::List: return fmt::format("List {} with filters, ordering, pagination", model);
        case ModelNodeKind::Upsert: return fmt::format("Insert or update a {}", model);
        case ModelNodeKind::Count: return fmt::format("Count {} rows matching a filter", model);
        case ModelNodeKind::BulkCreate: return fmt::format("Bulk insert {} rows", model);
        case ModelNodeKind::BulkUpdate: return fmt::format("Bulk update {} rows", model);
        case ModelNodeKind::BulkDelete: return fmt::format("Bulk delete {} rows by ID", model);
        case ModelNodeKind::BulkUpsert: return fmt::format("Bulk upsert {} rows", model);
    }
    return {};
}

// Relies on the enumerators' order: the bulk kinds must stay together at the end, starting with
// BulkCreate. A single-record kind added after them would be tagged as bulk.
bool is_bulk(ModelNodeKind kind) noexcept { return kind >= ModelNodeKind::BulkCreate; }

// The kind word comes first, so Create on a model named "Order" gives "CreateOrder". This is the
// name that the registry looks up, so changing the format breaks workflows that refer to it.
std::string type_name_of(ModelNodeKind kind, std::string_view model) {
    return fmt::format("{}{}", model_node_kind_word(kind), model);
}

// ---- errors ----

NodeError failed(const TarnWellError& error) {
    // Keeps both forms of the error: its text as the message, and the error itself as the source
    // for callers that want to inspect it.
    return NodeError::execution_failed(error.to_string(), core::error_source_from(error));
}

// ---- per-run state ----

// What one run works with: the model, the express API and the tenant (none
// for an unscoped run).
struct Run {
    // Shared ownership keeps the model and the API alive while a coroutine is suspended, even if
    // the node that started it is gone.
    std::shared_ptr<const ModelDefinition> model;
    std::shared_ptr<TarnWellExpress> express;
    std::optional<std::string> tenant;

    // Returns a reference into the model, so it is valid only as long as this Run or another owner
    // keeps the model alive.
    const std::string& name() const { return model->name; }
    WriteScope scope() const { return WriteScope{tenant, std::nullopt}; }
    // A scoped record leaves the tenant column out.
    ValueMap shown(ValueMap record) const {
        // An unscoped run keeps the column, since its rows may belong to different tenants and the
        // column tells them apart.
        if (tenant && model->is_multi_tenant) record.erase(model->tenant_column_name());
        return record;
    }
};

// A value of another type counts as missing: the text "true" gives nullopt, which the callers turn
// into false.
std::optional<bool> bool_input(const ValueMap& inputs, std::string_view key) {
    const Value* v = inputs.find(key);
    if (v && v->is_bool()) return v->as_bool();
    return std::nullopt;
}

base::Result<std::vector<FilterCondition>, TarnWellError> filter_input(const Run& run, const ValueMap& inputs) {
    const Value* f = inputs.find("filter");
    // No filter means an empty list, that is, no restriction. That suits list and count; the
    // delete kinds check that a filter is present before they call this, so that a missing input
    // is an error and not a delete without conditions.
    if (!f) return std::vector<FilterCondition>{};
    return parse_filter(*f, *run.model);
}

// Takes the records by value so that each can be moved through shown(), which strips the tenant
// column on a scoped run.
Value records_value(const Run& run, std::vector<ValueMap> records) {
    core::ValueArray out;
    out.reserve(records.size());
    for (auto& r : records) out.emplace_back(Value(run.shown(std::move(r))));
    return Value(std::move(out));
}

// ---- the single-record kinds ----

NodeTask create_run(Run run, ValueMap inputs) {
    VANTIRO_DEBUG(kCrudTarget, "executing create", diag::str("model", run.name()));
    // The run state and the inputs are coroutine parameters taken by value, so they live in the
    // coroutine's frame across this suspension. References to execute's locals would dangle by
    // now.
    auto created = co_await run.express->create_scoped(run.name(), std::move(inputs), true, run.scope());
    if (!created) co_return base::unexpected(failed(created.error()));
    const Value* key = created->find(run.model->primary_key_column());
    // The key is copied out before the record is moved into the output; the pointer into the
    // record must not be used after that.
    Value id = key ? *key : Value();
    co_return ValueMap{{"record", Value(run.shown(std::move(*created)))}, {"id", std::move(id)}};
}

// Tells three outcomes apart: a failed read is an error, a key without a row is a normal result
// with found set to false, and a hit returns the record with found set to true.
NodeTask read_run(Run run, ValueMap inputs) {
    const std::string key_column = run.model->primary_key_column();
    const Value* key = inputs.find(key_column);
    if (!key) co_return base::unexpected(NodeError::missing_input(key_column));
    const bool include_deleted = bool_input(inputs, "include_deleted").value_or(false);
    VANTIRO_DEBUG(kCrudTarget, "executing read", diag::str("model", run.name()));
    auto row = co_await run.express->read(run.name(), *key, run.tenant, include_deleted);
    if (!row) co_return base::unexpected(failed(row.error()));
    // The outer result holds an optional row, hence the second test. An absent row still fills the
    // "record" port, with a default Value.
    if (!*row) co_return ValueMap{{"record", Value()}, {"found", false}};
    co_return ValueMap{{"record", Value(run.shown(std::move(**row)))}, {"found", true}};
}

// Works in one of two modes. With a filter it patches the matching rows in bulk; without one it
// patches the single row named by the key. The filter wins when both are given, the reverse of
// delete_run, where the key wins.
NodeTask update_run(Run run, ValueMap inputs) {
    const std::string key_column = run.model->primary_key_column();
    const Value* filter = inputs.find("filter");
    const Value* fields = inputs.find("fields");
    // Every input but the filter, the patch object and the key.
    auto loose_fields = [&] {
        ValueMap patch;
        for (const auto& [k, v] : inputs) {
            const std::string_view key = k.view();
            if (key == "filter" || key == "fields" || key == key_column) continue;
            patch.insert_or_assign(k, v);
        }
        return patch;
    };
    // The presence of the input picks the mode, not its content; parse_filter judges the content.
    if (filter) {
        ValueMap patch;
        if (fields && fields->is_object()) {
            // In this mode an explicit patch object is used alone, and loose inputs beside it are
            // not merged in.
            patch = fields->as_object();
        } else if (!fields || fields->is_null()) {
            // Without a patch object the remaining inputs are the patch. An empty one is refused
            // here, before the filter is parsed or the API is called.
            patch = loose_fields();
            if (patch.empty()) co_return base::unexpected(NodeError::missing_input("fields"));
        } else {
            co_return base::unexpected(
                NodeError::execution_failed(fmt::format("update: 'fields' must be an object, got {}", fields->to_text())));
        }
        auto conditions = parse_filter(*filter, *run.model);
        if (!conditions) co_return base::unexpected(failed(conditions.error()));
        VANTIRO_DEBUG(kCrudTarget, "executing update", diag::str("model", run.name()));
        auto result = co_await run.express->bulk_update_with_tenant(run.name(), run.tenant, std::move(*conditions),
                                                                     std::move(patch));
        if (!result) co_return base::unexpected(failed(result.error()));
        co_return ValueMap{{"updated_count", result->succeeded}};
    }
    // The missing input is reported as "filter", although a key would have served as well.
    const Value* key = inputs.find(key_column);
    if (!key) co_return base::unexpected(NodeError::missing_input("filter"));
    ValueMap patch;
    if (fields && fields->is_object()) patch = fields->as_object();
    // In key mode both sources are merged and the loose inputs win, because they are written last.
    // With fields {a: 1, b: 2} and a loose b = 3 the patch is {a: 1, b: 3}.
    for (const auto& [k, v] : loose_fields()) patch.insert_or_assign(k, v);
    if (patch.empty()) co_return base::unexpected(NodeError::missing_input("fields"));
    VANTIRO_DEBUG(kCrudTarget, "executing update", diag::str("model", run.name()));
    auto updated = co_await run.express->update_scoped(run.name(), *key, std::move(patch), true, run.scope());
    if (!updated) {
        // A key that names no row (in this tenant) changes nothing.
        if (updated.error().kind() == TarnWellErrorKind::NotFound) co_return ValueMap{{"updated_count", 0}};
        co_return base::unexpected(failed(updated.error()));
    }
    co_return ValueMap{{"updated_count", 1}};
}

NodeTask delete_run(Run run, ValueMap inputs) {
    const std::string key_column = run.model->primary_key_column();
    // Taken from the model, not from what happened: soft_deleted is true for such a model even
    // when deleted_count is 0.
    const bool soft = run.model->soft_delete_column().has_value();
    if (const Value* key = inputs.find(key_column)) {
        // The key wins over a filter given beside it.
        VANTIRO_DEBUG(kCrudTarget, "executing delete", diag::str("model", run.name()), diag::boolean("soft_delete", soft));
        // A false result means that no row was removed. It is reported as a count of 0, not as an
        // error.
        auto removed = co_await run.express->delete_with_tenant(run.name(), *key, run.tenant);
        if (!removed) co_return base::unexpected(failed(removed.error()));
        co_return ValueMap{{"deleted_count", std::int64_t{*removed ? 1 : 0}}, {"soft_deleted", soft}};
    }
    // Must come before filter_input, which answers a missing filter with an empty condition list
    // and would hide the mistake.
    if (!inputs.contains("filter")) co_return base::unexpected(NodeError::missing_input("id or filter"));
    auto conditions = filter_input(run, inputs);
    if (!conditions) co_return base::unexpected(failed(conditions.error()));
    VANTIRO_DEBUG(kCrudTarget, "executing delete", diag::str("model", run.name()), diag::boolean("soft_delete", soft));
    auto result = co_await run.express->bulk_delete_with_tenant(run.name(), run.tenant, std::move(*conditions));
    if (!result) co_return base::unexpected(failed(result.error()));
    co_return ValueMap{{"deleted_count", result->succeeded}, {"soft_deleted", soft}};
}

// Makes two calls, one for the page and one for the total. Both get the same conditions, tenant
// and include_deleted flag, so that the total describes the set the page was cut from. Change one
// call and the other has to follow.
NodeTask list_run(Run run, ValueMap inputs) {
    auto conditions = filter_input(run, inputs);
    if (!conditions) co_return base::unexpected(failed(conditions.error()));
    ListOptions options;
    const bool include_deleted = bool_input(inputs, "include_deleted").value_or(false);
    options.include_deleted = include_deleted;
    // Copied rather than moved, because the count call below still needs the conditions.
    if (!conditions->empty()) options.filters = *conditions;
    // An ordering input that is not text is ignored, and the option keeps its default.
    if (const Value* v = inputs.find("order_by"); v && v->is_string()) options.order_by = std::string(v->as_string());
    if (const Value* v = inputs.find("order_dir"); v && v->is_string()) options.order_dir = std::string(v->as_string());
    // Clamped from above only: a negative limit reaches the builder, which refuses it.
    const Value* limit = inputs.find("limit");
    // An absent limit gives 100, a limit of 20 stays 20, and 5000 becomes 1000.
    options.limit = limit && limit->is_int() ? std::min(limit->as_int(), kMaxListLimit) : kDefaultListLimit;
    const Value* offset = inputs.find("offset");
    options.offset = offset && offset->is_int() ? offset->as_int() : 0;
    VANTIRO_DEBUG(kCrudTarget, "executing list", diag::str("model", run.name()));
    auto rows = co_await run.express->list(run.name(), std::move(options), run.tenant);
    if (!rows) co_return base::unexpected(failed(rows.error()));
    // Takes no limit or offset: with 250 matching rows and a limit of 100, count is 100 and total
    // is 250.
    auto total = co_await run.express->count(run.name(), std::move(*conditions), run.tenant, include_deleted);
    if (!total) co_return base::unexpected(failed(total.error()));
    // Read before the rows are moved into the output. The initializers below run from left to
    // right, so asking for the size there would look at a moved-from vector.
    const auto count = static_cast<std::int64_t>(rows->size());
    co_return ValueMap{{"records", records_value(run, std::move(*rows))}, {"count", count}, {"total", *total}};
}

// Shares filter_input and the include_deleted handling with list_run, so the same inputs give the
// same number as that node's total.
NodeTask count_run(Run run, ValueMap inputs) {
    auto conditions = filter_input(run, inputs);
    if (!conditions) co_return base::unexpected(failed(conditions.error()));
    const bool include_deleted = bool_input(inputs, "include_deleted").value_or(false);
    VANTIRO_DEBUG(kCrudTarget, "executing count", diag::str("model", run.name()));
    auto total = co_await run.express->count(run.name(), std::move(*conditions), run.tenant, include_deleted);
    if (!total) co_return base::unexpected(failed(total.error()));
    co_return ValueMap{{"count", *total}};
}

// The write does not say whether it inserted or updated, so the row is looked up first and the
// created output is derived from that lookup.
NodeTask upsert_run(Run run, ValueMap inputs) {
    const std::string key_column = run.model->primary_key_column();
    // An owned copy, because the inputs are moved into the write below while the key is still
    // needed for the error message. A null key counts as no key.
    std::optional<Value> key;
    if (const Value* k = inputs.find(key_column); k && !k->is_null()) key = *k;
    // The existence check sees soft-deleted rows too: upserting one updates it.
    bool existed = false;
    // Without a key there is nothing to look up; existed stays false and the result reports
    // created as true.
    if (key) {
        auto row = co_await run.express->read(run.name(), *key, run.tenant, true);
        if (!row) co_return base::unexpected(failed(row.error()));
        existed = row->has_value();
    }
    VANTIRO_DEBUG(kCrudTarget, "executing upsert", diag::str("model", run.name()));
    auto stored = co_await run.express->upsert_scoped(run.name(), std::move(inputs), true, run.scope());
    if (!stored) {
        // Only a scoped upsert with an explicit key gets this longer explanation. Any other
        // failure, including a NotFound without a tenant or a key, is passed on as it came.
        if (run.tenant && key && stored.error().kind() == TarnWellErrorKind::NotFound)
            co_return base::unexpected(NodeError::execution_failed(fmt::format(
                "upsert on model '{}': the tenant-scoped read-back matched no row for primary key {}. No row with that "
                "primary key is visible under this tenant's scope, so the conflict guard refused the write and nothing "
                "was created or updated. Refusing to report success for a write that did not land.",
                run.name(), format_record_id_for_event(*run.model, key))));
        co_return base::unexpected(failed(stored.error()));
    }
    co_return ValueMap{{"record", Value(run.shown(std::move(*stored)))}, {"created", !existed}};
}

// ---- the bulk kinds ----

// The "items" input (for a bulk create also "records") as records; a
// missing list, or one that is no Array, names "items".
base::Result<std::vector<ValueMap>, NodeError> items_input(const ValueMap& inputs, bool records_too) {
    const Value* items = inputs.find("items");
    if (!items && records_too) items = inputs.find("records");
    if (!items || !items->is_array()) return base::unexpected(NodeError::missing_input("items"));
    // The items are copied out, so the caller may move the result onward while its inputs stay
    // intact.
    std::vector<ValueMap> out;
    out.reserve(items->as_array().size());
    for (const Value& item : items->as_array()) {
        // One item of the wrong type rejects the whole list, before any of the callers has written
        // anything.
        if (!item.is_object())
            return base::unexpected(NodeError::invalid_input("items", "array of objects", "non-object item"));
        out.push_back(item.as_object());
    }
    return out;
}

// Returns the stored rows rather than the submitted items, and takes created_count from the number
// of rows that came back.
NodeTask bulk_create_run(Run run, ValueMap inputs) {
    auto items = items_input(inputs, true);
    if (!items) co_return base::unexpected(std::move(items).error());
    // An empty list is a success with zero rows, and the express API is not called.
    if (items->empty()) co_return ValueMap{{"created_count", 0}, {"records", Value(core::ValueArray{})}};
    VANTIRO_DEBUG(kBulkTarget, "executing bulk create", diag::str("model", run.name()));
    // One multi-row statement: the rows written by this call come back, and
    // nothing is written when any item fails.
    auto created = co_await run.express->bulk_create_scoped(run.name(), std::move(*items), true, run.scope());
    if (!created) co_return base::unexpected(failed(created.error()));
    // Taken before the rows are moved into the output, for the same reason as in list_run.
    const auto count = static_cast<std::int64_t>(created->size());
    co_return ValueMap{{"created_count", count}, {"records", records_value(run, std::move(*created))}};
}

// Each item carries its own filter and its own patch. All items are checked and parsed in the
// first loop, so a bad item at the end of the list stops the run before the first write.
NodeTask bulk_update_run(Run run, ValueMap inputs) {
    const Value* items = inputs.find("items");
    if (!items || !items->is_array()) co_return base::unexpected(NodeError::missing_input("items"));
    std::vector<TarnWellExpress::FilteredPatch> updates;
    updates.reserve(items->as_array().size());
    for (const Value& item : items->as_array()) {
        if (!item.is_object())
            co_return base::unexpected(
                NodeError::invalid_input("items", "array of objects with filter and fields", "non-object item"));
        // This pointer and the one to the fields point into inputs, which stays unmoved for the
        // whole coroutine.
        const Value* filter = item.as_object().find("filter");
        if (!filter)
            co_return base::unexpected(
                NodeError::invalid_input("items", "object with 'filter' key", "object without 'filter'"));
        const Value* fields = item.as_object().find("fields");
        if (!fields)
            co_return base::unexpected(
                NodeError::invalid_input("items", "object with 'fields' key", "object without 'fields'"));
        auto conditions = parse_filter(*filter, *run.model);
        if (!conditions) co_return base::unexpected(failed(conditions.error()));
        if (!fields->is_object())
            co_return base::unexpected(failed(TarnWellError::query_build(
                fmt::format("bulk update: an item's 'fields' must be an object, got {}", fields->to_text()))));
        // Here the patch is copied out of the item, while the parsed conditions are moved.
        updates.push_back({std::move(*conditions), fields->as_object()});
    }
    VANTIRO_DEBUG(kBulkTarget, "executing bulk update", diag::str("model", run.name()),
                  diag::uint("items", updates.size()));
    // Every item's statement is built before the transaction opens; the
    // items then run in one transaction, all kept or none.
    auto result = co_await run.express->bulk_update_each(run.name(), run.tenant, std::move(updates));
    if (!result) co_return base::unexpected(failed(result.error()));
    // One sum for the whole batch; the output does not break it down by item.
    co_return ValueMap{{"updated_count", result->succeeded}};
}

// Both ways of choosing rows are reduced to one condition list, so a single delete call serves
// them and the tenant is applied in one place.
NodeTask bulk_delete_run(Run run, ValueMap inputs) {
    std::vector<FilterCondition> conditions;
    if (const Value* ids = inputs.find("ids"); ids && ids->is_array()) {
        // A list of keys wins over a filter given beside it.
        if (ids->as_array().empty()) co_return ValueMap{{"deleted_count", 0}};
        // The list becomes one condition of the form key IN (...), so ids of 3, 4 and 9 are
        // deleted by one call and not by three.
        FilterCondition in;
        in.column = run.model->primary_key_column();
        in.op.kind = FilterOpKind::In;
        in.values.assign(ids->as_array().begin(), ids->as_array().end());
        conditions.push_back(std::move(in));
    } else if (inputs.contains("filter")) {
        auto parsed = filter_input(run, inputs);
        if (!parsed) co_return base::unexpected(failed(parsed.error()));
        conditions = std::move(*parsed);
    } else {
        // Also reached when "ids" is present but is no array and there is no filter.
        co_return base::unexpected(NodeError::missing_input("ids or filter"));
    }
    VANTIRO_DEBUG(kBulkTarget, "executing bulk delete", diag::str("model", run.name()));
    auto result = co_await run.express->bulk_delete_with_tenant(run.name(), run.tenant, std::move(conditions));
    if (!result) co_return base::unexpected(failed(result.error()));
    co_return ValueMap{{"deleted_count", result->succeeded}};
}

// A key as text, so that 5 and "5" name the same row.
std::string key_text(const Value& key) {
    // Text is taken as it is, without going through to_text, so that it compares equal to the
    // digits produced for an integer below.
    if (key.is_string()) return std::string(key.as_string());
    if (key.is_int()) return std::to_string(key.as_int());
    return key.to_text();
}

// The rows (soft-deleted ones too, when asked) with any of the keys, read in
// slices of at most a thousand keys.
boost::asio::awaitable<base::Result<std::vector<ValueMap>, TarnWellError>> rows_with_keys(const Run& run,
                                                                                         const std::vector<Value>& keys,
                                                                                         bool include_deleted) {
    // Serves as both the slice length and the page limit. A primary key names at most one row, so
    // a full slice cannot match more rows than the limit lets through.
    constexpr std::size_t kSlice = 1000;
    std::vector<ValueMap> rows;
    const std::string key_column = run.model->primary_key_column();
    // With 2500 keys the slices start at 0, 1000 and 2000, and the last holds 500. With no keys
    // the loop does not run and the result is empty without a query. The references taken as
    // parameters stay valid because the caller awaits this call while its own frame holds both
    // objects.
    for (std::size_t at = 0; at < keys.size(); at += kSlice) {
        FilterCondition in;
        in.column = key_column;
        in.op.kind = FilterOpKind::In;
        // The std::min keeps the end of the last slice inside the vector.
        in.values.assign(keys.begin() + static_cast<std::ptrdiff_t>(at),
                         keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), at + kSlice)));
        ListOptions options;
        options.filters = std::vector<FilterCondition>{std::move(in)};
        // Rows come back in key order within a slice, not in the order of the keys passed in.
        options.order_by = key_column;
        options.limit = static_cast<std::int64_t>(kSlice);
        options.include_deleted = include_deleted;
        auto page = co_await run.express->list(run.name(), std::move(options), run.tenant);
        // The first failing slice ends the read, and the rows gathered so far are dropped.
        if (!page) co_return base::unexpected(std::move(page).error());
        for (auto& r : *page) rows.push_back(std::move(r));
    }
    co_return rows;
}

// Runs in a fixed order: read which keys exist, work out the counts, write, read the rows back.
// The first two steps must precede the write, since afterwards every stored key would look like an
// existing one.
NodeTask bulk_upsert_run(Run run, ValueMap inputs) {
    auto items = items_input(inputs, false);
    if (!items) co_return base::unexpected(std::move(items).error());
    const std::string key_column = run.model->primary_key_column();
    // Copies, because the items are moved into the write while the keys are needed again for the
    // read-back. Items without a key, or with a null one, add nothing here.
    std::vector<Value> keys;
    for (const auto& item : *items)
        if (const Value* k = item.find(key_column); k && !k->is_null()) keys.push_back(*k);
    // Which keys already name a row of this scope (soft-deleted ones too):
    // those items update, the others create.
    auto before = co_await rows_with_keys(run, keys, true);
    if (!before) co_return base::unexpected(failed(before.error()));
    // Holds text forms, so that a key stored as an integer matches the same key sent as text.
    std::unordered_set<std::string> existing;
    for (const auto& row : *before)
        if (const Value* k = row.find(key_column)) existing.insert(key_text(*k));
    std::int64_t created = 0;
    std::int64_t updated = 0;
    // Keys already counted as created in this batch.
    std::unordered_set<std::string> counted;
    // With key 5 stored and items keyed 5, 7, 7 and none: 5 exists and is an update, the first 7
    // is a create, the second 7 repeats it and is an update, and the item without a key is a
    // create. That gives created 2 and updated 2.
    for (const auto& item : *items) {
        const Value* k = item.find(key_column);
        if (!k || k->is_null()) {
            ++created;
            continue;
        }
        std::string text = key_text(*k);
        // An item repeating a key earlier in the batch updates that row.
        if (existing.contains(text) || !counted.insert(text).second) {
            ++updated;
        } else {
            ++created;
        }
    }
    VANTIRO_DEBUG(kBulkTarget, "executing bulk upsert", diag::str("model", run.name()));
    // All or nothing: a refused item (another tenant's key among them) rolls
    // the whole batch back.
    auto result = co_await run.express->bulk_upsert_scoped(run.name(), std::move(*items), std::nullopt, run.scope());
    // The counts above are a forecast; leaving here on an error keeps them from being reported for
    // a write that was rolled back.
    if (!result) co_return base::unexpected(failed(result.error()));
    // Exactly the rows this call wrote, by their keys.
    auto after = co_await rows_with_keys(run, keys, false);
    if (!after) co_return base::unexpected(failed(after.error()));
    co_return ValueMap{{"created_count", created}, {"updated_count", updated}, {"records", records_value(run, std::move(*after))}};
}

// Wraps an error in a task. execute is a plain function and cannot co_return, so it uses this to
// report a failure through the same type as a real run.
NodeTask failure(NodeError error) { co_return base::unexpected(std::move(error)); }

// ---- bypass authority ----

thread_local TenantBypassAuthority t_authority;

// One operation bound to one model. Nothing changes after construction: execute is const and
// copies the shared pointers into a new Run, so runs of the same node do not share mutable state
// here.
class ModelNode final : public core::nodes::PortedNode {
public:
    // The base takes the ports by move, which is why they arrive ready-made and are not worked out
    // from the model here.
    ModelNode(ModelNodeKind kind, std::shared_ptr<const ModelDefinition> model, std::shared_ptr<TarnWellExpress> express,
              Ports ports)
        : PortedNode(std::move(ports.inputs), std::move(ports.outputs)),
          kind_(kind),
          type_name_(type_name_of(kind, model->name)),
          model_(std::move(model)),
          express_(std::move(express)) {}

    std::string_view type_name() const override { return type_name_; }

    // A plain function, not a coroutine, so the tenant decision runs on the calling thread. That
    // matters because the bypass authority is thread-local, and a coroutine could resume on
    // another thread.
    NodeTask execute(ValueMap inputs, const core::ExecutionContext& ctx) const override {
        // Decided before the operation starts: the tenant comes from the
        // run's inputs, a bypass needs an authority, and a multi-tenant model
        // never runs unscoped unless it says so.
        std::optional<TenantContext> tenant = tenant_from_inputs(ctx.workflow_inputs);
        // A granted bypass drops the tenant, which makes the run unscoped. A denied one leaves it
        // in place, so the run goes on within that tenant. The order of the test means that the
        // authority is asked, and a decision logged, only when a bypass was requested.
        if (tenant && tenant->bypass && authorize_tenant_bypass(*tenant)) tenant.reset();
        if (auto allowed = require_tenant_input(*model_, model_node_kind_word(kind_), ctx.workflow_inputs); !allowed)
            return failure(failed(allowed.error()));
        // The tenant comes from the workflow inputs checked above, not from the node's own inputs,
        // so erasing the reserved keys below does not affect the scope.
        Run run{model_, express_, tenant ? std::optional<std::string>(std::move(tenant->tenant_id)) : std::nullopt};
        // A run's inputs may reach its first nodes as node inputs too: the
        // reserved tenant keys are never record fields.
        for (std::string_view reserved : {"__tenant_id__", "__tenant_column__", "__tenant_bypass__"})
            inputs.erase(reserved);
        switch (kind_) {
            case ModelNodeKind::Create: return create_run(std::move(run), std::move(inputs));
            case ModelNodeKind::Read: return read_run(std::move(run), std::move(inputs));
            case ModelNodeKind::Update: return update_run(std::move(run), std::move(inputs));
            case ModelNodeKind::Delete: return delete_run(std::move(run), std::move(inputs));
            case ModelNodeKind::List: return list_run(std::move(run), std::move(inputs));
            case ModelNodeKind::Upsert: return upsert_run(std::move(run), std::move(inputs));
            case ModelNodeKind::Count: return count_run(std::move(run), std::move(inputs));
            case ModelNodeKind::BulkCreate: return bulk_create_run(std::move(run), std::move(inputs));
            case ModelNodeKind::BulkDelete: return bulk_delete_run(std::move(run), std::move(inputs));
            case ModelNodeKind::BulkUpsert: return bulk_upsert_run(std::move(run), std::move(inputs));
            case ModelNodeKind::BulkUpdate: return bulk_update_run(std::move(run), std::move(inputs));
        }
        // Reached only if the kind is none of the enumerators above.
        return failure(NodeError::internal("unknown node kind"));
    }

private:
    ModelNodeKind kind_;
    // Must stay declared before model_: members are initialised in declaration order, and this one
    // reads model->name before the pointer is moved into model_.
    std::string type_name_;
    std::shared_ptr<const ModelDefinition> model_;
    std::shared_ptr<TarnWellExpress> express_;
};

// Holds the metadata in its base and makes a new node on each create call; the nodes share the
// factory's model and express API.
class ModelNodeFactory final : public core::nodes::MetadataFactory {
public:
    // The base is initialised first, so the metadata is built from the model before the pointer is
    // moved into the member.
    ModelNodeFactory(ModelNodeKind kind, std::shared_ptr<const ModelDefinition> model,
                     std::shared_ptr<TarnWellExpress> express)
        : MetadataFactory(model_node_metadata(kind, *model)),
          kind_(kind),
          model_(std::move(model)),
          express_(std::move(express)) {}

    // The configuration is not read: a generated node is fixed by its model.
    core::CreateResult create(ValueMap) const override { return make_model_node(kind_, model_, express_); }

private:
    ModelNodeKind kind_;
    std::shared_ptr<const ModelDefinition> model_;
    std::shared_ptr<TarnWellExpress> express_;
};

}  // namespace

std::string_view model_node_kind_word(ModelNodeKind kind) noexcept {
    // Indexed by the enumerator's value, so the order must match the enum exactly. A new kind
    // needs its word at the same position, or names shift and the index can run past the end.
    static constexpr std::array<std::string_view, 11> words = {"Create", "Read",       "Update",     "Delete",
                                                               "List",   "Upsert",     "Count",      "BulkCreate",
                                                               "BulkUpdate", "BulkDelete", "BulkUpsert"};
    return words[static_cast<std::size_t>(kind)];
}

core::NodeMetadata model_node_metadata(ModelNodeKind kind, const ModelDefinition& model) {
    // The same call as in make_model_node, so the ports advertised in the registry are those the
    // node really has.
    Ports ports = ports_of(kind, model);
    core::NodeMetadata m;
    m.type_name = type_name_of(kind, model.name);
    m.description = description_of(kind, model.name);
    m.category = "tarnwell";
    m.inputs = std::move(ports.inputs);
    m.outputs = std::move(ports.outputs);
    m.version = "0.1.0";
    m.author = "Vantiro Authors";
    m.tags = {"tarnwell", "database", is_bulk(kind) ? "bulk" : "crud"};
    return m;
}

// The model must not be null: it is dereferenced at once to derive the ports.
core::NodePtr make_model_node(ModelNodeKind kind, std::shared_ptr<const ModelDefinition> model,
                              std::shared_ptr<TarnWellExpress> express) {
    // Worked out while the model pointer is still held here, before it is handed over to the node.
    Ports ports = ports_of(kind, *model);
    return std::make_unique<ModelNode>(kind, std::move(model), std::move(express), std::move(ports));
}

// Registers every kind for one model in two passes. The first builds all factories and checks
// their names, the second hands them to the registry, so a name clash is found while the registry
// is still untouched.
base::Result<base::Unit, TarnWellError> register_model_nodes(core::NodeRegistry& registry,
                                                             std::shared_ptr<const ModelDefinition> model,
                                                             std::shared_ptr<TarnWellExpress> express) {
    if (auto valid = model->validate(); !valid) return base::unexpected(valid.error());
    std::vector<std::unique_ptr<ModelNodeFactory>> factories;
    // Guards against two of the names built in this call being equal, which the registry cannot
    // notice because nothing has been registered yet.
    std::unordered_set<std::string> seen;
    for (ModelNodeKind kind : kModelNodeKinds) {
        auto factory = std::make_unique<ModelNodeFactory>(kind, model, express);
        const std::string& name = factory->metadata().type_name;
        // The error carries the model and the clashing type name, so the log line in
        // register_nodes can point to both.
        if (registry.metadata(name) || !seen.insert(name).second)
            return base::unexpected(
                TarnWellError::with_fields(TarnWellErrorKind::NodeRegistration, {model->name, name}));
        factories.push_back(std::move(factory));
    }
    for (auto& factory : factories) {
        // Copied because the factory, which owns the metadata, is moved away in the next statement
        // and the error path still needs the name.
        std::string name = factory->metadata().type_name;
        if (auto registered = registry.register_factory(std::move(factory)); !registered)
            return base::unexpected(
                TarnWellError::with_fields(TarnWellErrorKind::NodeRegistration, {model->name, std::move(name)}));
    }
    return base::Unit{};
}

// One model's failure does not stop the others: it is logged as a warning and the loop goes on.
// The express pointer must not be null.
std::size_t register_nodes(core::NodeRegistry& registry, const std::shared_ptr<TarnWellExpress>& express) {
    std::size_t registered = 0;
    for (const auto& model : express->engine()->model_registry().models()) {
        auto done = register_model_nodes(registry, model, express);
        if (done) {
            // Counts models, not nodes: three models of which one fails give 2.
            ++registered;
        } else {
            VANTIRO_WARN("vantiro_tarnwell::nodes", "skipping node registration for model due to failure",
                         diag::str("model", model->name), diag::str("error", done.error().to_string()));
        }
    }
    return registered;
}

// Affects the calling thread alone and replaces what was set there before. An empty authority
// takes the permission away, so later requests on this thread are denied.
void set_thread_tenant_bypass_authority(TenantBypassAuthority authority) { t_authority = std::move(authority); }

// Denial is the default: the answer is true only if this thread has an authority and that
// authority returns a grant. Both outcomes are logged as warnings, so each request leaves a trace.
bool authorize_tenant_bypass(const TenantContext& context) {
    std::optional<std::string> grant;
    // The text of the grant is the reason written to the log; its presence alone, even if empty,
    // decides the outcome.
    if (t_authority) grant = t_authority(context);
    if (grant) {
        VANTIRO_WARN("tarnwell.tenancy.bypass", "tenant-isolation bypass GRANTED (signed authority)",
                     diag::str("tenant_id", context.tenant_id), diag::str("decision", "granted"),
                     diag::str("reason", *grant));
        return true;
    }
    // Covers both a thread without an authority and an authority that returned nothing; the logged
    // reason is the same for the two.
    VANTIRO_WARN("tarnwell.tenancy.bypass", "tenant-isolation bypass DENIED (fail-closed); isolation stays enforced",
                 diag::str("tenant_id", context.tenant_id), diag::str("decision", "denied"),
                 diag::str("reason", "no_signed_bypass_authority"));
    return false;
}

}  // namespace vantiro::tarnwell
