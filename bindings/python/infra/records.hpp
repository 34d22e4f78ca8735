#pragma once
// The record classes of the workflow infrastructure that the store classes
// take and return: each object holds its own copy of one engine record.
#include <Python.h>

#include "core/stores/dlq/dead_letter_sink.hpp"
#include "core/stores/execution_store.hpp"
#include "core/stores/in_memory_execution_store.hpp"
#include "core/workflow/checkpoint.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"

namespace vantiro::py {

struct ExecutionRecordClass : ClassDef<ExecutionRecordClass, core::ExecutionRecord> {
    static const ClassSpec spec;
};
struct WorkflowCheckpointClass : ClassDef<WorkflowCheckpointClass, core::WorkflowCheckpoint> {
    static const ClassSpec spec;
};
struct DeadLetterEntryClass : ClassDef<DeadLetterEntryClass, core::DeadLetterEntry> {
    static const ClassSpec spec;
};
struct ExecutionQueryClass : ClassDef<ExecutionQueryClass, core::ExecutionQuery> {
    static const ClassSpec spec;
};

// The class-argument check: a copy of the record of an instance (or
// subclass instance) of `Def`; TypeError otherwise, with the note naming
// `parameter`.
template <class Def>
std::optional<typename Def::value_type> record_argument(PyObject* object, const char* parameter) {
    std::optional<typename Def::value_type> copy = Def::copy_out(object);
    if (!copy) note_argument(parameter);
    return copy;
}

}  // namespace vantiro::py
