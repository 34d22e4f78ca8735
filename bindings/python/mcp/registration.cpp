// Registration of the MCP classes, in the order of `__all__`: the JSON-RPC
// and canonical info records, the permission manager, the elicitation system
// and its four exception types; then (a later step) the governance classes.
#include <Python.h>

#include "python/areas.hpp"
#include "python/mcp/classes.hpp"
#include "python/mcp/server_classes.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro {

bool py::register_mcp_classes(PyObject* module) {
    const RegistrationRoutine steps[] = {
        &add_class<JsonRpcIdClass>,
        &add_class<JsonRpcRequestClass>,
        &add_class<JsonRpcResponseClass>,
        &add_class<JsonRpcErrorClass>,
        &add_class<McpCanonicalToolInfoClass>,
        &add_class<McpCanonicalResourceInfoClass>,
        &add_class<McpCanonicalServerCapabilitiesClass>,
        &add_class<McpCanonicalServerInfoClass>,
        &add_class<PermissionManagerClass>,
        &add_class<ElicitationSystemClass>,
        [](PyObject* m) { return add_exception(m, elicitation_cancelled_error()); },
        [](PyObject* m) { return add_exception(m, elicitation_schema_validation_error()); },
        [](PyObject* m) { return add_exception(m, elicitation_timeout_error()); },
        [](PyObject* m) { return add_exception(m, elicitation_transport_rebound_error()); },
    };
    for (RegistrationRoutine step : steps) {
        if (!step(module)) return false;
    }
    return true;
}

bool py::register_mcp_governance_classes(PyObject* module) {
    return add_class<McpToolPolicyClass>(module) && add_class<McpGovernanceConfigClass>(module) &&
           add_class<McpGovernanceEnforcerClass>(module) && add_class<McpGovernanceMiddlewareClass>(module);
}

}  // namespace vantiro
