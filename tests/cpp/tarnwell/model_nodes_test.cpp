// The node types generated per model: their names and ports in a registry,
// each kind's outputs and exact errors on the three backends, tenant scoping
// from the run's inputs (crafted tenant ids and filter values, refusal of
// unscoped runs, denied bypass), and a workflow read from JSON that names
// generated types and runs.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/json/codec.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/runtime/runtime.hpp"
#include "core/value_json.hpp"
#include "core/workflow/builder.hpp"
#include "core/workflow/definition.hpp"
#include "engine_support.hpp"
#include "express_support.hpp"
#include "support/node_runner.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/nodes/model_nodes.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;

namespace {

// Takes the type by value and moves it into field(), so a call can pass a bare FieldKind such as
// Integer or Uuid. The primary key flag is set afterwards because it is not among the arguments
// given to field().
FieldDef key_field(FieldType t) {
    FieldDef id = field("id", std::move(t), false);
    id.is_primary_key = true;
    return id;
}

// Notes of a single owner: no tenant, no soft delete.
ModelDefinition note_model(const std::string& table) {
    // Title is the one field marked required here, so a create without it fails with "missing
    // required field: title", while an omitted score or meta comes back as null in the expected
    // records. No field is marked as soft delete, which is why DeleteNote reports soft_deleted as
    // false.
    ModelDefinition m("Note", table);
    FieldDef title = field("title", FieldKind::Text, false);
    title.is_required = true;
    m.fields = {key_field(FieldKind::Integer), title, field("score", FieldKind::Float), field("meta", FieldKind::Json)};
    return m;
}

// Flattens a port list into one string so that names, kinds, required marks and order are compared
// together. A required integer id followed by an optional bool becomes "id:int!,
// include_deleted:bool", and an empty list becomes an empty string.
std::string ports_text(const std::vector<core::ParamDef>& ports) {
    std::string out;
    for (const auto& p : ports) {
        if (!out.empty()) out += ", ";
        out += std::string(p.name.view()) + ":";
        switch (p.param_type.kind) {
            case core::ParamKind::String: out += "text"; break;
            case core::ParamKind::Integer: out += "int"; break;
            case core::ParamKind::Float: out += "float"; break;
            case core::ParamKind::Bool: out += "bool"; break;
            case core::ParamKind::Object: out += "object"; break;
            case core::ParamKind::Array:
                // Two array forms are told apart: an element kind of Object prints "objects", and
                // whatever else prints "ints".
                out += p.param_type.element_kind() == core::ParamKind::Object ? "objects" : "ints";
                break;
            // A kind without its own case still prints something, so an unexpected port type shows
            // up as a text mismatch in the test rather than vanishing from the signature.
            default: out += "any";
        }
        if (p.required) out += "!";
    }
    return out;
}

// Works on registries alone, with no database. Nodes are created and asked for their ports but not
// executed, so a null express pointer is enough for the registrations here.
TEST(ModelNodeTypes, ElevenNamesWithTheirPortsAndAllOrNothingRegistration) {
    ModelDefinition order("Order", "orders");
    FieldDef name = field("name", FieldKind::Text, false);
    name.is_required = true;
    FieldDef deleted = field("deleted_at", FieldKind::Timestamp);
    deleted.is_soft_delete = true;
    // The field mix decides the expected ports. Name, meta and source become inputs of
    // CreateOrder, while the integer key, the soft-delete column and the timestamps do not. The
    // provenance field is expected as a plain "float" port, the kind it wraps.
    order.fields = {key_field(FieldKind::Integer), name, field("meta", FieldKind::Json),
                    field("source", FieldType::provenance(FieldKind::Float)), deleted};
    order.with_timestamps();
    auto model = std::make_shared<const ModelDefinition>(order);

    core::NodeRegistry registry;
    ASSERT_TRUE(register_model_nodes(registry, model, nullptr));
    // The later size checks compare against this count to show that a refused registration added
    // nothing.
    ASSERT_EQ(registry.size(), 11u);

    // One row per generated type, with its ports in the notation of ports_text. The key is
    // required for ReadOrder but optional for UpsertOrder, and UpdateOrder takes its id as text
    // although the key is an integer.
    struct Case {
        const char* type;
        const char* inputs;
        const char* outputs;
    } cases[] = {
        {"CreateOrder", "name:text!, meta:object, source:float", "record:object, id:int"},
        {"ReadOrder", "id:int!, include_deleted:bool", "record:object, found:bool"},
        {"UpdateOrder", "filter:object, fields:object, id:text", "updated_count:int"},
        {"DeleteOrder", "id:int, filter:object", "deleted_count:int, soft_deleted:bool"},
        {"ListOrder", "filter:object, order_by:text, order_dir:text, limit:int, offset:int, include_deleted:bool",
         "records:objects, count:int, total:int"},
        {"UpsertOrder", "id:int, name:text!, meta:object, source:float", "record:object, created:bool"},
        {"CountOrder", "filter:object, include_deleted:bool", "count:int"},
        {"BulkCreateOrder", "items:objects!", "created_count:int, records:objects"},
        {"BulkUpdateOrder", "items:objects!", "updated_count:int"},
        {"BulkDeleteOrder", "ids:ints, filter:object", "deleted_count:int"},
        {"BulkUpsertOrder", "items:objects!", "created_count:int, updated_count:int, records:objects"},
    };
    for (const auto& c : cases) {
        const core::NodeMetadata* m = registry.metadata(c.type);
        // The assertion stops the test on a missing type, because the lines below dereference the
        // metadata pointer.
        ASSERT_TRUE(m) << c.type;
        EXPECT_EQ(ports_text(m->inputs), c.inputs) << c.type;
        EXPECT_EQ(ports_text(m->outputs), c.outputs) << c.type;
        EXPECT_EQ(m->category, "tarnwell");
        // The last tag tells the two families apart by the name's prefix: BulkUpsertOrder must end
        // in "bulk", UpsertOrder in "crud".
        EXPECT_EQ(m->tags.back(), std::string_view(c.type).starts_with("Bulk") ? "bulk" : "crud") << c.type;
        // The node made by the factory reports the same ports.
        auto node = registry.create(c.type, {{"anything", 1}});
        // Creation succeeds with a config key that matches no port, so unknown config entries are
        // no reason for the factory to refuse.
        ASSERT_TRUE(node) << c.type;
        EXPECT_EQ((*node)->type_name(), c.type);
        EXPECT_EQ(ports_text((*node)->input_params()), c.inputs) << c.type;
    }
    EXPECT_EQ(registry.metadata("DeleteOrder")->description, "Delete a Order by primary key");

    // A second registration of the model collides on its first name and
    // leaves the registry as it was.
    auto again = register_model_nodes(registry, model, nullptr);
    // The message names CreateOrder, the first entry of the table above, although all eleven names
    // are taken by now.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "node registration failed for model 'Order': node type 'CreateOrder' is already registered");
    EXPECT_EQ(registry.size(), 11u);

    // A model whose one name is taken registers none of its types; a uuid
    // key gives text key ports, while BulkDelete keeps a list of integers.
    ModelDefinition ticket("Ticket", "tickets");
    // Both timestamp columns are declared by hand and with_timestamps() is called as well. None of
    // the three fields is an input of CreateTicket, whose port text is therefore empty.
    ticket.fields = {key_field(FieldKind::Uuid), field("created_at", FieldKind::Timestamp),
                     field("updated_at", FieldKind::Timestamp)};
    ticket.with_timestamps();
    auto tickets = std::make_shared<const ModelDefinition>(ticket);
    // A type of that name from elsewhere blocks all eleven.
    core::NodeRegistry taken;
    // The stub takes the name ListTicket with no ports and a body that returns an empty map. It
    // exists just to occupy the name.
    ASSERT_TRUE(taken.register_factory(core::nodes::make_stateless_node_factory(
        {"ListTicket", "", "", {}, {}, {}, [](core::ValueMap, const core::ExecutionContext&) -> core::NodeTask {
             co_return core::ValueMap{};
         }})));
    auto blocked = register_model_nodes(taken, tickets, nullptr);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().to_string(),
              "node registration failed for model 'Ticket': node type 'ListTicket' is already registered");
    // The size stays at the single stub, so the types that come before ListTicket were not left
    // behind by the refused call.
    EXPECT_EQ(taken.size(), 1u);
    core::NodeRegistry fresh;
    ASSERT_TRUE(register_model_nodes(fresh, tickets, nullptr));
    EXPECT_EQ(ports_text(fresh.metadata("ReadTicket")->inputs), "id:text!, include_deleted:bool");
    EXPECT_EQ(ports_text(fresh.metadata("CreateTicket")->inputs), "");
    EXPECT_EQ(ports_text(fresh.metadata("BulkDeleteTicket")->inputs), "ids:ints, filter:object");
    // The same types again into a registry that holds one of the names.
    auto collide = register_model_nodes(fresh, tickets, nullptr);
    ASSERT_FALSE(collide);
    EXPECT_EQ(fresh.size(), 11u);

