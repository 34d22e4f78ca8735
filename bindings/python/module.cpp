// Entry point of the extension module `_vantiro`.
//
// Multi-phase initialisation: PyInit__vantiro returns the module definition
// and the one execution step fills the module. The step adds the core
// classes and SoftTimeLimitExceeded, then runs one registration routine per
// area in a fixed order, which is also the order of `__all__`. It stops at the
// first failure, which fails the import.
//
// Each area's routine is declared here as a weak symbol: an area that is not
// built yet simply has no routine and is skipped, and an area adds itself by
// defining its routine (with exactly this name) in its own file.
#include <Python.h>

#include <fmt/format.h>

#include "blocking_bridge.hpp"
#include "errors.hpp"
#include "exceptions.hpp"
#include "exit_drain.hpp"
#include "py_ref.hpp"
#include "python_entry.hpp"
#include "registration.hpp"

namespace vantiro::py {

#define VANTIRO_AREA_ROUTINE(name) __attribute__((weak)) bool name(PyObject* module);
// Core classes: NodeRegistry, WorkflowBuilder, Workflow, Runtime,
// RuntimeConfig, ExecuteOpts, ExecutionContext.
VANTIRO_AREA_ROUTINE(register_core_classes)
VANTIRO_AREA_ROUTINE(register_audit_log_classes)
VANTIRO_AREA_ROUTINE(register_workflow_infra_classes)
VANTIRO_AREA_ROUTINE(register_event_bus_classes)
VANTIRO_AREA_ROUTINE(register_metering_classes)
VANTIRO_AREA_ROUTINE(register_nats_event_bus_class)
VANTIRO_AREA_ROUTINE(register_observability_functions)
VANTIRO_AREA_ROUTINE(register_telemetry_classes)
VANTIRO_AREA_ROUTINE(register_tarnwell_classes)
VANTIRO_AREA_ROUTINE(add_row_stream_class)
VANTIRO_AREA_ROUTINE(register_durability_store_classes)
VANTIRO_AREA_ROUTINE(register_enterprise_classes)
VANTIRO_AREA_ROUTINE(register_audit_anchor_class)
VANTIRO_AREA_ROUTINE(register_infra_classes)
VANTIRO_AREA_ROUTINE(register_distributed_lock_classes)
VANTIRO_AREA_ROUTINE(register_task_queue_classes)
// is_governance_required, set_governance_required,
// clear_governance_required_override.
VANTIRO_AREA_ROUTINE(add_governance_required_functions)
VANTIRO_AREA_ROUTINE(register_agent_classes)
VANTIRO_AREA_ROUTINE(register_vomel_classes)
VANTIRO_AREA_ROUTINE(add_vomel_asgi_engine_class)
VANTIRO_AREA_ROUTINE(register_upload_classes)
VANTIRO_AREA_ROUTINE(register_rag_diagnostics_classes)
VANTIRO_AREA_ROUTINE(register_rag_provenance_classes)
VANTIRO_AREA_ROUTINE(register_governed_distiller_classes)
VANTIRO_AREA_ROUTINE(register_eval_harness_classes)
VANTIRO_AREA_ROUTINE(register_workflow_scheduler_classes)
VANTIRO_AREA_ROUTINE(register_trust_plane_classes)
VANTIRO_AREA_ROUTINE(register_vesk_classes)
VANTIRO_AREA_ROUTINE(register_delegate_classes)
VANTIRO_AREA_ROUTINE(register_l3_classes)
// split_envelope, validate_split.
VANTIRO_AREA_ROUTINE(add_envelope_split_functions)
VANTIRO_AREA_ROUTINE(register_orchestration_classes)
VANTIRO_AREA_ROUTINE(register_align_serving_classes)
VANTIRO_AREA_ROUTINE(register_ml_classes)
VANTIRO_AREA_ROUTINE(register_dl_diagnostics_classes)
VANTIRO_AREA_ROUTINE(register_rl_classes)
VANTIRO_AREA_ROUTINE(register_qiro_classes)
VANTIRO_AREA_ROUTINE(register_a2a_classes)
VANTIRO_AREA_ROUTINE(register_mcp_classes)
VANTIRO_AREA_ROUTINE(register_mcp_client_classes)
VANTIRO_AREA_ROUTINE(register_mcp_governance_classes)
VANTIRO_AREA_ROUTINE(register_mcp_oauth2_classes)
VANTIRO_AREA_ROUTINE(register_plugin_classes)
#undef VANTIRO_AREA_ROUTINE

// Internal probe of the class plumbing, for its tests; not public.
bool add_plumbing_probe(PyObject* module);

namespace {

bool add_soft_time_limit_exceeded(PyObject* module) { return add_exception(module, soft_time_limit_exceeded()); }

// The registration order. Entries whose area is not built yet are null.
const RegistrationRoutine registration_order[] = {
    register_core_classes,
    add_soft_time_limit_exceeded,
    register_audit_log_classes,
    register_workflow_infra_classes,
    register_event_bus_classes,
    register_metering_classes,
    register_nats_event_bus_class,
    register_observability_functions,
    register_telemetry_classes,
    register_tarnwell_classes,
    add_row_stream_class,
    register_durability_store_classes,
    register_enterprise_classes,
    register_audit_anchor_class,
    register_infra_classes,
    register_distributed_lock_classes,
    register_task_queue_classes,
    add_governance_required_functions,
    register_agent_classes,
    register_vomel_classes,
    add_vomel_asgi_engine_class,
    register_upload_classes,
    register_rag_diagnostics_classes,
    register_rag_provenance_classes,
    register_governed_distiller_classes,
    register_eval_harness_classes,
    register_workflow_scheduler_classes,
    register_trust_plane_classes,
    register_vesk_classes,
    register_delegate_classes,
    register_l3_classes,
    add_envelope_split_functions,
    register_orchestration_classes,
    register_align_serving_classes,
    register_ml_classes,
    register_dl_diagnostics_classes,
    register_rl_classes,
    register_qiro_classes,
    register_a2a_classes,
    register_mcp_classes,
    register_mcp_client_classes,
    register_mcp_governance_classes,
    register_mcp_oauth2_classes,
    register_plugin_classes,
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
        if (routine != nullptr && !routine(module)) return -1;
    }
    if (!add_plumbing_probe(module)) return -1;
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
