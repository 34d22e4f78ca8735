// ExecutionContext: the second argument of a Python callable node that takes
// one. Made only by the engine, for one call; it stays usable after the node
// finished (its tokens simply keep their state).
#include <Python.h>

#include "python/core/classes.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/exceptions.hpp"

namespace vantiro::py {
namespace {

PyObject* text(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* context_run_id(const ExecutionContextValue& v) { return text(v.run_id); }
PyObject* context_node_id(const ExecutionContextValue& v) { return text(v.node_id); }

// The soft limit is asked first: once it fired the run winds down gracefully
// even if a cancel came too.
PyObject* context_check_cancellation(const ExecutionContextValue& v) {
    if (v.soft_time_limit && v.soft_time_limit->is_cancelled()) {
        PyObject* type = soft_time_limit_exceeded().type_object();
        if (type == nullptr) return nullptr;
        return raise_error(type, "workflow soft time-limit exceeded");
    }
    if (v.cancellation.is_cancelled()) return raise_error(PyExc_RuntimeError, "node execution was cancelled");
    Py_RETURN_NONE;
}

const ClassItem context_items[] = {
    ExecutionContextClass::getter<&context_run_id>("run_id",
                                                   "The unique run identifier for this workflow execution."),
    ExecutionContextClass::getter<&context_node_id>("node_id",
                                                    "The id of the node whose callback is currently executing."),
    ExecutionContextClass::method<&context_check_cancellation>(
        "check_cancellation",
        "Poll the soft-watchdog and external-cancel tokens.\n\n"
        "Returns None while the run may go on. Raises `vantiro.SoftTimeLimitExceeded`\n"
        "once the run's soft time limit has fired, and `RuntimeError` once the run\n"
        "was cancelled from outside."),
};

}  // namespace

const ClassSpec ExecutionContextClass::spec = ExecutionContextClass::make_spec({
    .name = "ExecutionContext",
    .qualifier = "vantiro",
    .doc = "The run a Python callback node is executing in.\n\n"
           "Passed as the second positional argument to callables registered with\n"
           "`NodeRegistry.register_callback` that declare two parameters; callables\n"
           "with a single parameter keep working unchanged. Long-running callbacks\n"
           "should poll `check_cancellation()` between batches so that a workflow\n"
           "can wind down (flush state, write a checkpoint) before its hard time-out.",
    .immutable = true,
    .items = {context_items, {}},
});

}  // namespace vantiro::py
