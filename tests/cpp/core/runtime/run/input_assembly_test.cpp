/*
 * Pins down how a node's inputs are put together from its configuration, the outputs of upstream
 * nodes and the inputs of the workflow. Each test builds a small workflow and calls
 * assemble_node_inputs with outputs written by hand, so no node has to run. Workflow inputs
 * override the configuration of an entry node, while a connected node takes its overrides from
 * upstream.
 */
#include "core/runtime/run/input_assembly.hpp"
#include "core/runtime/runtime_support.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::testing;

// ---------------------------------------------------------------------------
// Input assembly

TEST(RuntimeInputs, AssemblyOrder) {
    auto probe = std::make_shared<Probe>();
    auto registry = test_registry(probe);
    core::WorkflowBuilder b;
    b.add_node("Echo", "entry", ValueMap{{"a", 1}});
    b.add_node("Echo", "A").add_node("Echo", "B").add_node("Echo", "t", ValueMap{{"x", 0}});
    b.connect("entry", "o", "A", "i").connect("entry", "o", "B", "i");
    // Both A and B feed x of t, with A connected first, so the cases below can show which one
    // wins. The port n has a source but no configured value.
    b.connect("A", "out", "t", "x").connect("B", "out", "t", "x").connect("A", "n", "t", "n");
    auto wf = build(std::move(b), *registry);
    const ValueMap inputs{{"a", 2}, {"b", 3}};
    const auto t = *wf->index_of("t");

    // The configured a = 1 gives way to the workflow's a = 2, and b = 3 is added.
    EXPECT_EQ(core::assemble_node_inputs(*wf, *wf->index_of("entry"), {}, inputs), (ValueMap{{"a", 2}, {"b", 3}}));
    struct Case {
        const char* name;
        core::NodeOutputs outputs;
        ValueMap expected;
    };
    // If A has no output, the next connection supplies x, here 5 from B. If both have one, A's 1
    // beats B's 2. A null from upstream is passed on as a value and not skipped.
    const Case cases[] = {
        {"no upstream output: configuration stays", {}, ValueMap{{"x", 0}}},
        {"upstream wins over configuration", {{"B", ValueMap{{"out", 5}}}}, ValueMap{{"x", 5}}},
        {"first-added connection wins",
         {{"A", ValueMap{{"out", 1}}}, {"B", ValueMap{{"out", 2}}}},
         ValueMap{{"x", 1}}},
        {"null counts as present", {{"A", ValueMap{{"n", Value()}}}}, ValueMap{{"n", Value()}, {"x", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Workflow inputs never reach a connected node.
        EXPECT_EQ(core::assemble_node_inputs(*wf, t, c.outputs, inputs), c.expected);
    }
}

// What comes in lands among the configuration's entries in key order, before,
// between and after them, replacing the one of its key.
TEST(RuntimeInputs, IncomingEntriesInterleaveWithTheConfiguration) {
    auto probe = std::make_shared<Probe>();
    auto registry = test_registry(probe);
    core::WorkflowBuilder b;
    b.add_node("Echo", "entry", ValueMap{{"a", 1}, {"c", 3}, {"e", 5}});
    b.add_node("Echo", "t", ValueMap{{"b", 1}, {"d", 4}, {"f", 6}});
    // Against the configured b, d and f, the key a lands in front, g at the end, and d replaces
    // the 4.
    b.connect("entry", "x", "t", "g").connect("entry", "y", "t", "d").connect("entry", "z", "t", "a");
    auto wf = build(std::move(b), *registry);
    const core::NodeOutputs outputs{{"entry", ValueMap{{"x", "gx"}, {"y", "dy"}, {"z", "az"}}}};
    EXPECT_EQ(core::assemble_node_inputs(*wf, *wf->index_of("t"), outputs, {}),
              (ValueMap{{"a", "az"}, {"b", 1}, {"d", "dy"}, {"f", 6}, {"g", "gx"}}));
    // Here "0" goes in front, c replaces the 3, d fits between c and e, and z goes last; a and e
    // keep their configured values.
    const ValueMap inputs{{"0", 0}, {"c", "C"}, {"d", "D"}, {"z", "Z"}};
    EXPECT_EQ(core::assemble_node_inputs(*wf, *wf->index_of("entry"), {}, inputs),
              (ValueMap{{"0", 0}, {"a", 1}, {"c", "C"}, {"d", "D"}, {"e", 5}, {"z", "Z"}}));
}

}  // namespace