    // An invalid model fails on its own fault, not on a name.
    ModelDefinition bad("Bad", "bad table");
    bad.fields = {key_field(FieldKind::Integer)};
    auto refused = register_model_nodes(fresh, std::make_shared<const ModelDefinition>(bad), nullptr);
    ASSERT_FALSE(refused);
    // The table name "bad table" contains a space, and no type of model Bad is registered in this
    // registry. An error kind other than NodeRegistration shows that the model was rejected for
    // itself and not for a name collision.
    EXPECT_NE(refused.error().kind(), TarnWellErrorKind::NodeRegistration);
    EXPECT_EQ(fresh.size(), 11u);
}

// Runs each test once per backend name. Every test gets two freshly named tables, a tenant-scoped
// Person and an unscoped Note, and a registry whose nodes are bound to express_. Tests mostly go
// through exec(), which creates a node and runs it to the end.
class ModelNodesTest : public ::testing::TestWithParam<const char*> {
protected:
    // The order matters: both models must be registered before create_tables() and
    // register_nodes(), which work from what express_ holds. A failed assertion returns from here
    // early and leaves later members unset.
    void SetUp() override {
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        auto engine = open_or_fail(test_config(url));
        ASSERT_TRUE(engine);
        express_ = TarnWellExpress::over(engine);
        people_ = unique_name("tw_np");
        notes_ = unique_name("tw_nn");
        ASSERT_TRUE(express_->register_model(person_model(people_)));
        ASSERT_TRUE(express_->register_model(note_model(notes_)));
        auto created = run(express_->create_tables());
        ASSERT_TRUE(created) << created.error().to_string();
        registry_ = std::make_shared<core::NodeRegistry>();
        // The returned number counts models, not node types: two models give 2, although each
        // brings eleven types.
        ASSERT_EQ(register_nodes(*registry_, express_), 2u);
    }
    void TearDown() override {
        // SetUp may have been skipped or have failed before express_ was set, and then there is
        // neither a table to drop nor an engine to close.
        if (!express_) return;
        // The tables are dropped before close() because the statements run on the same engine. The
        // result is discarded, so a failed drop does not turn into a test failure.
        for (const auto& t : {people_, notes_}) (void)run(express_->engine()->execute_statement("DROP TABLE IF EXISTS " + t));
        run(express_->close());
    }

