/*
 * Checks a node type's ports twice against one expected table, as the registry records them and as
 * a created instance declares them. Ports are matched by position, so the table must follow the
 * declared order.
 */
#pragma once
// Port checks shared by the node-type tests.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_api/node.hpp"

namespace vantiro::testing {

using core::ParamDef;
using core::ParamType;

// The description must not be null, because a std::string is built from it for the comparison.
struct Port {
    const char* name;
    ParamType type;
    bool required;
    const char* description;
};

// The registry's ports carry no descriptions; the instance's do.
inline void expect_ports(const std::vector<ParamDef>& registered, const std::vector<ParamDef>& instance,
                  std::span<const Port> expected) {
    // A size mismatch returns at once, which keeps the indexing below in range.
    ASSERT_EQ(registered.size(), expected.size());
    ASSERT_EQ(instance.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (const ParamDef* def : {&registered[i], &instance[i]}) {
            EXPECT_EQ(def->name, expected[i].name);
            EXPECT_EQ(def->param_type, expected[i].type) << expected[i].name;
            EXPECT_EQ(def->required, expected[i].required) << expected[i].name;
            // The table has no column for defaults, so a port that declares one fails here.
            EXPECT_FALSE(def->default_value.has_value()) << expected[i].name;
        }
        EXPECT_FALSE(registered[i].description.has_value()) << expected[i].name;
        EXPECT_EQ(instance[i].description, std::optional<std::string>(expected[i].description));
    }
}

}  // namespace vantiro::testing
