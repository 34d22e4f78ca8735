// Registration of the MCP record classes: the JSON-RPC records and the
// canonical info records, in the order of `__all__`.
#include <Python.h>

#include "python/areas.hpp"
#include "python/mcp/classes.hpp"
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
    };
    for (RegistrationRoutine step : steps) {
        if (!step(module)) return false;
    }
    return true;
}

}  // namespace vantiro
