// Entry point of the extension module `_vantiro`.
//
// Multi-phase initialisation: PyInit__vantiro returns the module definition
// and the one execution step fills the module. The step adds the core
// classes and SoftTimeLimitExceeded, then runs one registration routine per
// area in a fixed order, which is also the order of `__all__`. It stops at the
// first failure, which fails the import.
//
// The routines are declared in areas.hpp and listed here explicitly: a name
// that is not declared, or a declared routine that is not defined under that
// name, fails the build. Areas yet to come take their place in this order:
// audit log, metering, observability, telemetry,
// tarnwell, row stream, durability stores, enterprise, audit anchor, infra,
// distributed locks, task queues (then the governance functions), agents,
// vomel, vomel ASGI engine, uploads, RAG diagnostics and provenance, governed
// distiller, eval harness, workflow scheduler, trust plane, vesk, delegate,
// L3, envelope split, orchestration, align serving, ML, DL diagnostics, RL,
// qiro, A2A, MCP, MCP client, MCP governance, MCP OAuth2, plugins.
#include <Python.h>

#include <fmt/format.h>

#include "python/areas.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/bridge/exit_drain.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/exceptions.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {

namespace {

bool add_soft_time_limit_exceeded(PyObject* module) { return add_exception(module, soft_time_limit_exceeded()); }

// The registration order.
const RegistrationRoutine registration_order[] = {
    register_core_classes,
    add_soft_time_limit_exceeded,
    register_workflow_infra_classes,
    register_event_bus_classes,
    register_nats_event_bus_classes,
    register_durability_store_classes,
    register_infra_classes,
    register_distributed_lock_classes,
    register_task_queue_classes,
    add_governance_required_functions,
    register_workflow_scheduler_classes,
    register_mcp_classes,
    register_mcp_client_classes,
    register_mcp_governance_classes,
    register_mcp_oauth_classes,
    register_tarnwell_classes,
    register_rag_diagnostics_classes,
    register_rag_provenance_classes,
};

int module_exec(PyObject* module) {
    PythonEntry entry;
    if (module == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return -1;
    }
    if (!PyModule_Check(module)) {
        raise_not_instance(module, "module");
        return -1;
    }
    for (RegistrationRoutine routine : registration_order) {
        if (!routine(module)) return -1;
    }
#ifdef VANTIRO_PLUMBING_PROBE
    if (!add_plumbing_probe(module)) return -1;
    if (!add_diag_probe(module)) return -1;
    if (!add_infra_probe(module)) return -1;
#endif
    if (!install_exit_hook(module)) return -1;
    if (!install_blocking_bridge()) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vantiro",
    "Vantiro workflow engine Python binding.\n"
    "\n"
    "Classes:\n"
    "    `NodeRegistry`: Registry of available node types.\n"
    "    `WorkflowBuilder`: Builder for constructing workflow DAGs.\n"
    "    `Workflow`: Immutable, validated workflow DAG.\n"
    "    `Runtime`: Workflow execution engine.\n"
    "    `RuntimeConfig`: Configuration for the Runtime.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vantiro::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vantiro() {
    return PyModuleDef_Init(&vantiro::py::module_def);
}