    // One execution of a generated node: its outputs as JSON or its error text.
    std::string exec(std::string_view type, std::string_view inputs, std::string_view workflow_inputs = "{}") {
        // A new node with empty config is made for each call, so nothing carries over between
        // calls except what is in the database. An unknown type comes back as error text like any
        // other failure.
        auto node = registry_->create(type, {});
        if (!node) return node.error().to_string();
        core::ExecutionContext ctx;
        // Workflow inputs and node inputs travel separately. The tenant is taken from the workflow
        // inputs, so a call without the third argument is an unscoped run.
        ctx.workflow_inputs = vantiro::testing::inputs_of(workflow_inputs);
        auto r = run((*node)->execute(vantiro::testing::inputs_of(inputs), ctx));
        // Success gives a JSON object and failure gives plain text, so a test can compare either
        // with one string, and a leading "{" is enough to tell that a call succeeded.
        return r ? base::json::to_json(*r) : r.error().to_string();
    }
    // The id goes through the JSON encoder, so quotes or backslashes in it stay part of one string
    // value. The id acme gives {"__tenant_id__":"acme"}.
    static std::string tenant(std::string_view id) { return fmt::format(R"({{"__tenant_id__":{}}})", base::json::to_json(core::Value(id))); }

    // Members are destroyed in reverse order of declaration, so the directory outlives the express
    // and registry objects declared below it.
    TempDir dir_;
    std::shared_ptr<TarnWellExpress> express_;
    std::shared_ptr<core::NodeRegistry> registry_;
    // Kept as members because TearDown needs the names to drop the tables, and some tests put
    // notes_ into raw SQL.
    std::string people_, notes_;
};

