// The family's metadata, the instances' port declarations, and registration.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "control_flow_test_support.hpp"
#include "core/nodes/common/node_metadata.hpp"

namespace vantiro::core {
namespace {

using vantiro::testing::make_node;
using vantiro::testing::run_node;
using vantiro::testing::run_node_cancelled;

// The enum value is used directly as an index, so kNames must list the kinds in the order
// ParamKind declares them. Arrays also name their element kind, one level deep, as in
// "Array<Any>".
std::string kind_text(const ParamType& t) {
    static constexpr const char* kNames[] = {"String", "Integer", "Float", "Bool",
                                             "Bytes",  "Array",   "Object", "Any"};
    std::string out = kNames[static_cast<int>(t.kind)];
    if (t.kind == ParamKind::Array) out += fmt::format("<{}>", kNames[static_cast<int>(t.element_kind())]);
    return out;
}

// "name:Kind", then " required" and " =default" where they apply.
std::vector<std::string> describe(const std::vector<ParamDef>& ports) {
    std::vector<std::string> out;
    for (const ParamDef& p : ports) {
        std::string s = fmt::format("{}:{}", p.name.view(), kind_text(p.param_type));
        if (p.required) s += " required";
        // The default is appended as value text, so an Integer default of 100 reads
        // "max_iterations:Integer =100".
        if (p.default_value) s += " =" + p.default_value->to_text();
        out.push_back(std::move(s));
    }
    return out;
}

// One row of expectations per node type, used by the metadata and registration tests alike. The
// port strings must match the output of describe() character for character, and their order
// counts.
struct Expected {
    // A plain function pointer, so a row can hold either a factory function's address or a lambda
    // without captures. The Wait and Parallel rows use such lambdas to call their factory
    // functions with no arguments.
    std::unique_ptr<NodeFactory> (*make)();
    const char* type_name;
    const char* description;
    std::vector<std::string> tags;
    std::vector<std::string> inputs;  // as the registry declares them
    std::vector<std::string> outputs;
    const char* version;
};

const std::vector<Expected>& expected_types() {
    // Built once on the first call and kept until the program ends, so callers may hold references
    // to the rows.
    static const std::vector<Expected> rows = {
        {&make_switch_node_factory, "SwitchNode", "Routes execution based on condition value matching",
         {"control_flow", "switch", "routing"}, {"condition:Any required", "data:Any"},
         {"matched:Any", "data:Any"}, "0.1.0"},
        {&make_merge_node_factory, "MergeNode", "Combines inputs from multiple sources into a single object",
         {"control_flow", "merge", "combine"}, {}, {"merged:Object"}, "0.1.0"},
        {&make_loop_node_factory, "LoopNode", "Iterates over items in an array",
         {"control_flow", "loop", "iteration"}, {"items:Array<Any> required", "max_iterations:Integer =100"},
         {"results:Array<Any>", "count:Integer"}, "0.1.0"},
        {&make_conditional_node_factory, "ConditionalNode", "If/else branching based on truthiness",
         {"control_flow", "conditional", "if_else"}, {"condition:Any required", "if_value:Any", "else_value:Any"},
         {"result:Any"}, "0.1.0"},
        {[] { return make_wait_node_factory(); }, "WaitNode", "Delays execution for a specified duration",
         {"control_flow", "wait", "delay"}, {"data:Any", "duration_ms:Integer"}, {"data:Any"}, "0.1.0"},
        {[] { return make_parallel_node_factory(); }, "ParallelNode", "Forks input data to multiple named branches",
         {"control_flow", "parallel", "fork"}, {"data:Any required"}, {"results:Object"}, "0.1.0"},
        {&make_error_handler_node_factory, "ErrorHandlerNode", "Try/catch wrapper with fallback mechanism",
         {"control_flow", "error_handling", "fallback"}, {"data:Any", "fallback_value:Any"},
         {"result:Any", "error:Any"}, "0.1.0"},
        {&make_retry_node_factory, "RetryNode", "Retry with exponential backoff", {"control_flow", "retry", "backoff"},
         {"data:Any required", "attempt:Integer", "error:Any"},
         {"result:Any", "attempts:Integer", "retry:Bool", "delay_ms:Integer"}, "0.2.0"},
    };
    return rows;
}

TEST(ControlFlowMetadata, FactoriesReportTheirTypes) {
    for (const Expected& e : expected_types()) {
        SCOPED_TRACE(e.type_name);
        // The factory must stay alive for the whole iteration, because m refers to metadata stored
        // inside it.
        const auto factory = e.make();
        const NodeMetadata& m = factory->metadata();
        EXPECT_EQ(&m, &factory->metadata());  // the factory's own record, not a copy
        EXPECT_EQ(m.type_name, e.type_name);
        EXPECT_EQ(m.description, e.description);
        EXPECT_EQ(m.category, "control_flow");
        EXPECT_EQ(m.author, "Vantiro Authors");
        EXPECT_EQ(m.version, e.version);
        EXPECT_EQ(m.tags, e.tags);
        EXPECT_EQ(describe(m.inputs), e.inputs);
        EXPECT_EQ(describe(m.outputs), e.outputs);
        // Ports in factory metadata carry no description; the instances' ports do, as the next
        // test checks.
        for (const auto* ports : {&m.inputs, &m.outputs}) {
            for (const ParamDef& p : *ports) EXPECT_FALSE(p.description) << p.name.view();
        }
    }
}

TEST(ControlFlowMetadata, InstancesDeclareTheSamePortsWithDescriptions) {
    for (const Expected& e : expected_types()) {
        SCOPED_TRACE(e.type_name);
        const auto factory = e.make();
        const auto node = make_node(*factory);
        // Stops the test here on a null node, since the lines below dereference it.
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type_name(), e.type_name);

        // A copy, because the shared table is const and one entry may need adjusting for the
        // instance.
        std::vector<std::string> inputs = e.inputs;
        // The one difference: RetryNode's instance gives `attempt` its default.
        if (node->type_name() == "RetryNode") inputs[1] = "attempt:Integer =0";
        EXPECT_EQ(describe(node->input_params()), inputs);
        EXPECT_EQ(describe(node->output_params()), e.outputs);
        // Taking these addresses works because both calls return references, so the loop reads the
        // node's own port lists.
        for (const auto* ports : {&node->input_params(), &node->output_params()}) {
            for (const ParamDef& p : *ports) {
                EXPECT_TRUE(p.description && !p.description->empty()) << p.name.view();
            }
        }
    }
    // The factory is a temporary destroyed at the end of this statement, so the node has to remain
    // usable without it.
    const auto retry = make_node(*make_retry_node_factory());
    EXPECT_EQ(retry->input_params()[1].description, "Current attempt number (0-based, default 0)");
    EXPECT_EQ(retry->input_params()[1].default_value, Value(0));
}

// A factory for a name of the family, registered before the family.
class PlaceholderFactory final : public NodeFactory {
public:
    // Takes only the name from the caller. The fixed description "placeholder" is what later
    // identifies this entry in the registry.
    explicit PlaceholderFactory(std::string_view type_name)
        : metadata_(nodes::make_metadata(type_name, "placeholder", "test", {}, {}, {})) {}
    // Creation always fails, which is enough here because the test only looks at names and
    // metadata.
    CreateResult create(ValueMap) const override { return base::unexpected(NodeError::internal("placeholder")); }
    const NodeMetadata& metadata() const override { return metadata_; }

private:
    // Owned by the factory, so references returned by metadata() are valid only while the factory
    // lives.
    NodeMetadata metadata_;
};

TEST(ControlFlowRegistration, RegistersTheEightTypes) {
    NodeRegistry registry;
    ASSERT_TRUE(register_control_flow_nodes(registry));
    EXPECT_EQ(registry.size(), 8u);
    for (const Expected& e : expected_types()) {
        // Lookup gives a null pointer for an unknown name, hence the assertion before m is used.
        const NodeMetadata* m = registry.metadata(e.type_name);
        ASSERT_NE(m, nullptr) << e.type_name;
        EXPECT_EQ(m->description, e.description);
    }
    // Type names are matched with case, so the lowercase spelling finds nothing.
    EXPECT_EQ(registry.metadata("switchnode"), nullptr);

    // The registered Wait and Parallel factories carry their defaults: a wait
    // (1000 ms, so a timer) and no branches.
    auto wait = registry.create("WaitNode", {});
    ASSERT_TRUE(wait);
    // The cancelled run must end without a value; a node that handed its input straight through
    // would produce one.
    EXPECT_FALSE(run_node_cancelled(**wait, {}).has_value());
    auto parallel = registry.create("ParallelNode", {});
    ASSERT_TRUE(parallel);
    auto forked = run_node(**parallel, {{"data", 1}});
    ASSERT_TRUE(forked);
    // With no branches configured, "results" is still present and holds an empty object; the input
    // data appears nowhere in the output.
    EXPECT_EQ(*forked, ValueMap({{"results", Value(ValueMap{})}}));

    // A creation failure passes through the registry unchanged.
    auto bad = registry.create("SwitchNode", {{"cases", 1}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), NodeError::invalid_input("cases", "object", "non-object"));
}

// Registration goes one type at a time and does not roll back. A caller that gets an error is left
// with a partly filled registry, so the exact contents are checked here.
TEST(ControlFlowRegistration, StopsAtTheFirstRefusedName) {
    NodeRegistry registry;
    // Takes the name WaitNode first. It comes fifth in the family's order, so four types are
    // registered before the clash.
    ASSERT_TRUE(registry.register_factory(std::make_unique<PlaceholderFactory>("WaitNode")));

    auto result = register_control_flow_nodes(registry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DuplicateNodeType{"WaitNode"});
    EXPECT_EQ(result.error().to_string(), "node type 'WaitNode' is already registered");

    // The types before the refused one are registered, those after it are not,
    // and the earlier WaitNode stays.
    for (const char* name : {"SwitchNode", "MergeNode", "LoopNode", "ConditionalNode"}) {
        EXPECT_NE(registry.metadata(name), nullptr) << name;
    }
    for (const char* name : {"ParallelNode", "ErrorHandlerNode", "RetryNode"}) {
        EXPECT_EQ(registry.metadata(name), nullptr) << name;
    }
    // The description tells the two apart: the family's own WaitNode would say "Delays execution
    // for a specified duration".
    EXPECT_EQ(registry.metadata("WaitNode")->description, "placeholder");
    // Four family types plus the placeholder make five.
    EXPECT_EQ(registry.size(), 5u);

    // Run again on a registry that holds the family: refused at the first name.
    NodeRegistry full;
    ASSERT_TRUE(register_control_flow_nodes(full));
    // SwitchNode is the first name the family registers, so the second call stops there and the
    // size stays at 8.
    auto again = register_control_flow_nodes(full);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), DuplicateNodeType{"SwitchNode"});
    EXPECT_EQ(full.size(), 8u);
}

}  // namespace
}  // namespace vantiro::core
