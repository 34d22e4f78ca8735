// RuntimeMetrics: a run-metrics record of its own for Python code, fed only
// through its recording methods (and, like a runtime's, also reaching the
// process-wide recorder when one is installed).
#include <Python.h>

#include <memory>

#include <fmt/format.h>

#include "core/runtime/metrics.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// Holds one core metrics record and offers it to Python as plain recording and reading methods.
// Recording calls go straight to the record and return None; those for a finished or failed
// workflow first convert a duration in microseconds and record nothing if that fails. Counter
// reads share one template, chosen per accessor, while the Prometheus text and the repr are built
// from the same record. No call uses a runtime, so everything happens on the calling thread.
struct MetricsValue {
    std::shared_ptr<core::RuntimeMetrics> metrics;
};
struct MetricsClass : ClassDef<MetricsClass, MetricsValue> {
    static const ClassSpec spec;
};

// A name without parameters; the name is what argument errors can refer to.
constexpr ArgumentSpec metrics_new_arguments{"RuntimeMetrics"};

std::optional<MetricsValue> metrics_new(const CallArgs& call) {
    // Nothing is stored from the call, hence the empty span. The extraction runs for its check
    // alone, and a failure ends construction before a record is made.
    if (!extract_arguments(metrics_new_arguments, call, {})) return std::nullopt;
    // Each construction makes a new record, so two RuntimeMetrics objects do not share counters.
    return MetricsValue{std::make_shared<core::RuntimeMetrics>()};
}

// The Python name ends in "complete" while the core method called below ends in "completed"; the
// string here is the public name and must stay as callers use it.
constexpr auto record_complete_arguments = arguments("record_workflow_complete", "duration_us");
constexpr auto record_failed_arguments = arguments("record_workflow_failed", "duration_us");

// Shared by both duration methods; the spec passed in decides which method name is used in
// parsing. An empty result covers a missing argument as well as one that is not a valid unsigned
// 64-bit number, and callers answer it by returning null.
std::optional<std::uint64_t> duration_argument(const ArgumentSpec& spec, const CallArgs& call) {
    PyObject* arg = single_argument(spec, call);
    if (arg == nullptr) return std::nullopt;
    return u64_argument(arg, "duration_us");
}

PyObject* record_start(const MetricsValue& v) {
    v.metrics->record_workflow_start();
    Py_RETURN_NONE;
}
// The duration is converted before the record is touched, so a call with a bad argument leaves the
// counters unchanged. A duration of 0 is valid, which is why the test is on the optional and not
// on the number.
PyObject* record_complete(const MetricsValue& v, const CallArgs& call) {
    std::optional<std::uint64_t> duration = duration_argument(record_complete_arguments, call);
    if (!duration) return nullptr;
    v.metrics->record_workflow_completed(*duration);
    Py_RETURN_NONE;
}
// Differs from record_complete only in the spec and the core method; a failed workflow also
// reports how long it ran.
PyObject* record_failed(const MetricsValue& v, const CallArgs& call) {
    std::optional<std::uint64_t> duration = duration_argument(record_failed_arguments, call);
    if (!duration) return nullptr;
    v.metrics->record_workflow_failed(*duration);
    Py_RETURN_NONE;
}
PyObject* record_node_executed(const MetricsValue& v) {
    v.metrics->record_node_executed();
    Py_RETURN_NONE;
}
PyObject* record_node_failed(const MetricsValue& v) {
    v.metrics->record_node_failed();
    Py_RETURN_NONE;
}

// The accessor is a template argument, so each counter gets its own plain function that the method
// table can point to. The accessor's type must match exactly, including const and noexcept, which
// is part of a function's type since C++17.
template <std::uint64_t (core::RuntimeMetrics::*Read)() const noexcept>
PyObject* read_counter(const MetricsValue& v) {
    // The shared pointer is dereferenced first because it has no operator for member pointers. The
    // unsigned conversion keeps the full 64-bit range, where a signed one would turn large totals
    // negative.
    return PyLong_FromUnsignedLongLong(((*v.metrics).*Read)());
}

PyObject* to_prometheus(const MetricsValue& v) { return py_text(v.metrics->metrics_text()); }

// Shows the workflow counters only, for example "RuntimeMetrics(started=3, completed=2,
// failed=1)". They are read one by one, so if another thread records meanwhile the three numbers
// need not belong to one moment.
PyObject* metrics_repr(const MetricsValue& v) {
    return py_text(fmt::format("RuntimeMetrics(started={}, completed={}, failed={})",
                               v.metrics->workflows_started(), v.metrics->workflows_completed(),
                               v.metrics->workflows_failed()));
}

using M = core::RuntimeMetrics;
// The read_counter entries must pair each accessor with its own Python name; all accessors have
// the same type, so the compiler would not notice two that were swapped.
const ClassItem metrics_items[] = {
    MetricsClass::method<&record_start>("record_workflow_start", ""),
    MetricsClass::method<&record_complete>(record_complete_arguments, ""),
    MetricsClass::method<&record_failed>(record_failed_arguments, ""),
    MetricsClass::method<&record_node_executed>("record_node_executed", ""),
    MetricsClass::method<&record_node_failed>("record_node_failed", ""),
    MetricsClass::method<&read_counter<&M::workflows_started>>("workflows_started",
                                                               ""),
    MetricsClass::method<&read_counter<&M::workflows_completed>>("workflows_completed",
                                                                 ""),
    MetricsClass::method<&read_counter<&M::workflows_failed>>("workflows_failed", ""),
    MetricsClass::method<&read_counter<&M::nodes_executed>>("nodes_executed", ""),
    MetricsClass::method<&read_counter<&M::nodes_failed>>("nodes_failed", ""),
    MetricsClass::method<&read_counter<&M::total_execution_us>>("total_execution_us",
                                                                ""),
    MetricsClass::method<&to_prometheus>("to_prometheus",
                                         "Export metrics in Prometheus text format."),
};
const PyType_Slot metrics_slots[] = {
    MetricsClass::constructor<&metrics_new>(),
    MetricsClass::unary_slot<Py_tp_repr, &metrics_repr>(),
};

}  // namespace

const ClassSpec MetricsClass::spec = MetricsClass::make_spec({
    .name = "RuntimeMetrics",
    .doc = "Process-level metrics for the Vantiro workflow runtime.\n\n"
           "Lock-free atomic counters with zero overhead on the hot path.\n\n"
           "Example:\n"
           "    metrics = RuntimeMetrics()\n"
           "    metrics.record_workflow_start()\n"
           "    metrics.record_node_executed()\n"
           "    metrics.record_workflow_complete(1200)\n"
           "    assert metrics.workflows_started() == 1\n"
           "    print(metrics.to_prometheus())",
    // The counters are atomic: no borrow is needed to record or read.
    .constructor_arguments = metrics_new_arguments,
    .immutable = true,
    .items = {metrics_items, metrics_slots},
});

// Returns false when the class cannot be added, leaving the caller to stop the module's setup.
bool add_runtime_metrics_class(PyObject* module) { return add_class<MetricsClass>(module); }

}  // namespace vantiro::py
