#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "core/nodes/system/system_nodes.hpp"
#include "core/value_json.hpp"
#include "support/node_runner.hpp"
#include "support/node_type_cases.hpp"

namespace vantiro::core {
namespace {

using testing::inputs_of;

// A stand-in registered under a core name before the system group.
class OtherFactory final : public NodeFactory {
public:
    // The type name is the one metadata field filled in; it is what makes a later registration
    // under the same name collide.
    explicit OtherFactory(std::string name) { metadata_.type_name = std::move(name); }
    CreateResult create(ValueMap) const override { return base::unexpected(NodeError::internal("other")); }
    const NodeMetadata& metadata() const override { return metadata_; }

private:
    NodeMetadata metadata_;
};

TEST(NoOpNode, PassesTheWholeInputMapThrough) {
    auto node = make_noop_factory()->create(inputs_of(R"({"ignored":true})"));
    ASSERT_TRUE(node);
    // The texts are compact JSON with keys in ascending order, the form to_json writes, so the
    // output can be compared with the input text itself.
    for (const char* in : {R"({"data":1,"other":2})", R"({})", R"({"data":null,"x":{"y":[1.5,"z"]}})"}) {
        auto r = testing::run_node(**node, inputs_of(in));
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(base::json::to_json(*r), in);
    }
}

TEST(SystemNodes, RegisterInOrderAndStopAtTheFirstRefusal) {
    NodeRegistry fresh;
    EXPECT_TRUE(register_system_nodes(fresh));
    EXPECT_EQ(fresh.size(), 2u);
    ASSERT_NE(fresh.metadata("NoOpNode"), nullptr);
    ASSERT_NE(fresh.metadata("LogNode"), nullptr);
    // Lookup is case-sensitive, and an unknown name gives a null pointer.
    EXPECT_EQ(fresh.metadata("noopnode"), nullptr);
    EXPECT_TRUE(fresh.create("LogNode", inputs_of(R"({"level":"debug"})")));

    // A name taken before the group: NoOpNode first stops the group at once.
    NodeRegistry noop_taken;
    ASSERT_TRUE(noop_taken.register_factory(std::make_unique<OtherFactory>("NoOpNode")));
    auto r = register_system_nodes(noop_taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "node type 'NoOpNode' is already registered");
    EXPECT_EQ(noop_taken.size(), 1u);
    EXPECT_EQ(noop_taken.metadata("LogNode"), nullptr);
    EXPECT_FALSE(noop_taken.create("NoOpNode", {}));  // the first factory stays

    NodeRegistry log_taken;
    ASSERT_TRUE(log_taken.register_factory(std::make_unique<OtherFactory>("LogNode")));
    r = register_system_nodes(log_taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DuplicateNodeType{"LogNode"});
    EXPECT_EQ(log_taken.size(), 2u);
    EXPECT_NE(log_taken.metadata("NoOpNode"), nullptr);
    EXPECT_FALSE(log_taken.create("LogNode", {}));

    // Running the group twice refuses the first name again.
    r = register_system_nodes(fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DuplicateNodeType{"NoOpNode"});
}

TEST(SystemNodes, DescribeThemselves) {
    using testing::kAnyPort;
    using testing::kStringPort;
    // The message and level ports carry default values, while the data ports have none. The texts
    // are compared as written, so a reworded description in a factory has to be changed here too.
    const testing::NodeTypeCase cases[] = {
        {&make_noop_factory,
         "NoOpNode",
         "Pass-through node that forwards input data unchanged",
         "system",
         {"system", "passthrough", "noop"},
         {{"data", kAnyPort, false, "Data to pass through unchanged"}},
         {{"data", kAnyPort, false, "The forwarded data"}}},
        {&make_log_factory,
         "LogNode",
         "Emits a structured log entry as a diagnostic event and forwards data unchanged",
         "system",
         {"system", "logging", "diagnostic_events"},
         {{"data", kAnyPort, false, "Data to forward unchanged"},
          {"message", kStringPort, false, "Log message text", Value("LogNode")},
          {"level", kStringPort, false, "Log level: trace, debug, info, warn, error", Value("info")}},
         {{"data", kAnyPort, false, "The forwarded data"}}},
    };
    for (const auto& c : cases) testing::expect_node_type(c);
}

}  // namespace
}  // namespace vantiro::core
