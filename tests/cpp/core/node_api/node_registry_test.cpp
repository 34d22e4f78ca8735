/*
 * Exercises the registry that maps node type names to factories: registration, metadata lookup,
 * listing of names and node creation. Echo factories stand in for real ones, and a shared probe
 * records the calls and configs they receive, which shows which factory ran and with what.
 * Failures come back as values in the result, so the tests inspect the error and do not expect
 * exceptions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/node_api/node_registry.hpp"
#include "support/node_runner.hpp"
#include "support/test_nodes.hpp"

namespace vantiro::core {
namespace {

using testing::EchoFactory;
using testing::FactoryProbe;

TEST(NodeRegistry, StartsEmpty) {
    NodeRegistry registry;
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(registry.type_names().empty());
    EXPECT_EQ(registry.metadata("NoOpNode"), nullptr);
}

TEST(NodeRegistry, FirstRegistrationOfANameWins) {
    NodeRegistry registry;
    // Each factory gets its own probe, so the call counts after create tell which of the two is
    // really registered.
    auto first_probe = std::make_shared<FactoryProbe>();
    auto second_probe = std::make_shared<FactoryProbe>();
    ASSERT_TRUE(registry.register_factory(std::make_unique<EchoFactory>("Echo", "first", first_probe)));

    // The factory is moved into the call even though the call is refused. It holds a reference to
    // the second probe, so a factory that was kept would show up in the probe's use count at the
    // end.
    auto refused = registry.register_factory(std::make_unique<EchoFactory>("Echo", "second", second_probe));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DuplicateNodeType{"Echo"});
    EXPECT_EQ(refused.error().to_string(), "node type 'Echo' is already registered");
    EXPECT_EQ(fmt::format("{}", refused.error()), "node type 'Echo' is already registered");

    EXPECT_EQ(registry.size(), 1u);
    ASSERT_NE(registry.metadata("Echo"), nullptr);
    // Size and name would look the same after a replacement; the description tells the first
    // factory from the second.
    EXPECT_EQ(registry.metadata("Echo")->description, "first");
    ASSERT_TRUE(registry.create("Echo", ValueMap{{"k", Value(1)}}));
    EXPECT_EQ(first_probe->calls, 1);
    EXPECT_EQ(second_probe->calls, 0);
    // The refused factory was released, not kept somewhere.
    EXPECT_EQ(second_probe.use_count(), 1);
}

TEST(NodeRegistry, NamesAreExactAndCaseSensitive) {
    NodeRegistry registry = testing::echo_registry({"NoOpNode", "LogNode"});
    // The near misses cover case, a trailing space, the empty name and a bare prefix, so trimming,
    // case folding or prefix matching in the lookup would fail here.
    for (const char* other : {"noopnode", "NOOPNODE", "NoOpNode ", "", "NoOp"}) {
        EXPECT_EQ(registry.metadata(other), nullptr) << other;
    }
    std::vector<std::string_view> names = registry.type_names();
    // Sorted before comparing, so the test does not depend on the order in which the registry
    // lists names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string_view>{"LogNode", "NoOpNode"}));
    // Lower case is a different, free name.
    EXPECT_TRUE(registry.register_factory(std::make_unique<EchoFactory>("noopnode")));
    EXPECT_EQ(registry.size(), 3u);
}

TEST(NodeRegistry, CreatePassesConfigAndFactoryResultThrough) {
    NodeRegistry registry;
    auto probe = std::make_shared<FactoryProbe>();
    const NodeError failure = NodeError::invalid_input("cases", "object", "string");
    ASSERT_TRUE(registry.register_factory(std::make_unique<EchoFactory>("Echo", "", probe)));
    // This factory has no probe and is set up to fail with the given error, which must reach the
    // caller of create unchanged.
    ASSERT_TRUE(registry.register_factory(std::make_unique<EchoFactory>("Broken", "", nullptr, failure)));

    const ValueMap config{{"a", Value("x")}, {"b", Value(2)}};
    auto made = registry.create("Echo", config);
    ASSERT_TRUE(made);
    ASSERT_EQ(probe->configs.size(), 1u);
    EXPECT_EQ(probe->configs[0], config);
    EXPECT_EQ((*made)->type_name(), "Echo");
    // The first star opens the result, the second the node pointer. Running the node shows that
    // create returned a working echo: the input data 7 comes back as output.
    auto out = testing::run_node(**made, ValueMap{{"data", Value(7)}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (ValueMap{{"data", Value(7)}}));

    auto broken = registry.create("Broken", {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), failure);
}

TEST(NodeRegistry, CreateOfUnknownTypeIsInternal) {
    NodeRegistry registry = testing::echo_registry({"NoOpNode"});
    // The name differs from the registered one in case alone, and the error repeats it as the
    // caller spelled it.
    auto r = registry.create("noopnode", ValueMap{{"k", Value(1)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NodeError::internal("unknown node type: noopnode"));
    EXPECT_EQ(r.error().to_string(), "internal node error: unknown node type: noopnode");
}

}  // namespace
}  // namespace vantiro::core