// The cases share one table and run in order, so each expected value depends on the writes before
// it. Inserting, removing or moving a case changes the counts and records expected further down.
TEST_P(ModelNodesTest, EachKindsOutputsAndErrors) {
    // The filter score > 2.0 updates two rows: note 1 with 9.5 and note 2 with 2.5. Note 3 has a
    // null score and does not match. The limit "1" given as text has no effect, so both rows
    // titled "big" are listed. BulkDeleteNote with ids 10, 11, 12 and a filter goes by the ids: it
    // removes 10 and 11, and the next filter delete still finds the two "big" rows.
    struct Case {
        const char* type;
        const char* inputs;
        const char* expected;
    } cases[] = {
        {"CreateNote", R"({"id":1,"title":"first","score":1.5})", R"({"id":1,"record":{"id":1,"meta":null,"score":1.5,"title":"first"}})"},
        {"CreateNote", R"({"id":2,"title":"second","score":2.5})", R"({"id":2,"record":{"id":2,"meta":null,"score":2.5,"title":"second"}})"},
        {"CreateNote", R"({"id":3,"title":"third"})", R"({"id":3,"record":{"id":3,"meta":null,"score":null,"title":"third"}})"},
        {"CreateNote", R"({"score":1.0})", "node execution failed: query build error: missing required field: title"},
        {"ReadNote", R"({"id":2})", R"({"found":true,"record":{"id":2,"meta":null,"score":2.5,"title":"second"}})"},
        {"ReadNote", R"({"id":99})", R"({"found":false,"record":null})"},
        {"ReadNote", R"({})", "missing required input: id"},
        // Key form: a top-level field wins over the same entry of "fields".
        {"UpdateNote", R"({"id":1,"fields":{"title":"a","score":9.5},"title":"b"})", R"({"updated_count":1})"},
        {"ReadNote", R"({"id":1})", R"({"found":true,"record":{"id":1,"meta":null,"score":9.5,"title":"b"}})"},
        {"UpdateNote", R"({"id":99,"title":"x"})", R"({"updated_count":0})"},
        // Filter form: loose keys form the patch when "fields" is absent.
        {"UpdateNote", R"({"filter":{"score":{"$gt":2.0}},"title":"big"})", R"({"updated_count":2})"},
        {"UpdateNote", R"({"filter":{"id":99},"fields":{"title":"x"}})", R"({"updated_count":0})"},
        {"UpdateNote", R"({"filter":{"id":1},"fields":null})", "missing required input: fields"},
        {"UpdateNote", R"({"filter":{"id":1},"fields":"title"})",
         R"(node execution failed: update: 'fields' must be an object, got "title")"},
        {"UpdateNote", R"({"title":"x"})", "missing required input: filter"},
        {"UpdateNote", R"({"id":1})", "missing required input: fields"},
        {"CountNote", R"({})", R"({"count":3})"},
        {"CountNote", R"({"filter":{"title":"big"}})", R"({"count":2})"},
        {"ListNote", R"({"order_by":"id","order_dir":"desc","limit":2})",
         R"({"count":2,"records":[{"id":3,"meta":null,"score":null,"title":"third"},{"id":2,"meta":null,"score":2.5,"title":"big"}],"total":3})"},
        {"ListNote", R"({"order_by":"id","offset":5})", R"({"count":0,"records":[],"total":3})"},
        {"ListNote", R"({"filter":{"title":"big"},"order_by":"id","limit":"1"})",
         R"({"count":2,"records":[{"id":1,"meta":null,"score":9.5,"title":"big"},{"id":2,"meta":null,"score":2.5,"title":"big"}],"total":2})"},
        {"ListNote", R"({"order_by":"title; DROP TABLE x"})", "<error>"},
        {"UpsertNote", R"({"id":4,"title":"new"})", R"({"created":true,"record":{"id":4,"meta":null,"score":null,"title":"new"}})"},
        {"UpsertNote", R"({"id":4,"title":"newer","score":1.0})",
         R"({"created":false,"record":{"id":4,"meta":null,"score":1.0,"title":"newer"}})"},
        // The key wins over a filter given beside it.
        {"DeleteNote", R"({"id":4,"filter":{"title":"big"}})", R"({"deleted_count":1,"soft_deleted":false})"},
        {"DeleteNote", R"({"id":4})", R"({"deleted_count":0,"soft_deleted":false})"},
        {"DeleteNote", R"({})", "missing required input: id or filter"},
        {"DeleteNote", R"({"filter":{"title":"third"}})", R"({"deleted_count":1,"soft_deleted":false})"},
        {"BulkCreateNote", R"({"items":[{"id":10,"title":"b1"},{"id":11,"title":"b2"}]})",
         R"({"created_count":2,"records":[{"id":10,"meta":null,"score":null,"title":"b1"},{"id":11,"meta":null,"score":null,"title":"b2"}]})"},
        {"BulkCreateNote", R"({"items":[]})", R"({"created_count":0,"records":[]})"},
        {"BulkCreateNote", R"({"items":{"id":12}})", "missing required input: items"},
        // One bad item writes nothing.
        {"BulkCreateNote", R"({"items":[{"id":12,"title":"ok"},{"id":13}]})", "<error>"},
        {"CountNote", R"({})", R"({"count":4})"},
        {"BulkDeleteNote", R"({"ids":[10,11,12],"filter":{"title":"big"}})", R"({"deleted_count":2})"},
        {"BulkDeleteNote", R"({"ids":[]})", R"({"deleted_count":0})"},
        {"BulkDeleteNote", R"({"ids":"10"})", "missing required input: ids or filter"},
        {"BulkDeleteNote", R"({"filter":{"title":"big"}})", R"({"deleted_count":2})"},
        {"CountNote", R"({})", R"({"count":0})"},
        {"BulkUpsertNote", R"({"items":[{"id":20,"title":"u1"},{"id":21,"title":"u2"}]})",
         R"({"created_count":2,"records":[{"id":20,"meta":null,"score":null,"title":"u1"},{"id":21,"meta":null,"score":null,"title":"u2"}],"updated_count":0})"},
        {"BulkUpsertNote", R"({"items":[{"id":21,"title":"u2b"},{"id":22,"title":"u3"}]})",
         R"({"created_count":1,"records":[{"id":21,"meta":null,"score":null,"title":"u2b"},{"id":22,"meta":null,"score":null,"title":"u3"}],"updated_count":1})"},
        {"BulkUpsertNote", R"({"items":[{"id":23,"title":"ok"},{"id":20,"title":null}]})", "<error>"},
        {"BulkUpsertNote", R"({"items":[1]})", "invalid input 'items': expected array of objects, got non-object item"},
        {"CountNote", R"({})", R"({"count":3})"},
        {"ReadNote", R"({"id":20})", R"({"found":true,"record":{"id":20,"meta":null,"score":null,"title":"u1"}})"},
    };
    // The row count runs 3, then 4 after note 3 is deleted and 10 and 11 are added, then 0 after
    // the bulk deletes, then 3 from the upserts of 20, 21 and 22. The failed upsert batch leaves
    // that count at 3, and the last case shows note 20 still titled "u1".
    for (const auto& c : cases) {
        const std::string got = exec(c.type, c.inputs);
        // The marker stands for an execution failure whose wording is not pinned; just the common
        // prefix is checked, while other errors are compared in full.
        if (std::string_view(c.expected) == "<error>") {
            EXPECT_TRUE(got.starts_with("node execution failed: ")) << c.type << " " << c.inputs << " -> " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.type << " " << c.inputs;
        }
    }
}

