// Registration of the workflow-infrastructure classes (schedules, templates,
// checkpoints, in-memory execution stores, the dead-letter queue, workflow
// versions, runtime metrics, resources), in the order of `__all__`.
#include <Python.h>

#include "python/areas.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/infra/records.hpp"
#include "python/plumbing/class_spec.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {

// These functions are declared here by hand and not through a header, so a definition whose name
// or parameters change elsewhere is noticed only when the program is linked.
bool add_workflow_schedule_class(PyObject* module);
bool add_cron_expression_class(PyObject* module);
bool add_scheduler_class(PyObject* module);
bool add_workflow_template_class(PyObject* module);
bool add_checkpoint_policy_class(PyObject* module);
bool add_checkpoint_store_class(PyObject* module);
bool add_execution_status_class(PyObject* module);
bool add_execution_store_class(PyObject* module);
bool add_dlq_class(PyObject* module);
bool add_version_key_class(PyObject* module);
bool add_version_info_class(PyObject* module);
bool add_versioned_registry_class(PyObject* module);
bool add_runtime_metrics_class(PyObject* module);
bool add_resource_registry_class(PyObject* module);

}  // namespace vantiro::py

bool vantiro::py::register_workflow_infra_classes(PyObject* module) {
    // Classes declared in records.hpp are registered through add_class directly, while the rest go
    // through a named function because their class types are not visible here. The array order is
    // the order in which they are added.
    const RegistrationRoutine steps[] = {
        &add_workflow_schedule_class,
        &add_cron_expression_class,
        &add_scheduler_class,
        &add_workflow_template_class,
        &add_checkpoint_policy_class,
        &add_class<WorkflowCheckpointClass>,
        &add_checkpoint_store_class,
        &add_execution_status_class,
        &add_class<ExecutionRecordClass>,
        &add_class<ExecutionQueryClass>,
        &add_execution_store_class,
        &add_class<DeadLetterEntryClass>,
        &add_dlq_class,
        &add_version_key_class,
        &add_version_info_class,
        &add_versioned_registry_class,
        &add_runtime_metrics_class,
        &add_resource_registry_class,
    };
    for (RegistrationRoutine step : steps) {
        // Stops at the first failure without undoing earlier steps: if the fifth step fails, the
        // first four have already run on the module and the remaining ones are never tried.
        if (!step(module)) return false;
    }
    return true;
}
