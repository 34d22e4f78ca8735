// Transaction contexts: creation defaults, merges, deadlines and end states;
// and the family's node types as a registry sees them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/node_api/node_registry.hpp"
#include "nodes/transaction/transaction_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::transaction {
namespace {

using vantiro::testing::inputs_of;
using vantiro::testing::outcome_json;

// One node serves each call on a Contexts object, so an id returned by create() stays usable in
// later op() calls on that object.
class Contexts {
public:
    explicit Contexts(core::ValueMap config = {}) : node_(vantiro::testing::make_node(*factory_, std::move(config))) {}
    core::NodeResult run(std::string_view json) { return vantiro::testing::run_node(*node_, inputs_of(json)); }
    // `rest` is pasted in straight after the id, so a non-empty value must begin with a comma, as
    // in `,"end_status":"rolled_back"`. Doubled braces are literal ones to fmt: id "t1" with op
    // "get" gives {"operation":"get","transaction_id":"t1"}. Nothing is JSON-escaped, so the
    // arguments must not contain bare quotes.
    core::NodeResult op(const std::string& id, std::string_view op, std::string_view rest = "") {
        return run(fmt::format(R"({{"operation":"{}","transaction_id":"{}"{}}})", op, id, rest));
    }
    std::string create(std::string_view rest = "") {
        auto r = run(fmt::format(R"({{"operation":"create"{}}})", rest));
        // EXPECT_TRUE records a failure but lets the function go on, so the return below tests `r`
        // again before reading the id and falls back to an empty string.
        EXPECT_TRUE(r) << outcome_json(r);
        return r ? std::string(r->find("transaction_id")->as_string()) : std::string();
    }

private:
    // Must stay declared before node_: members are initialised in declaration order, and node_ is
    // built from *factory_.
    std::unique_ptr<core::NodeFactory> factory_ = make_transaction_context_factory();
    core::NodePtr node_;
};

// Gives one output as JSON text, so a string keeps its quotes ("active" with them, not without),
// while a failed result gives its bare error text. The key must be among the outputs, because the
// result of find() is dereferenced directly. The Manager tests further down use it too.
std::string member(const core::NodeResult& r, std::string_view key) {
    if (!r) return r.error().to_string();
    std::string out;
    core::write_value_json(out, *r->find(key));
    return out;
}

TEST(TransactionContext, UpdatesMergeAndEndOnce) {
    Contexts c;
    const std::string id = c.create(R"(,"metadata":{"a":0,"b":2})");
    EXPECT_EQ(member(c.op(id, "get"), "status"), R"("active")");
    // The merge works key by key: "a" goes from 0 to 1 and "b", absent from the update, keeps its
    // 2.
    auto merged = c.op(id, "update", R"(,"metadata":{"a":1},"participant":"db")");
    EXPECT_EQ(member(merged, "metadata"), R"({"a":1,"b":2})");
    // "db" was already added by the update above, so naming it again leaves a single entry.
    EXPECT_EQ(member(c.op(id, "update", R"(,"participant":"db")"), "participants"), R"(["db"])");
    // Metadata that is not an object cannot be merged and replaces the whole stored value.
    EXPECT_EQ(member(c.op(id, "update", R"(,"metadata":"plain")"), "metadata"), R"("plain")");

    // Each input breaks one rule, and the expected text pins which check reports it. Names must
    // match exactly: "create2" is no operation and "commit" is no end status.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"operation":"create2"})",
         "invalid input 'operation': expected one of: create, get, update, end, got create2"},
        {R"({"operation":"get"})", "missing required input: transaction_id"},
        {fmt::format(R"({{"operation":"end","transaction_id":"{}"}})", id), "missing required input: end_status"},
        {fmt::format(R"({{"operation":"end","transaction_id":"{}","end_status":"commit"}})", id),
         "invalid input 'end_status': expected committed or rolled_back, got commit"},
        {R"({"operation":"get","transaction_id":"nope"})", "node execution failed: transaction 'nope' not found"},
    };
    for (const auto& [in, expected] : refusals) EXPECT_EQ(c.run(in).error().to_string(), expected) << in;
    // The refused "end" calls in the table used this same id, so a status that is still active
    // shows they changed nothing.
    EXPECT_EQ(member(c.op(id, "get"), "status"), R"("active")");

    EXPECT_EQ(member(c.op(id, "end", R"(,"end_status":"rolled_back")"), "status"), R"("rolled_back")");
    // The first end is final: asking for the other end status is refused, and the message names
    // the status already reached.
    EXPECT_EQ(c.op(id, "end", R"(,"end_status":"committed")").error().to_string(),
              fmt::format("node execution failed: cannot end transaction '{}': status is 'rolled_back'", id));
    // An update that carries no changes is refused as well, so the status matters even when there
    // is nothing to apply.
    EXPECT_EQ(c.op(id, "update").error().to_string(),
              fmt::format("node execution failed: cannot update transaction '{}': status is 'rolled_back'", id));
}

