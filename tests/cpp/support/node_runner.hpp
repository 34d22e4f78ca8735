#pragma once
// Helpers of the node tests: make a node, drive one execution to completion
// on a private io_context, and show its outcome as text.
#include <gtest/gtest.h>

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/node_api/execution_context.hpp"
#include "core/node_api/node.hpp"
#include "core/value_json.hpp"

namespace vantiro::testing {

// A node of the factory's type made from `config`; null (and a failed test)
// when the factory refuses.
inline core::NodePtr make_node(const core::NodeFactory& factory, core::ValueMap config = {}) {
    auto created = factory.create(std::move(config));
    if (!created) {
        ADD_FAILURE() << "create failed: " << created.error().to_string();
        return nullptr;
    }
    return std::move(*created);
}

// The map of a JSON object text; a text that does not read fails the test
// and gives an empty map.
inline core::ValueMap inputs_of(std::string_view json) {
    auto m = base::json::from_json<core::ValueMap>(json);
    EXPECT_TRUE(m) << json;
    return m ? std::move(*m) : core::ValueMap{};
}

inline core::NodeResult run_node(const core::Node& node, core::ValueMap inputs,
                                 const core::ExecutionContext& ctx = core::ExecutionContext{}) {
    boost::asio::io_context io;
    std::optional<core::NodeResult> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, node.execute(std::move(inputs), ctx),
                          [&](std::exception_ptr e, core::NodeResult r) {
                              if (e) {
                                  failure = e;
                              } else {
                                  out.emplace(std::move(r));
                              }
                          });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}


// A map written in place: {{"key", Value(...)}, ...}.
inline core::ValueMap map_of(std::initializer_list<std::pair<std::string_view, core::Value>> entries) {
    core::ValueMap m;
    for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
    return m;
}

// An Array of Strings.
inline core::Value strings_of(std::initializer_list<std::string_view> items) {
    core::ValueArray a;
    for (auto s : items) a.emplace_back(core::Value(s));
    return core::Value(std::move(a));
}

// The error's display text, or "<ok>" for a success.
inline std::string error_text(const core::NodeResult& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// The output map as JSON text, or the error's display text.
inline std::string outcome_json(const core::NodeResult& r) {
    return r ? base::json::to_json(*r) : r.error().to_string();
}

// The display text of `result` when that is the only output, else of the
// whole output map; the error's display text on failure.
inline std::string result_text(const core::Node& node, core::ValueMap inputs) {
    const core::NodeResult r = run_node(node, std::move(inputs));
    if (!r) return r.error().to_string();
    if (r->size() == 1 && r->contains("result")) return r->find("result")->to_text();
    return r->to_text();
}

// One execution and the `result_text` it should show.
struct NodeCase {
    const char* name;
    core::ValueMap inputs;
    std::string expected;
};

// Runs every case on one node of the factory's type.
inline void run_cases(const core::NodeFactory& factory, const std::vector<NodeCase>& cases) {
    const core::NodePtr node = make_node(factory);
    ASSERT_NE(node, nullptr);
    for (const auto& c : cases) EXPECT_EQ(result_text(*node, c.inputs), c.expected) << c.name;
}

}  // namespace vantiro::testing
