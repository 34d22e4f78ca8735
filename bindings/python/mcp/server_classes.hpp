#pragma once
// The server-side MCP classes of the module: the permission manager, the
// elicitation system and its four exception types, and the governance
// classes (tool policy, configuration, enforcer, middleware).
#include <Python.h>

#include <memory>
#include <thread>

#include "mcp/governance/enforcer.hpp"
#include "mcp/server/elicitation.hpp"
#include "mcp/server/permission_manager.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/exceptions.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::async {
class Runtime;
}

namespace vantiro::py {

struct PermissionManagerClass : ClassDef<PermissionManagerClass, mcp::PermissionManager> {
    static const ClassSpec spec;
};

struct ElicitationSystemValue {
    std::shared_ptr<mcp::ElicitationSystem> system;
    std::shared_ptr<async::Runtime> runtime;
    // Set while request_input drives the runtime (on the owner thread, the
    // only one that may call): a nested request_input, from a send callback,
    // could never complete.
    mutable bool requesting = false;
};
struct ElicitationSystemClass : ClassDef<ElicitationSystemClass, ElicitationSystemValue> {
    static const ClassSpec spec;
};

ExceptionType& elicitation_cancelled_error() noexcept;
ExceptionType& elicitation_schema_validation_error() noexcept;
ExceptionType& elicitation_timeout_error() noexcept;
ExceptionType& elicitation_transport_rebound_error() noexcept;

struct McpToolPolicyClass : ClassDef<McpToolPolicyClass, mcp::McpToolPolicy> {
    static const ClassSpec spec;
};
struct McpGovernanceConfigClass : ClassDef<McpGovernanceConfigClass, mcp::McpGovernanceConfig> {
    static const ClassSpec spec;
};
struct McpGovernanceEnforcerClass
    : ClassDef<McpGovernanceEnforcerClass, std::shared_ptr<mcp::McpGovernanceEnforcer>> {
    static const ClassSpec spec;
};

struct MiddlewareValue {
    std::shared_ptr<mcp::McpGovernanceEnforcer> enforcer;
    PyObjectHandle handler;
    int traverse(visitproc visit, void* arg) const { return handler.traverse(visit, arg); }
    void clear() { handler.reset(); }
};
struct McpGovernanceMiddlewareClass : ClassDef<McpGovernanceMiddlewareClass, MiddlewareValue> {
    static const ClassSpec spec;
};

}  // namespace vantiro::py