// Two tenants each own one person. Attempts to cross over come first, and the checks after them
// confirm that neither tenant's rows moved or changed.
TEST_P(ModelNodesTest, TenantScopeFromTheRunsInputs) {
    // The capture has to exist before the first run, because the bypass denial looked up further
    // down is logged while the table of cases executes.
    GlobalCapture events;
    const std::string a = tenant("acme");
    const std::string b = tenant("bravo");
    // Inputs of a crafted tenant: quotes and a predicate of their own.
    const std::string crafted = tenant("acme' OR '1'='1");

    const std::string created = exec("CreatePerson", R"({"name":"ann","age":30})", a);
    auto ann = base::json::from_json<core::ValueMap>(created);
    ASSERT_TRUE(ann) << created;
    // The key is generated by the database, so it is read back from the created record and built
    // into the later inputs and the expected upsert error.
    const std::int64_t id = ann->find("id")->as_int();
    // The tenant column stays out of a scoped record.
    EXPECT_FALSE(ann->find("record")->as_object().contains("tenant_id")) << created;
    // The input names acme as the tenant but the run belongs to bravo. The later counts of 1 for
    // each tenant show that bob was stored under bravo.
    ASSERT_TRUE(exec("CreatePerson", R"({"name":"bob","age":40,"tenant_id":"acme"})", b).starts_with("{"));

    // Reused under different workflow inputs, so the same key is tried by its owner, by another
    // tenant and by a crafted tenant.
    const std::string by_key = fmt::format(R"({{"id":{}}})", id);
    // Here the expected text is a fragment of the output, not the whole of it, since person
    // records carry generated keys and timestamps that cannot be written down beforehand.
    struct Case {
        const char* what;
        std::string type, inputs, workflow_inputs, expected;
    } cases[] = {
        {"own tenant reads", "ReadPerson", by_key, a, "found"},
        {"other tenant reads nothing", "ReadPerson", by_key, b, R"({"found":false,"record":null})"},
        {"crafted tenant reads nothing", "ReadPerson", by_key, crafted, R"({"found":false,"record":null})"},
        {"counts stay in the tenant", "CountPerson", "{}", a, R"({"count":1})"},
        {"a tenant filter value cannot widen", "CountPerson", R"({"filter":{"tenant_id":"bravo"}})", a, R"({"count":0})"},
        {"crafted filter value", "CountPerson", R"({"filter":{"name":"ann' OR '1'='1"}})", a, R"({"count":0})"},
        {"crafted tenant counts nothing", "CountPerson", "{}", crafted, R"({"count":0})"},
        {"list total in the tenant", "ListPerson", R"({"limit":1})", b, "total\":1"},
        {"other tenant cannot update", "UpdatePerson", by_key + "", b, "missing required input: fields"},
        {"other tenant update by key", "UpdatePerson", fmt::format(R"({{"id":{},"name":"x"}})", id), b,
         R"({"updated_count":0})"},
        {"other tenant update by filter", "UpdatePerson", R"({"filter":{"name":"ann"},"fields":{"age":1}})", b,
         R"({"updated_count":0})"},
        {"other tenant delete", "DeletePerson", by_key, b, R"({"deleted_count":0,"soft_deleted":true})"},
        {"other tenant bulk delete", "BulkDeletePerson", fmt::format(R"({{"ids":[{}]}})", id), b, R"({"deleted_count":0})"},
        {"other tenant upsert of the key", "UpsertPerson", fmt::format(R"({{"id":{},"name":"stolen"}})", id), b,
         fmt::format("node execution failed: upsert on model 'Person': the tenant-scoped read-back matched no row for "
                     "primary key {}. No row with that primary key is visible under this tenant's scope, so the "
                     "conflict guard refused the write and nothing was created or updated. Refusing to report "
                     "success for a write that did not land.",
                     id)},
        {"a tenant id of another kind is absent", "ReadPerson", by_key, R"({"__tenant_id__":7})",
         "node execution failed: unscoped node refused: `Read` applies no tenant predicate and model Person is "
         "multi-tenant; supply `__tenant_id__` in the WORKFLOW inputs, or declare `allow_unscoped_nodes()` on the "
         "model for a deliberate cross-tenant operation"},
        {"a denied bypass stays scoped", "ReadPerson", by_key, R"({"__tenant_id__":"bravo","__tenant_bypass__":true})",
         R"({"found":false,"record":null})"},
        {"a bad tenant column falls back", "CountPerson", "{}",
         R"({"__tenant_id__":"acme","__tenant_column__":"tenant id; --"})", R"({"count":1})"},
    };
    for (const auto& c : cases) {
        const std::string got = exec(c.type, c.inputs, c.workflow_inputs);
        // A substring search is used for errors and results alike; the label in the first column
        // identifies the case on failure, as several cases share a type and inputs.
        EXPECT_NE(got.find(c.expected), std::string::npos) << c.what << ": " << got;
    }
    // The row the other tenants tried to reach is unchanged.
    EXPECT_NE(exec("ReadPerson", by_key, a).find(R"("age":30,"created_at")"), std::string::npos)
        << exec("ReadPerson", by_key, a);
    // The name is still "ann", so neither the update to "x" nor the upsert to "stolen" reached the
    // row.
    EXPECT_NE(exec("ReadPerson", by_key, a).find(R"("name":"ann")"), std::string::npos);
    // Bravo still has just bob: the refused upsert did not create a second row under that tenant
    // either.
    EXPECT_EQ(exec("CountPerson", "{}", b), R"({"count":1})");

    auto denied = events.events_with_message("tenant-isolation bypass DENIED (fail-closed); isolation stays enforced");
    // A single case in the table puts __tenant_bypass__ into the workflow inputs, so one denial is
    // expected. A count above one would mean that a run logs its denial repeatedly.
    ASSERT_EQ(denied.size(), 1u);

    // Every kind of a multi-tenant model refuses a run without a tenant.
    for (ModelNodeKind kind : kModelNodeKinds) {
        // The word of a kind followed by the model name is the registered type name, for example
        // BulkCreate and Person.
        const std::string word(model_node_kind_word(kind));
        // One input serves all kinds and suits few of them: Create lacks a name, Update lacks
        // fields, and an empty items list would normally give a zero count. The refusal is
        // expected regardless, so the tenant check has to come before those outcomes.
        EXPECT_EQ(exec(word + "Person", R"({"id":1,"items":[],"filter":{"name":"ann"}})"),
                  fmt::format("node execution failed: unscoped node refused: `{}` applies no tenant predicate and "
                              "model Person is multi-tenant; supply `__tenant_id__` in the WORKFLOW inputs, or "
                              "declare `allow_unscoped_nodes()` on the model for a deliberate cross-tenant operation",
                              word));
    }
    EXPECT_EQ(exec("CountPerson", "{}", a), R"({"count":1})");

    // The run's reserved keys reaching a node as inputs are no record fields,
    // and the node's own copy of them decides nothing.
    EXPECT_TRUE(exec("CreatePerson", R"({"name":"eve","__tenant_id__":"bravo","__tenant_bypass__":true})", a)
                    .starts_with("{"));
    // Eve raises acme from 1 to 2 while bravo stays at 1 below, so the tenant id among the node's
    // own inputs did not redirect the write.
    EXPECT_EQ(exec("CountPerson", "{}", a), R"({"count":2})");
    EXPECT_EQ(exec("CountPerson", "{}", b), R"({"count":1})");
    EXPECT_TRUE(exec("DeletePerson", R"({"filter":{"name":"eve"}})", a).starts_with("{"));
    // DeletePerson is a soft delete, and a default count leaves such rows out, which brings acme
    // back to 1.
    EXPECT_EQ(exec("CountPerson", "{}", a), R"({"count":1})");

    // Bulk writes land in the run's tenant whatever the items say, and a
    // batch holding another tenant's key writes nothing.
    EXPECT_EQ(exec("BulkCreatePerson", R"({"items":[{"name":"cy","tenant_id":"bravo"}]})", a).find("tenant_id"),
              std::string::npos);
    // Acme now holds ann and cy. The item asked for bravo, whose count stays at 1 on the next
    // line.
    EXPECT_EQ(exec("CountPerson", "{}", a), R"({"count":2})");
    EXPECT_EQ(exec("CountPerson", "{}", b), R"({"count":1})");
    // The batch pairs a key with no row yet, id + 1000, with the key of acme's row. The first item
    // could succeed on its own, so the batch shows whether the second item's failure undoes it.
    const std::string stolen = exec(
        "BulkUpsertPerson", fmt::format(R"({{"items":[{{"id":{},"name":"dee"}},{{"id":{},"name":"stolen"}}]}})", id + 1000, id), b);
    EXPECT_TRUE(stolen.starts_with("node execution failed: ")) << stolen;
    // A count of 2 here would mean that dee survived the failed batch.
    EXPECT_EQ(exec("CountPerson", "{}", b), R"({"count":1})");
    EXPECT_NE(exec("ReadPerson", by_key, a).find(R"("name":"ann")"), std::string::npos);
}

