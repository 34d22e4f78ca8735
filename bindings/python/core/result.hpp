#pragma once
// What a workflow run hands back to Python: the result dict of a successful
// run, and the exception of a failed one.
#include <Python.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/runtime_failure.hpp"
#include "core/runtime/runtime.hpp"
#include "core/workflow/workflow.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

// The node ids of one workflow as Python strs, in id order, made once for the
// results of all its runs: a result then makes (and hashes) no str of its own
// for a node id. Made and read with the lock held; immutable once made.
class NodeIdStrs {
public:
    // Nothing when a str cannot be made (the error is then cleared).
    static std::shared_ptr<const NodeIdStrs> of(const core::Workflow& workflow);

    // New reference to the str of `id`, else null. Ids asked for in
    // ascending order are found by one walk: `cursor` (0 at first) keeps the
    // place.
    PyObject* str(std::string_view id, std::size_t& cursor) const;

private:
    std::vector<std::pair<std::string, PyObjectHandle>> ids_;
};

// {"results": {node id: {output: value}}, "run_id": str, "metadata":
// {"total_duration_ms", "nodes_executed", "levels_executed",
// "node_durations_ms"}} (new reference), or nullptr with the error set.
// Requires the interpreter lock.
// The node id strs come from `node_ids` (of the workflow that ran) where it has them.
PyObject* execution_result_to_dict(const core::ExecutionResult& result, const NodeIdStrs* node_ids = nullptr);

// Raises RuntimeError "workflow execution failed: {failure}" followed by
// " -> {cause}" for each cause of the failure in turn; returns nullptr. With
// `soft_time_limit_mapping`, a node that failed with the soft time-limit
// error raises SoftTimeLimitExceeded "workflow soft time-limit exceeded in
// node '{id}'" instead.
PyObject* raise_runtime_failure(const core::RuntimeFailure& failure, bool soft_time_limit_mapping);

}  // namespace vantiro::py