TEST(TransactionContext, TimesOutAtItsDeadline) {
    Contexts c;
    // With a timeout of 0 the deadline has been reached by the very next call, which lets the test
    // see expiry without sleeping.
    const std::string now = c.create(R"(,"timeout_seconds":0)");
    EXPECT_EQ(member(c.op(now, "get"), "status"), R"("timed_out")");
    EXPECT_EQ(c.op(now, "end", R"(,"end_status":"committed")").error().to_string(),
              fmt::format("node execution failed: cannot end transaction '{}': status is 'timed_out'", now));

    // The configured default applies when the input has none.
    core::ValueMap config;
    // A negative default puts the deadline before the creation time, so contexts made without
    // their own timeout are expired from the start.
    config.insert_or_assign("timeout_seconds", core::Value(std::int64_t{-1}));
    Contexts expired(std::move(config));
    const std::string id = expired.create();
    // No "get" comes before this update, so the update itself has to notice the passed deadline.
    // Its wording differs from the "status is" form seen for "end" above.
    EXPECT_EQ(expired.op(id, "update", R"(,"participant":"x")").error().to_string(),
              fmt::format("node execution failed: transaction '{}' has timed out", id));
    // The refused update must not have stored "x".
    EXPECT_EQ(member(expired.op(id, "get"), "participants"), "[]");
    EXPECT_EQ(member(expired.op(id, "get"), "status"), R"("timed_out")");

    Contexts plain;
    // The text "0" is neither converted nor refused: creation succeeds and the context stays
    // active, whereas the integer 0 would have expired it.
    const std::string open = plain.create(R"(,"timeout_seconds":"0")");  // text is no Integer
    EXPECT_EQ(member(plain.op(open, "get"), "status"), R"("active")");
    EXPECT_EQ(member(plain.op(open, "get"), "metadata"), "{}");
}

// Compares two descriptions of each node type, the registry's metadata and the ports of a created
// node, so that a change to one without the other fails here.
TEST(TransactionFamily, RegistryMetadataMatchesThePorts) {
    core::NodeRegistry registry;
    register_transaction_nodes(registry);
    for (std::string_view name : {"TransactionContextNode", "SagaStepNode", "SagaCoordinatorNode",
                                  "TwoPhaseCommitCoordinatorNode"}) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "transaction");
        EXPECT_EQ(m->author, "Vantiro Authors");
        // An empty configuration has to be enough to create each of the four types.
        auto node = registry.create(name, {});
        ASSERT_TRUE(node) << name;
        const auto& ports = (*node)->input_params();
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(ports.size(), m->inputs.size()) << name;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(ports[i].name, m->inputs[i].name);
            EXPECT_EQ(ports[i].required, m->inputs[i].required);
            // Descriptions are expected on the node's ports but not in the metadata; this is the
            // one place where the two are meant to differ.
            EXPECT_FALSE(m->inputs[i].description) << name;
            EXPECT_TRUE(ports[i].description) << name;
        }
        EXPECT_EQ((*node)->output_params().size(), m->outputs.size());
    }
}

}  // namespace
}  // namespace vantiro::nodes::transaction

