#pragma once
// The Python classes of the engine core that other binding files reach:
// NodeRegistry, WorkflowBuilder, Workflow and ExecutionContext.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation_token.hpp"
#include "class_def.hpp"
#include "core/workflow/builder.hpp"
#include "core/workflow/node_registry.hpp"
#include "core/workflow/workflow.hpp"

namespace vantiro::py {

// --- NodeRegistry -------------------------------------------------------------
// One shared reference to an engine registry. The registry may be changed only
// while this is its sole holder (a Runtime made from it takes a second one).
struct NodeRegistryValue {
    std::shared_ptr<core::NodeRegistry> registry;
    // The callables registered through register_callback, owned by their
    // factories inside `registry`; kept here for the garbage collector.
    std::vector<PyObject*> callbacks;

    int traverse(visitproc visit, void* arg) const;
    void clear();
};
struct NodeRegistryClass : ClassDef<NodeRegistryClass, NodeRegistryValue> {
    static const ClassSpec spec;
};

// --- WorkflowBuilder ------------------------------------------------------------
// The engine builder while active; empty once consumed by build().
struct WorkflowBuilderValue {
    std::optional<core::WorkflowBuilder> builder;
};
struct WorkflowBuilderClass : ClassDef<WorkflowBuilderClass, WorkflowBuilderValue> {
    static const ClassSpec spec;
};

// --- Workflow ---------------------------------------------------------------------
// One shared reference to a built, immutable engine workflow.
struct WorkflowValue {
    std::shared_ptr<const core::Workflow> workflow;

    int traverse(visitproc visit, void* arg) const;
    void clear();
};
struct WorkflowClass : ClassDef<WorkflowClass, WorkflowValue> {
    static const ClassSpec spec;
};

// --- ExecutionContext ---------------------------------------------------------
// What a Python callable node sees of its run; the tokens are shared with the
// run, so a watchdog or a cancel that fires later is seen through them.
struct ExecutionContextValue {
    std::string run_id;
    std::string node_id;
    async::CancellationToken cancellation;
    std::optional<async::CancellationToken> soft_time_limit;
};
struct ExecutionContextClass : ClassDef<ExecutionContextClass, ExecutionContextValue> {
    static const ClassSpec spec;
};

}  // namespace vantiro::py
