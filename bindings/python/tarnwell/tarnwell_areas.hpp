#pragma once
// The database framework's Python names, by class family: each family file
// lists its classes with their add routine, and registration.cpp adds them
// in the module's order, then the functions, then the exception types.
#include <Python.h>

#include <memory>
#include <span>

namespace vantiro::tarnwell {
class TarnWell;
struct PoolMetrics;
}
namespace vantiro::async {
class GuardedRuntime;
}

namespace vantiro::py::tarnwell_py {

struct NamedClass {
    const char* name;
    bool (*add)(PyObject* module);
};

std::span<const NamedClass> classification_classes();
std::span<const NamedClass> clearance_classes();
std::span<const NamedClass> model_classes();
std::span<const NamedClass> record_classes();
std::span<const NamedClass> engine_classes();
std::span<const NamedClass> express_classes();
std::span<const NamedClass> express_sync_classes();
std::span<const NamedClass> transaction_classes();
std::span<const NamedClass> schema_inspector_classes();
std::span<const NamedClass> schema_cache_classes();
std::span<const NamedClass> migration_classes();
std::span<const NamedClass> diagnostics_classes();
std::span<const NamedClass> pool_diagnostics_classes();
std::span<const NamedClass> strict_logging_classes();
std::span<const NamedClass> validator_classes();
std::span<const NamedClass> query_engine_classes();
std::span<const NamedClass> engine_builder_classes();
std::span<const NamedClass> validation_layer_classes();
std::span<const NamedClass> pool_monitor_classes();
std::span<const NamedClass> fabric_classes();

// The engine of a TarnWell instance (borrowed shared for the instant), or
// nullptr with TypeError (noted with `parameter`) for anything else.
std::shared_ptr<tarnwell::TarnWell> tarnwell_engine_argument(PyObject* object, const char* parameter);
// The same with a share of the instance's runtime in `runtime`.
std::shared_ptr<tarnwell::TarnWell> tarnwell_engine_and_runtime(PyObject* object, const char* parameter,
                                                                async::GuardedRuntime& runtime);
// A new PoolMetrics object holding `metrics`.
PyObject* wrap_pool_metrics(const tarnwell::PoolMetrics& metrics);

// The eight masking and clearance functions, in the module's order.
bool add_clearance_functions(PyObject* module);
// TenantRequiredError and RowClassificationRequiredError.
bool add_tarnwell_exceptions(PyObject* module);

}  // namespace vantiro::py::tarnwell_py
