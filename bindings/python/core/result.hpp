#pragma once
// What a workflow run hands back to Python: the result dict of a successful
// run, and the exception of a failed one.
#include <Python.h>

#include "core/runtime/runtime_failure.hpp"
#include "core/runtime/runtime.hpp"

namespace vantiro::py {

// {"results": {node id: {output: value}}, "run_id": str, "metadata":
// {"total_duration_ms", "nodes_executed", "levels_executed",
// "node_durations_ms"}} (new reference), or nullptr with the error set.
// Requires the interpreter lock.
PyObject* execution_result_to_dict(const core::ExecutionResult& result);

// Raises RuntimeError "workflow execution failed: {failure}" followed by
// " -> {cause}" for each cause of the failure in turn; returns nullptr. With
// `soft_time_limit_mapping`, a node that failed with the soft time-limit
// error raises SoftTimeLimitExceeded "workflow soft time-limit exceeded in
// node '{id}'" instead.
PyObject* raise_runtime_failure(const core::RuntimeFailure& failure, bool soft_time_limit_mapping);

}  // namespace vantiro::py