namespace vantiro::nodes::transaction {
namespace {

class Manager {
public:
    core::NodeResult run(const std::string& json) { return vantiro::testing::run_node(*node_, inputs_of(json)); }
    // Starts a "saga" transaction; `rest` adds further inputs and follows the same leading-comma
    // rule as in op().
    std::string begin(std::string_view rest = "") {
        auto r = run(fmt::format(R"({{"operation":"begin","transaction_type":"saga"{}}})", rest));
        EXPECT_TRUE(r) << outcome_json(r);
        return r ? std::string(r->find("transaction_id")->as_string()) : std::string();
    }
    core::NodeResult op(const std::string& id, std::string_view op, std::string_view rest = "") {
        return run(fmt::format(R"({{"operation":"{}","transaction_id":"{}"{}}})", op, id, rest));
    }

private:
    std::unique_ptr<core::NodeFactory> factory_ = make_distributed_transaction_factory();
    core::NodePtr node_ = vantiro::testing::make_node(*factory_);
};

TEST(DistributedTransactions, EnlistCommitRollbackAndRefusals) {
    Manager m;
    const std::string id = m.begin();
    // The label is the resource type, a colon and the connection string with its user and password
    // masked: "bob:pw" becomes "***" while host, port and path remain.
    auto enlisted = m.op(id, "enlist", R"(,"resource":{"type":"postgres","connection_string":"postgres://bob:pw@db:5432/app"})");
    EXPECT_EQ(member(enlisted, "enlisted_resources"), R"(["postgres:postgres://***@db:5432/app"])");
    // Without a connection string the label ends in "default", and new labels go after the earlier
    // ones.
    EXPECT_EQ(member(m.op(id, "enlist", R"(,"resource":{"type":"cache"})"), "enlisted_resources"),
              R"(["postgres:postgres://***@db:5432/app","cache:default"])");
    EXPECT_EQ(m.op(id, "enlist", R"(,"resource":{"type":"cache"})").error().to_string(),
              fmt::format("node execution failed: resource 'cache:default' is already enlisted in transaction '{}'", id));
    // A resource that is not an object is still enlisted, as "unknown:default". The list also
    // holds the two earlier labels, hence a search instead of a full comparison.
    EXPECT_EQ(member(m.op(id, "enlist", R"(,"resource":"x")"), "enlisted_resources").find("unknown:default") !=
                  std::string::npos,
              true);

    const std::pair<std::string, std::string> refusals[] = {
        {R"({"operation":"begin","transaction_type":"SAGA"})",
         "invalid input 'transaction_type': expected saga or 2pc, got SAGA"},
        {R"({"operation":"begin"})", "missing required input: transaction_type"},
        {R"({"operation":"finish"})",
         "invalid input 'operation': expected one of: begin, enlist, status, list, rollback, commit, got finish"},
        {fmt::format(R"({{"operation":"enlist","transaction_id":"{}"}})", id), "missing required input: resource"},
        {R"({"operation":"commit","transaction_id":"nope"})", "node execution failed: transaction 'nope' not found"},
    };
    for (const auto& [in, expected] : refusals) EXPECT_EQ(m.run(in).error().to_string(), expected) << in;

    // The commit succeeds after the refusals above, so none of them ended the transaction.
    EXPECT_EQ(member(m.op(id, "commit"), "status"), R"("committed")");
    EXPECT_EQ(m.op(id, "enlist", R"(,"resource":{"type":"q"})").error().to_string(),
              fmt::format("node execution failed: cannot enlist resource in transaction '{}': status is 'committed'", id));
    // Rollback is accepted even after a commit and replaces the status, unlike "end" on a
    // transaction context; a commit after that is refused.
    EXPECT_EQ(member(m.op(id, "rollback"), "status"), R"("rolled_back")");
    EXPECT_EQ(m.op(id, "commit").error().to_string(),
              fmt::format("node execution failed: cannot commit transaction '{}': status is 'rolled_back'", id));
}

TEST(DistributedTransactions, ExpiredShowsTimedOutButStillCountsActive) {
    Manager m;
    // Taken as a baseline, so the check below depends only on the one transaction this test
    // begins.
    const auto before = m.run(R"({"operation":"list"})")->find("active_transactions")->as_int();
    const std::string id = m.begin(R"(,"timeout_seconds":0)");
    EXPECT_EQ(member(m.op(id, "status"), "status"), R"("timed_out")");
    EXPECT_EQ(m.run(R"({"operation":"list"})")->find("active_transactions")->as_int(), before + 1);
    // "list" concerns no single transaction, yet the output is still present as null, which
    // member() needs in order to print it.
    EXPECT_EQ(member(m.run(R"({"operation":"list"})"), "transaction_id"), "null");
}

}  // namespace
}  // namespace vantiro::nodes::transaction
