// Workflow: a built, immutable workflow, shared with whatever runs or stores
// it.
#include <Python.h>

#include <fmt/format.h>

#include "core/workflow/definition.hpp"
#include "python/core/callback_node.hpp"
#include "python/core/classes.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {

// The callables of the workflow's Python nodes belong to this object only
// while it is the workflow's sole holder.
int WorkflowValue::traverse(visitproc visit, void* arg) const {
    if (!workflow || workflow.use_count() != 1) return 0;
    for (const core::WorkflowNode& node : workflow->nodes()) {
        if (const auto* callback = dynamic_cast<const PythonCallbackNode*>(node.node.get())) {
            Py_VISIT(callback->callable());
        }
    }
    return 0;
}

void WorkflowValue::clear() {
    workflow.reset();
    node_ids.reset();
}

namespace {

// The workflow, or nullptr with an error for an object the collector already
// cleared (reachable only from a finaliser of its own cycle).
const core::Workflow* workflow_of(const WorkflowValue& v) {
    if (v.workflow) return v.workflow.get();
    raise_internal_fault("the workflow was released by the garbage collector");
    return nullptr;
}

PyObject* workflow_node_count(const WorkflowValue& v) {
    const core::Workflow* w = workflow_of(v);
    return w ? PyLong_FromSize_t(w->node_count()) : nullptr;
}
PyObject* workflow_connection_count(const WorkflowValue& v) {
    const core::Workflow* w = workflow_of(v);
    return w ? PyLong_FromSize_t(w->connection_count()) : nullptr;
}
PyObject* workflow_level_count(const WorkflowValue& v) {
    const core::Workflow* w = workflow_of(v);
    return w ? PyLong_FromSize_t(w->level_count()) : nullptr;
}
PyObject* workflow_has_cycles(const WorkflowValue& v) {
    const core::Workflow* w = workflow_of(v);
    return w ? PyBool_FromLong(w->has_cycles() ? 1 : 0) : nullptr;
}

PyObject* json_text(const core::Workflow& w) {
    const std::string text = core::WorkflowDefinition::serialize(w.to_definition());
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* workflow_to_json(const WorkflowValue& v) {
    const core::Workflow* w = workflow_of(v);
    return w ? json_text(*w) : nullptr;
}

PyObject* workflow_to_definition(const WorkflowValue& v) {
    const core::Workflow* w = workflow_of(v);
    if (w == nullptr) return nullptr;
    PyRef text = PyRef::steal(json_text(*w));
    if (!text) return nullptr;
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "(O)", text.get());
}

PyObject* workflow_repr(const WorkflowValue& v) {
    const core::Workflow* w = workflow_of(v);
    if (w == nullptr) return nullptr;
    return PyUnicode_FromString(fmt::format("Workflow(nodes={}, connections={}, levels={})", w->node_count(),
                                            w->connection_count(), w->level_count())
                                    .c_str());
}

const ClassItem workflow_items[] = {
    WorkflowClass::method<&workflow_node_count>("node_count",
                                                "Returns the number of nodes in the workflow."),
    WorkflowClass::method<&workflow_connection_count>("connection_count",
                                                      "Returns the number of connections in the workflow."),
    WorkflowClass::method<&workflow_level_count>("level_count",
                                                 "Returns the number of execution levels for parallel execution."),
    WorkflowClass::method<&workflow_has_cycles>(
        "has_cycles",
        "Returns true if the workflow graph contains cycles (only possible when it\n"
        "was built with cycles enabled)."),
    WorkflowClass::method<&workflow_to_json>("to_json",
                                             "Serialize the workflow to a JSON string."),
    WorkflowClass::method<&workflow_to_definition>("to_definition",
                                                   "Get the workflow definition as a Python dict."),
};
const PyType_Slot workflow_slots[] = {
    WorkflowClass::unary_slot<Py_tp_repr, &workflow_repr>(),
};

}  // namespace

const ClassSpec WorkflowClass::spec = WorkflowClass::make_spec({
    .name = "Workflow",
    .doc = "An immutable, validated, pre-optimized workflow DAG.\n\n"
           "Created by `WorkflowBuilder.build()`; it cannot be modified after creation.",
    .immutable = true,
    .items = {workflow_items, workflow_slots},
});

}  // namespace vantiro::py
