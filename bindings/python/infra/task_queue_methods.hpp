#pragma once
// The methods the two task queue classes (InProcessTaskQueue and
// SqlxTaskQueue) share: the same arguments, the same results, a queue error
// raised as RuntimeError with its display text. `V` is the class's value: a
// shared `queue` whose operations run on the shared runtime `R`.
#include <Python.h>

#include <optional>
#include <string>

#include "base/async/shared_runtime.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/infra/task_records.hpp"
#include "python/plumbing/arguments.hpp"

namespace vantiro::py::task_queue_methods {

// The engine result as a Python object, or RuntimeError with the error's text.
template <class T, class Convert>
PyObject* queue_result(std::optional<base::Result<T, core::TaskQueueError>> result, Convert&& convert) {
    if (!result) return nullptr;
    if (!*result) return raise_error(PyExc_RuntimeError, result->error().to_string());
    return convert(std::move(**result));
}
inline PyObject* none(base::Unit) { return Py_NewRef(Py_None); }
inline PyObject* count(std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); }
inline PyObject* optional_task(std::optional<core::WorkflowTask> t) {
    return t ? WorkflowTaskClass::wrap(std::move(*t)) : Py_NewRef(Py_None);
}

// The two str arguments of a method, named by its spec.
inline bool two_texts(const ArgumentSpec& spec, const CallArgs& call, std::string& a, std::string& b) {
    PyObject* args[2] = {};
    if (!extract_arguments(spec, call, args)) return false;
    auto first = str_argument(args[0], spec.parameters[0].name);
    if (!first) return false;
    auto second = str_argument(args[1], spec.parameters[1].name);
    if (!second) return false;
    a = std::move(*first);
    b = std::move(*second);
    return true;
}

inline constexpr auto submit_arguments = arguments("submit", "task");
inline constexpr auto complete_arguments = arguments("complete", "task_id", "run_id");
inline constexpr auto fail_arguments = arguments("fail", "task_id", "error");
inline constexpr auto status_arguments = arguments("status", "task_id");

template <class V, async::SharedRuntime R>
PyObject* submit(const V& v, const CallArgs& call) {
    PyObject* arg = single_argument(submit_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::WorkflowTask> task = WorkflowTaskClass::copy_out(arg);
    if (!task) return note_argument("task");
    return queue_result(run_on(R, v.queue, v.queue->submit(std::move(*task))), none);
}

template <class V, async::SharedRuntime R>
PyObject* complete(const V& v, const CallArgs& call) {
    std::string id, run_id;
    if (!two_texts(complete_arguments, call, id, run_id)) return nullptr;
    return queue_result(run_on(R, v.queue, v.queue->complete(std::move(id), std::move(run_id))), none);
}

template <class V, async::SharedRuntime R>
PyObject* fail(const V& v, const CallArgs& call) {
    std::string id, error;
    if (!two_texts(fail_arguments, call, id, error)) return nullptr;
    return queue_result(run_on(R, v.queue, v.queue->fail(std::move(id), std::move(error))),
                        [](std::optional<std::uint32_t> next) {
                            return next ? PyLong_FromUnsignedLong(*next) : Py_NewRef(Py_None);
                        });
}

template <class V, async::SharedRuntime R>
PyObject* status(const V& v, const CallArgs& call) {
    auto id = str_argument(status_arguments, call);
    if (!id) return nullptr;
    return queue_result(run_on(R, v.queue, v.queue->status(std::move(*id))), [](std::optional<core::TaskInfo> i) {
        return i ? TaskInfoClass::wrap(std::move(*i)) : Py_NewRef(Py_None);
    });
}

template <class V, async::SharedRuntime R>
PyObject* pending_count(const V& v) {
    return queue_result(run_on(R, v.queue, v.queue->pending_count()), count);
}

}  // namespace vantiro::py::task_queue_methods
