#pragma once
// Drives one node execution to completion on a private io_context, for tests.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/node_api/execution_context.hpp"
#include "core/node_api/node.hpp"

namespace vantiro::testing {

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

}  // namespace vantiro::testing
