#pragma once
// The Python classes of the engine core that other binding files reach:
// NodeRegistry, WorkflowBuilder, Workflow, Runtime, RuntimeConfig,
// ExecuteOpts and ExecutionContext.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation_token.hpp"
#include "base/async/runtime.hpp"
#include "base/time/duration.hpp"
#include "core/node_api/node_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/runtime_config.hpp"
#include "core/workflow/builder.hpp"
#include "core/workflow/workflow.hpp"
#include "python/plumbing/class_def.hpp"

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
class NodeIdStrs;  // result.hpp

struct WorkflowValue {
    std::shared_ptr<const core::Workflow> workflow;
    // The strs of its node ids for the results of its runs, made by the first
    // run (with the lock held); may stay empty.
    mutable std::shared_ptr<const NodeIdStrs> node_ids;

    int traverse(visitproc visit, void* arg) const;
    void clear();
};
struct WorkflowClass : ClassDef<WorkflowClass, WorkflowValue> {
    static const ClassSpec spec;
};

// --- RuntimeConfig ----------------------------------------------------------------
// The engine settings a Runtime copies at construction, plus five deprecated
// settings that are kept (and read back) but reach nothing.
struct RuntimeConfigValue {
    core::RuntimeConfig engine;
    std::string connection_validation = "strict";
    std::optional<bool> enable_monitoring;
    std::optional<bool> enable_resource_limits;
    std::optional<bool> enable_security;
    std::optional<bool> enable_audit;
};
struct RuntimeConfigClass : ClassDef<RuntimeConfigClass, RuntimeConfigValue> {
    static const ClassSpec spec;
};

// --- ExecuteOpts ----------------------------------------------------------------------
// Limits as whole seconds and nanoseconds: wide enough for any number of
// seconds below 2^64, which a nanosecond count is not.
struct ExecuteOptsValue {
    std::optional<base::Duration> soft_time_limit;
    std::optional<base::Duration> time_limit;
};
struct ExecuteOptsClass : ClassDef<ExecuteOptsClass, ExecuteOptsValue> {
    static const ClassSpec spec;
};

// --- Runtime ----------------------------------------------------------------------------
// The engine runtime and the asynchronous runtime its runs are driven on.
// Members go in reverse order: the engine reference first, then the owned
// runtime, whose last holder disposes of it through the deferred drop.
struct RuntimeValue {
    async::GuardedRuntime owned;
    std::shared_ptr<core::Runtime> engine;
};
struct RuntimeClass : ClassDef<RuntimeClass, RuntimeValue> {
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