// Like the other table of cases, this one is ordered: later filters search for values that earlier
// items wrote or must not have left behind.
TEST_P(ModelNodesTest, BulkUpdateItemsAllOrNothing) {
    // Notes 1..6: three with score 1.0, three with score 2.0.
    std::vector<core::ValueMap> notes;
    // Explicit keys 1 to 6 let the cases address single rows, and the two score groups of three
    // let one filter match several rows.
    for (int i = 1; i <= 6; ++i)
        notes.push_back({{"id", i}, {"title", fmt::format("n{}", i)}, {"score", i <= 3 ? 1.0 : 2.0}});
    ASSERT_TRUE(run(express_->bulk_create("Note", std::move(notes))));

    GlobalCapture events;
    // Cases that must fail try to set score 9.0 on notes 2 and 3. The final case filters on 9.0
    // and updates 0 rows, which proves that no item of a failed batch was kept, whether the batch
    // was refused for its shape or failed in the database.
    struct Case {
        const char* inputs;
        const char* expected;
    } cases[] = {
        {R"({"items":[]})", R"({"updated_count":0})"},
        // Each filter matches three rows: six rows changed by two items.
        {R"({"items":[{"filter":{"score":1.0},"fields":{"title":"low"}},{"filter":{"score":2.0},"fields":{"title":"high"}}]})",
         R"({"updated_count":6})"},
        // Keys other than filter and fields are ignored; a filter matching nothing adds 0.
        {R"({"items":[{"filter":{"id":1},"fields":{"score":5.0},"note":"x"},{"filter":{"id":99},"fields":{"score":5.0}}]})",
         R"({"updated_count":1})"},
        {R"({"items":{"filter":{}}})", "missing required input: items"},
        {R"({})", "missing required input: items"},
        {R"({"items":[{"filter":{"id":2},"fields":{"score":9.0}},3]})",
         "invalid input 'items': expected array of objects with filter and fields, got non-object item"},
        {R"({"items":[{"fields":{"score":9.0}}]})",
         "invalid input 'items': expected object with 'filter' key, got object without 'filter'"},
        {R"({"items":[{"filter":{"id":2},"fields":{"score":9.0}},{"filter":{"id":3},"fields":{"score":9.0}},{"filter":{"id":4}}]})",
         "invalid input 'items': expected object with 'fields' key, got object without 'fields'"},
        {R"({"items":[{"filter":{"id":2},"fields":{}}]})", "node execution failed: query build error: no fields provided to update"},
        {R"({"items":[{"filter":{"nope":1},"fields":{"score":9.0}}]})", "<error>"},
        // The third item fails in the database (a key taken): the first two are rolled back.
        {R"({"items":[{"filter":{"id":2},"fields":{"score":9.0}},{"filter":{"id":3},"fields":{"score":9.0}},{"filter":{"id":4},"fields":{"id":5}}]})",
         "<error>"},
        {R"({"items":[{"filter":{"score":9.0},"fields":{"title":"never"}}]})", R"({"updated_count":0})"},
    };
    for (const auto& c : cases) {
        const std::string got = exec("BulkUpdateNote", c.inputs);
        if (std::string_view(c.expected) == "<error>") {
            EXPECT_TRUE(got.starts_with("node execution failed: ")) << c.inputs << " -> " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.inputs;
        }
    }
    // Notes 1, 2 and 3 got the title "low" from the second case and keep it, since no later
    // successful case changes a title.
    EXPECT_EQ(exec("CountNote", R"({"filter":{"title":"low"}})"), R"({"count":3})");
    // Just note 1 was given 5.0; the other item of that case addressed key 99, which has no row.
    EXPECT_EQ(exec("CountNote", R"({"filter":{"score":5.0}})"), R"({"count":1})");

    // The completion events: attempted items against rows changed.
    std::vector<std::string> outcomes;
    // Joins the event's fields as attempted/succeeded/failed and first error, with "-" for an
    // absent field. Attempted counts items but succeeded counts rows, and failed is their
    // difference, so two items that change six rows read 2/6/-4. The filter on operation keeps
    // events of other bulk kinds out.
    for (const auto& e : events.events())
        if ((e.message == "tarnwell.bulk.complete" || e.message == "tarnwell.bulk.partial_failure") &&
            e.value("operation") == "bulk_update")
            outcomes.push_back(fmt::format("{} {}/{}/{} {}", e.message, e.value("attempted").value_or("-"),
                                           e.value("succeeded").value_or("-"), e.value("failed").value_or("-"),
                                           e.value("first_error").value_or("-")));
    const std::vector<std::string> expected_outcomes = {
        "tarnwell.bulk.complete 0/0/0 -",
        "tarnwell.bulk.complete 2/6/-4 -",
        "tarnwell.bulk.complete 2/1/1 -",
        "tarnwell.bulk.partial_failure 2/-/1 unknown",
        "tarnwell.bulk.complete 1/0/1 -",
        "tarnwell.bulk.partial_failure 1/-/1 unknown",
    };
    EXPECT_EQ(outcomes, expected_outcomes);
}

