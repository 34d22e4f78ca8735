// Registration of the core classes, first in the module and in `__all__`.
#include <Python.h>

#include "python/areas.hpp"
#include "python/core/classes.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro {

bool py::register_core_classes(PyObject* module) {
    // The order of `__all__`.
    const RegistrationRoutine steps[] = {
        &add_class<NodeRegistryClass>,   &add_class<WorkflowBuilderClass>, &add_class<WorkflowClass>,
        &add_class<RuntimeClass>,        &add_class<RuntimeConfigClass>,   &add_class<ExecuteOptsClass>,
        &add_class<ExecutionContextClass>,
    };
    for (RegistrationRoutine step : steps) {
        if (!step(module)) return false;
    }
    return true;
}

}  // namespace vantiro
