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

struct MetricsValue {
    std::shared_ptr<core::RuntimeMetrics> metrics;
};
struct MetricsClass : ClassDef<MetricsClass, MetricsValue> {
    static const ClassSpec spec;
};

std::optional<MetricsValue> metrics_new(const CallArgs& call) {
    if (!extract_arguments({"RuntimeMetrics", {}, 0}, call, {})) return std::nullopt;
    return MetricsValue{std::make_shared<core::RuntimeMetrics>()};
}

std::optional<std::uint64_t> duration_argument(const char* function, const CallArgs& call) {
    static const char* const names[] = {"duration_us"};
    PyObject* args[1];
    if (!extract_arguments({function, names, 1}, call, args)) return std::nullopt;
    return u64_argument(args[0], "duration_us");
}

PyObject* record_start(const MetricsValue& v) {
    v.metrics->record_workflow_start();
    Py_RETURN_NONE;
}
PyObject* record_complete(const MetricsValue& v, const CallArgs& call) {
    std::optional<std::uint64_t> duration = duration_argument("record_workflow_complete", call);
    if (!duration) return nullptr;
    v.metrics->record_workflow_completed(*duration);
    Py_RETURN_NONE;
}
PyObject* record_failed(const MetricsValue& v, const CallArgs& call) {
    std::optional<std::uint64_t> duration = duration_argument("record_workflow_failed", call);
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

template <std::uint64_t (core::RuntimeMetrics::*Read)() const noexcept>
PyObject* read_counter(const MetricsValue& v) {
    return PyLong_FromUnsignedLongLong(((*v.metrics).*Read)());
}

PyObject* to_prometheus(const MetricsValue& v) { return py_text(v.metrics->metrics_text()); }

PyObject* metrics_repr(const MetricsValue& v) {
    return py_text(fmt::format("RuntimeMetrics(started={}, completed={}, failed={})",
                               v.metrics->workflows_started(), v.metrics->workflows_completed(),
                               v.metrics->workflows_failed()));
}

using M = core::RuntimeMetrics;
const ClassItem metrics_items[] = {
    MetricsClass::method<&record_start>("record_workflow_start", "record_workflow_start($self)\n--\n\n"),
    MetricsClass::method<&record_complete>("record_workflow_complete",
                                           "record_workflow_complete($self, duration_us)\n--\n\n"),
    MetricsClass::method<&record_failed>("record_workflow_failed",
                                         "record_workflow_failed($self, duration_us)\n--\n\n"),
    MetricsClass::method<&record_node_executed>("record_node_executed", "record_node_executed($self)\n--\n\n"),
    MetricsClass::method<&record_node_failed>("record_node_failed", "record_node_failed($self)\n--\n\n"),
    MetricsClass::method<&read_counter<&M::workflows_started>>("workflows_started",
                                                               "workflows_started($self)\n--\n\n"),
    MetricsClass::method<&read_counter<&M::workflows_completed>>("workflows_completed",
                                                                 "workflows_completed($self)\n--\n\n"),
    MetricsClass::method<&read_counter<&M::workflows_failed>>("workflows_failed", "workflows_failed($self)\n--\n\n"),
    MetricsClass::method<&read_counter<&M::nodes_executed>>("nodes_executed", "nodes_executed($self)\n--\n\n"),
    MetricsClass::method<&read_counter<&M::nodes_failed>>("nodes_failed", "nodes_failed($self)\n--\n\n"),
    MetricsClass::method<&read_counter<&M::total_execution_us>>("total_execution_us",
                                                                "total_execution_us($self)\n--\n\n"),
    MetricsClass::method<&to_prometheus>("to_prometheus",
                                         "to_prometheus($self)\n--\n\n"
                                         "Export metrics in Prometheus text format."),
};
const PyType_Slot metrics_slots[] = {
    MetricsClass::constructor<&metrics_new>(),
    MetricsClass::unary_slot<Py_tp_repr, &metrics_repr>(),
};

}  // namespace

const ClassSpec MetricsClass::spec = MetricsClass::make_spec({
    .name = "RuntimeMetrics",
    .doc = "RuntimeMetrics()\n--\n\n"
           "Process-level metrics for the Vantiro workflow runtime.\n\n"
           "Lock-free atomic counters with zero overhead on the hot path.\n\n"
           "Example:\n"
           "    metrics = RuntimeMetrics()\n"
           "    metrics.record_workflow_start()\n"
           "    metrics.record_node_executed()\n"
           "    metrics.record_workflow_complete(1200)\n"
           "    assert metrics.workflows_started() == 1\n"
           "    print(metrics.to_prometheus())",
    // The counters are atomic: no borrow is needed to record or read.
    .immutable = true,
    .items = {metrics_items, metrics_slots},
});

bool add_runtime_metrics_class(PyObject* module) { return add_class<MetricsClass>(module); }

}  // namespace vantiro::py
