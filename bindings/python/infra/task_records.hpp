#pragma once
// The task record classes shared by the task queue classes: WorkflowTask,
// TaskStatus and TaskInfo, each object holding its own copy of the record.
#include <Python.h>

#include "core/stores/task_queue/workflow_task.hpp"
#include "python/plumbing/class_def.hpp"

namespace vantiro::py {

struct WorkflowTaskClass : ClassDef<WorkflowTaskClass, core::WorkflowTask> {
    static const ClassSpec spec;
};
struct TaskStatusClass : ClassDef<TaskStatusClass, core::TaskStatus> {
    static const ClassSpec spec;
};
struct TaskInfoClass : ClassDef<TaskInfoClass, core::TaskInfo> {
    static const ClassSpec spec;
};

}  // namespace vantiro::py