// One thread writes through express_ while the test thread polls through the second engine. The
// parts after the join check rollback, first for updates and then for creates.
TEST_P(ModelNodesTest, BulkWritesAreInvisibleUntilTheirCommit) {
    // 2,500 items in three chunks of one transaction, watched from a second
    // engine (its own connections): a count of the changed rows is only ever
    // none or all of them.
    constexpr int kRows = 2500;
    std::vector<core::ValueMap> notes;
    for (int i = 1; i <= kRows; ++i) notes.push_back({{"id", i}, {"title", "before"}});
    ASSERT_TRUE(run(express_->bulk_create("Note", std::move(notes))));
    // The same backend and directory are used as in SetUp, so the second engine reaches the same
    // database and sees the table named by notes_.
    auto url = backend_url(GetParam(), dir_);
    auto second = open_or_fail(test_config(*url));
    ASSERT_TRUE(second);
    const std::string count_sql = fmt::format("SELECT COUNT(*) AS n FROM {} WHERE title = 'after'", notes_);

    std::string items = R"({"items":[)";
    // Each item targets one key, so the expected updated_count equals the number of items. The
    // comma is written before each item but the first, which keeps the list valid JSON.
    for (int i = 1; i <= kRows; ++i)
        items += fmt::format(R"({}{{"filter":{{"id":{}}},"fields":{{"title":"after"}}}})", i > 1 ? "," : "", i);
    items += "]}";
    // Atomic because the writer sets it while this thread polls it. The outcome string is an
    // ordinary object and is read only after the join.
    std::atomic<bool> done{false};
    std::string outcome;
    // The lambda captures locals by reference, so they must outlive the thread. No ASSERT may be
    // placed between here and the join: its early return would destroy a joinable thread, which
    // terminates the program.
    std::thread writer([&] {
        outcome = exec("BulkUpdateNote", items);
        done = true;
    });
    std::set<std::int64_t> seen;
    while (!done) {
        // A poll that fails or returns no row is skipped rather than reported; it says nothing
        // about how many changed rows are visible.
        auto rows = run(second->execute_raw(count_sql, {}));
        if (rows && !rows->empty()) {
            const core::Value* n = rows->front().find("n");
            if (n && n->is_int()) seen.insert(n->as_int());
        }
    }
    writer.join();
    EXPECT_EQ(outcome, fmt::format(R"({{"updated_count":{}}})", kRows));
    // The loop can end without a poll after the commit, so one more count is taken once the writer
    // has finished. This makes the final check for kRows independent of timing.
    auto after = run(second->execute_raw(count_sql, {}));
    ASSERT_TRUE(after && !after->empty());
    seen.insert(after->front().find("n")->as_int());
    // With 2,500 rows the allowed values are 0 and 2500. A number in between would mean that part
    // of the batch was visible before its commit.
    for (std::int64_t n : seen) EXPECT_TRUE(n == 0 || n == kRows) << "a partial count was visible: " << n;
    EXPECT_TRUE(seen.contains(kRows));

    // A batch whose last item fails leaves none of its chunks behind.
    std::string failing = R"({"items":[)";
    for (int i = 1; i <= kRows; ++i)
        failing += fmt::format(R"({}{{"filter":{{"id":{}}},"fields":{{"title":"again"}}}})", i > 1 ? "," : "", i);
    // Note 2 exists, so giving note 1 the key 2 breaks the primary key. The item stands last,
    // after 2,500 updates that would succeed by themselves.
    failing += R"(,{"filter":{"id":1},"fields":{"id":2}}]})";
    EXPECT_TRUE(exec("BulkUpdateNote", failing).starts_with("node execution failed: "));
    // The count is read through the second engine, so it reflects what was committed and not the
    // state of the writer's own connection.
    auto again = run(second->execute_raw(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE title = 'again'", notes_), {}));
    ASSERT_TRUE(again && !again->empty());
    EXPECT_EQ(again->front().find("n")->as_int(), 0);

    // A bulk create of three chunks whose last row repeats a key of the
    // first chunk leaves no row of any chunk behind.
    std::string creates = R"({"items":[)";
    // The new keys start after the existing ones and run from 2501 to 5000, so none of these items
    // conflicts with a stored row.
    for (int i = 1; i <= kRows; ++i)
        creates += fmt::format(R"({}{{"id":{},"title":"late"}})", i > 1 ? "," : "", kRows + i);
    // Key 2501 appears a second time as item 2,501, far from its first use, so the conflict arises
    // after earlier rows of the batch were sent.
    creates += fmt::format(R"(,{{"id":{},"title":"late"}}]}})", kRows + 1);
    EXPECT_TRUE(exec("BulkCreateNote", creates).starts_with("node execution failed: "));
    auto late = run(second->execute_raw(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE title = 'late'", notes_), {}));
    ASSERT_TRUE(late && !late->empty());
    EXPECT_EQ(late->front().find("n")->as_int(), 0);
    // The table still holds the 2,500 seeded notes, now counted through express_ as well.
    EXPECT_EQ(exec("CountNote", "{}"), fmt::format(R"({{"count":{}}})", kRows));

    // TearDown closes just the engine behind express_, so this one is closed here, before the
    // tables are dropped.
    run(second->close());
}

// The items carry no id, so the keys come from the database and the returned records must be
// matched to the items by position.
TEST_P(ModelNodesTest, BulkCreateOfGeneratedKeysOverSeveralChunks) {
    // Every created row comes back, in item order.
    constexpr int kRows = 2500;
    std::string generated = R"({"items":[)";
    for (int i = 0; i < kRows; ++i) generated += fmt::format(R"({}{{"title":"g{}"}})", i > 0 ? "," : "", i);
    generated += "]}";
    // If the node failed, exec() returns plain error text, which does not parse as a JSON object,
    // and the assertion below stops the test.
    auto out = base::json::from_json<core::ValueMap>(exec("BulkCreateNote", generated));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->find("created_count")->as_int(), kRows);
    const auto& records = out->find("records")->as_array();
    // The size is asserted, not just expected, because the loop below indexes into the array.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kRows));
    // Steps of 499 sample positions 0, 499, 998, 1497, 1996 and 2495, which spreads the checks
    // across the whole batch. The title g499 must sit at index 499.
    for (int i = 0; i < kRows; i += 499)
        EXPECT_EQ(records[static_cast<std::size_t>(i)].as_object().find("title")->as_string(), fmt::format("g{}", i));
}

// Runs two generated nodes through the real workflow path instead of exec(): definition, build
// against the registry, then execution by a runtime.
TEST_P(ModelNodesTest, WorkflowFromJsonNamesGeneratedTypes) {
    // The title and score come from config, which shows that a node accepts its values there as
    // well as from inputs. The connection hands the generated id to the read node, so create has
    // to run first.
    auto definition = core::WorkflowDefinition::deserialize(R"({
        "version": "1.0",
        "nodes": [
            {"type_name": "CreateNote", "node_id": "create", "config": {"title": "from a workflow", "score": 4.5}},
            {"type_name": "ReadNote", "node_id": "read", "config": {}}
        ],
        "connections": [
            {"source_node": "create", "source_output": "id", "target_node": "read", "target_input": "id"}
        ],
        "enable_cycles": false
    })");
    ASSERT_TRUE(definition);
    // Type names are resolved against the registry passed here; the runtime below is given the
    // same one.
    auto workflow = core::WorkflowBuilder::from_definition(*definition).build(*registry_);
    ASSERT_TRUE(workflow) << workflow.error().to_string();
    auto engine = core::Runtime::create(core::RuntimeConfig{}, registry_);
    // The run has no inputs and therefore no tenant id. That works because Note is not
    // tenant-scoped; Person nodes would refuse such a run.
    auto result = run(engine->execute(*workflow, core::ValueMap{}));
    ASSERT_TRUE(result) << result.error().to_string();
    const auto& read = result->results.at("read");
    EXPECT_EQ(read.find("found")->as_bool(), true);
    // The value is compared in its JSON form, so the expected text includes the quotation marks.
    EXPECT_EQ(base::json::to_json(*read.find("record")->as_object().find("title")), R"("from a workflow")");
}

// Each name is passed to SetUp through GetParam() to pick the backend, and the lambda appends it
// to the test name, so a failure in the output shows which backend it belongs to.
INSTANTIATE_TEST_SUITE_P(Backends, ModelNodesTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
