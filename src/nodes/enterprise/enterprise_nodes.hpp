#pragma once
// The enterprise family of the node library (the audit logger so far).
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes::enterprise {

std::unique_ptr<core::NodeFactory> make_audit_logger_factory();

void register_audit_logger(core::NodeRegistry& registry);

}  // namespace vantiro::nodes::enterprise
