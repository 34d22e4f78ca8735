/*
 * Checks the two system nodes from three sides: the data the pass-through node forwards, how the
 * pair enters a registry, and the metadata and ports both report. Nodes come from their factories
 * or from a registry; inputs are written as JSON text and parsed by a helper. The registration
 * test carries state along: the registry filled in its first block is used again in its last, so
 * those blocks depend on their order. The port check holds the factory's metadata and a created
 * node against one table of expected rows.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "core/nodes/system/system_nodes.hpp"
#include "core/value_json.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

// A parse failure is recorded without ending the test, and the empty map returned instead keeps
// the caller from dereferencing a missing result. ASSERT_TRUE would not compile here, because the
// function returns a value.
ValueMap inputs_of(std::string_view json) {
    auto m = base::json::from_json<ValueMap>(json);
    EXPECT_TRUE(m) << json;
    return m ? std::move(*m) : ValueMap{};
}

// A stand-in registered under a core name before the system group.
class OtherFactory final : public NodeFactory {
public:
    explicit OtherFactory(std::string name) { metadata_.type_name = std::move(name); }
    // Creation fails even for a valid config, so a failed create later shows that this factory,
    // not the real one, holds the name.
    CreateResult create(ValueMap) const override { return base::unexpected(NodeError::internal("other")); }
    const NodeMetadata& metadata() const override { return metadata_; }

private:
    NodeMetadata metadata_;
};

TEST(NoOpNode, PassesTheWholeInputMapThrough) {
    // The config key must neither stop the creation nor turn up in the output compared below.
    auto node = make_noop_factory()->create(inputs_of(R"({"ignored":true})"));
    ASSERT_TRUE(node);
    // Each text is both input and expected output, so it must be spelled exactly as the JSON
    // writer prints it, without spaces. The rows cover an extra key, an empty map, and null beside
    // nested values.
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
    // The real factory accepts an empty config, as DescribeThemselves shows, so only the factory
    // registered first can make this fail.
    EXPECT_FALSE(noop_taken.create("NoOpNode", {}));  // the first factory stays

    NodeRegistry log_taken;
    ASSERT_TRUE(log_taken.register_factory(std::make_unique<OtherFactory>("LogNode")));
    r = register_system_nodes(log_taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DuplicateNodeType{"LogNode"});
    // Two entries are the factory taken in first plus NoOpNode: what the group registered before
    // the refusal is not rolled back.
    EXPECT_EQ(log_taken.size(), 2u);
    EXPECT_NE(log_taken.metadata("NoOpNode"), nullptr);
    EXPECT_FALSE(log_taken.create("LogNode", {}));

    // Running the group twice refuses the first name again.
    r = register_system_nodes(fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DuplicateNodeType{"NoOpNode"});
}

// One expected row. A default is given as text and compared as a string value, so the table can't
// state a default of another type.
struct Port {
    const char* name;
    ParamType type;
    const char* default_text;  // null when the port has no default
    const char* description;
};

// The registry's ports carry no descriptions; the instance's do. No system
// port is required.
void expect_ports(const std::vector<ParamDef>& registered, const std::vector<ParamDef>& instance,
                  std::span<const Port> expected) {
    // The size checks guard the indexing below. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(registered.size(), expected.size());
    ASSERT_EQ(instance.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (const ParamDef* def : {&registered[i], &instance[i]}) {
            EXPECT_EQ(def->name, expected[i].name);
            EXPECT_EQ(def->param_type, expected[i].type) << expected[i].name;
            EXPECT_FALSE(def->required) << expected[i].name;
            if (expected[i].default_text == nullptr) {
                EXPECT_FALSE(def->default_value.has_value()) << expected[i].name;
            } else {
                ASSERT_TRUE(def->default_value.has_value()) << expected[i].name;
                EXPECT_TRUE(*def->default_value == Value(expected[i].default_text)) << expected[i].name;
            }
        }
        EXPECT_FALSE(registered[i].description.has_value()) << expected[i].name;
        EXPECT_EQ(instance[i].description, std::optional<std::string>(expected[i].description));
    }
}

TEST(SystemNodes, DescribeThemselves) {
    const auto noop = make_noop_factory();
    const NodeMetadata& nm = noop->metadata();
    EXPECT_EQ(nm.type_name, "NoOpNode");
    EXPECT_EQ(nm.description, "Pass-through node that forwards input data unchanged");
    EXPECT_EQ(nm.category, "system");
    EXPECT_EQ(nm.version, "0.1.0");
    EXPECT_EQ(nm.author, "Vantiro Authors");
    EXPECT_EQ(nm.tags, (std::vector<std::string>{"system", "passthrough", "noop"}));
    auto noop_node = noop->create({});
    ASSERT_TRUE(noop_node);
    EXPECT_EQ((*noop_node)->type_name(), "NoOpNode");
    const Port noop_in[] = {{"data", ParamType::of(ParamKind::Any), nullptr, "Data to pass through unchanged"}};
    const Port noop_out[] = {{"data", ParamType::of(ParamKind::Any), nullptr, "The forwarded data"}};
    expect_ports(nm.inputs, (*noop_node)->input_params(), noop_in);
    expect_ports(nm.outputs, (*noop_node)->output_params(), noop_out);

    const auto log = make_log_factory();
    const NodeMetadata& lm = log->metadata();
    EXPECT_EQ(lm.type_name, "LogNode");
    EXPECT_FALSE(lm.description.empty());
    EXPECT_EQ(lm.category, "system");
    EXPECT_EQ(lm.version, "0.1.0");
    EXPECT_EQ(lm.author, "Vantiro Authors");
    // The third tag is counted but its text is not checked.
    ASSERT_EQ(lm.tags.size(), 3u);
    EXPECT_EQ(lm.tags[0], "system");
    EXPECT_EQ(lm.tags[1], "logging");
    auto log_node = log->create({});
    ASSERT_TRUE(log_node);
    EXPECT_EQ((*log_node)->type_name(), "LogNode");
    const Port log_in[] = {
        {"data", ParamType::of(ParamKind::Any), nullptr, "Data to forward unchanged"},
        {"message", ParamType::of(ParamKind::String), "LogNode", "Log message text"},
        {"level", ParamType::of(ParamKind::String), "info", "Log level: trace, debug, info, warn, error"},
    };
    const Port log_out[] = {{"data", ParamType::of(ParamKind::Any), nullptr, "The forwarded data"}};
    expect_ports(lm.inputs, (*log_node)->input_params(), log_in);
    expect_ports(lm.outputs, (*log_node)->output_params(), log_out);
}

}  // namespace
}  // namespace vantiro::core
