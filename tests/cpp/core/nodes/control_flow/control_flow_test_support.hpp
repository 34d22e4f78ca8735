#pragma once
// Helpers of the control-flow node tests: run a node with the runtime's
// cancellation already requested (the common helpers are in
// support/node_runner.hpp).
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/nodes/control_flow/control_flow_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::testing {

// Runs one execution whose cancellation is requested before it starts, as
// the runtime does when it stops awaiting a node. An execution that awaits
// the timer is abandoned (nullopt); one that needs no timer completes anyway,
// which is how the tests see that a zero delay sets no timer.
inline std::optional<core::NodeResult> run_node_cancelled(const core::Node& node, core::ValueMap inputs) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    std::optional<core::NodeResult> out;
    bool abandoned = false;
    boost::asio::co_spawn(io, node.execute(std::move(inputs), core::ExecutionContext{}),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr e, core::NodeResult r) {
                                  if (e) abandoned = true;
                                  else out.emplace(std::move(r));
                              }));
    signal.emit(boost::asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(abandoned || out.has_value());
    return out;
}

}  // namespace vantiro::testing
