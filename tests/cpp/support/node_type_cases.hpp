#pragma once
// The metadata of node types as a table of cases, shared by the node tests:
// each family lists its types once, and `expect_node_type` checks a case
// against the factory's registry metadata and against a node it creates.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/node_api/node.hpp"
#include "core/value.hpp"

namespace vantiro::testing {

inline const core::ParamType kAnyPort = core::ParamType::of(core::ParamKind::Any);
inline const core::ParamType kStringPort = core::ParamType::of(core::ParamKind::String);
inline const core::ParamType kIntegerPort = core::ParamType::of(core::ParamKind::Integer);
inline const core::ParamType kBoolPort = core::ParamType::of(core::ParamKind::Bool);
inline const core::ParamType kObjectPort = core::ParamType::of(core::ParamKind::Object);
inline const core::ParamType kArrayPort = core::ParamType::array_of(core::ParamKind::Any);

// One port. The registry's ports carry no descriptions and the instance's
// do: `description` is the instance's text, null for any non-empty text.
// `instance_default` is a default that only the instance declares.
struct PortCase {
    const char* name;
    core::ParamType type;
    bool required = false;
    const char* description = nullptr;
    std::optional<core::Value> default_value = std::nullopt;
    std::optional<core::Value> instance_default = std::nullopt;
};

struct NodeTypeCase {
    std::function<std::unique_ptr<core::NodeFactory>()> make;
    const char* type_name;
    const char* description;
    const char* category;
    std::vector<std::string> tags;
    std::vector<PortCase> inputs;
    std::vector<PortCase> outputs;
    const char* version = "0.1.0";
    // The configuration the checked instance is made with.
    core::ValueMap config = {};
};

inline void expect_ports(const std::vector<core::ParamDef>& got, const std::vector<PortCase>& expected,
                         bool instance) {
    ASSERT_EQ(got.size(), expected.size()) << (instance ? "instance" : "registry");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const core::ParamDef& p = got[i];
        const PortCase& e = expected[i];
        SCOPED_TRACE(std::string(instance ? "instance port " : "registry port ") + e.name);
        EXPECT_EQ(p.name.view(), e.name);
        EXPECT_TRUE(p.param_type == e.type);
        EXPECT_EQ(p.required, e.required);
        const std::optional<core::Value>& default_value =
            instance && e.instance_default ? e.instance_default : e.default_value;
        EXPECT_EQ(p.default_value.has_value(), default_value.has_value());
        if (p.default_value && default_value) {
            EXPECT_TRUE(*p.default_value == *default_value);
        }
        if (!instance) {
            EXPECT_FALSE(p.description.has_value());
        } else if (e.description != nullptr) {
            EXPECT_EQ(p.description, std::optional<std::string>(e.description));
        } else {
            EXPECT_TRUE(p.description && !p.description->empty());
        }
    }
}

// The factory's metadata (its own record, not a copy) and the ports of an
// instance made from `c.config`.
inline void expect_node_type(const NodeTypeCase& c) {
    SCOPED_TRACE(c.type_name);
    const std::unique_ptr<core::NodeFactory> factory = c.make();
    const core::NodeMetadata& meta = factory->metadata();
    EXPECT_EQ(&meta, &factory->metadata());
    EXPECT_EQ(meta.type_name, c.type_name);
    EXPECT_EQ(meta.description, c.description);
    EXPECT_EQ(meta.category, c.category);
    EXPECT_EQ(meta.version, c.version);
    EXPECT_EQ(meta.author, "Vantiro Authors");
    EXPECT_EQ(meta.tags, c.tags);
    expect_ports(meta.inputs, c.inputs, false);
    expect_ports(meta.outputs, c.outputs, false);

    auto node = factory->create(c.config);
    ASSERT_TRUE(node) << node.error().to_string();
    EXPECT_EQ((*node)->type_name(), c.type_name);
    expect_ports((*node)->input_params(), c.inputs, true);
    expect_ports((*node)->output_params(), c.outputs, true);
}

}  // namespace vantiro::testing
