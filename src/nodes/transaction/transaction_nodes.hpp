#pragma once
// The transaction family of the node library: sagas (coordinator and step) two-phase
// commits, transaction contexts and distributed transactions.
#include <cstdint>
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes::transaction {

std::unique_ptr<core::NodeFactory> make_saga_step_factory();
std::unique_ptr<core::NodeFactory> make_saga_coordinator_factory();
std::unique_ptr<core::NodeFactory> make_two_phase_commit_factory();
std::unique_ptr<core::NodeFactory> make_transaction_context_factory();
std::unique_ptr<core::NodeFactory> make_distributed_transaction_factory();

// Whole seconds since 1970 by the system clock; a clock before then reads 0.
std::int64_t unix_now_secs_signed();

// The configured "timeout_seconds" when it is an Integer (any sign), else
// `fallback`.
std::int64_t configured_timeout(const core::ValueMap& config, std::int64_t fallback);

// Registers the family's types in order; a name already present keeps its
// earlier factory.
void register_transaction_nodes(core::NodeRegistry& registry);

}  // namespace vantiro::nodes::transaction
