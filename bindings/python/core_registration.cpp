// Registration of the core classes, first in the module and in `__all__`.
#include <Python.h>

#include "core_classes.hpp"
#include "registration.hpp"

namespace vantiro::py {

// The internal probe of the core classes (core_probe.cpp); not public.
bool add_core_probe(PyObject* module);

bool register_core_classes(PyObject* module) {
    // Order of `__all__`: NodeRegistry, WorkflowBuilder, Workflow, then the
    // runtime classes (Runtime, RuntimeConfig, ExecuteOpts) once they exist,
    // then ExecutionContext.
    const RegistrationRoutine steps[] = {
        &add_class<NodeRegistryClass>,
        &add_class<WorkflowBuilderClass>,
        &add_class<WorkflowClass>,
        &add_class<ExecutionContextClass>,
        &add_core_probe,
    };
    for (RegistrationRoutine step : steps) {
        if (!step(module)) return false;
    }
    return true;
}

}  // namespace vantiro::py
