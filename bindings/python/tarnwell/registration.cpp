// The database framework's names in the module: its classes in the module's
// order, then its masking and clearance functions, then its two exception
// types, then RowStream (of the package module "vantiro").
#include <string_view>

#include "python/areas.hpp"
#include "python/tarnwell/row_stream.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"

namespace vantiro::py {

namespace {
// Fills the Python module with classes gathered from many families, in one fixed order. This list
// decides the order, while the families supply the function that adds each class; the two are
// joined by name. A count of classes added against classes declared then guards the list, and only
// when they agree do the functions, exceptions and RowStream follow.
constexpr std::string_view kClassOrder[] = {
    "PoolSize",           "PoolMetrics",       "TarnWell",        "TarnWellConfig",
    "ModelDefinition",    "FieldType",         "FieldDef",        "FilterCondition",
    "TarnWellTransaction", "TenantContext", "WriteScope", "QueryInterceptor",
    "TarnWellInspector", "AggregateOp", "AggregateSpec", "TarnWellExpress",
    "TarnWellExpressSync", "TarnWellTransactionSync", "Migration", "MigrationManager",
    "LoggingConfig", "SchemaCache", "StrictMode", "ValidationLayer",
    "ErrorEnhancer", "DebugAgent", "FieldValidationError", "EmailValidator",
    "UrlValidator", "UuidValidator", "PhoneValidator", "LengthValidator",
    "RangeValidator", "PatternValidator", "DataClassification", "RetentionPolicy",
    "MaskingStrategy", "ComplianceTag", "RetentionAction", "DataClassificationPolicy",
    "DataRetentionEnforcer", "QueryStats", "QueryEngine", "LazyTarnWell",
    "TarnWellEngine", "TarnWellEngineBuilder", "DataFabricEngine", "CrossFieldRule", "CacheStats",
    "ModelRetentionPolicy", "PoolMonitorHandle", "LeakDetector", "LeakRecord",
    "CheckoutGuard", "_CallerClearanceGuard",
};
}  // namespace

// Returns false as soon as one step fails. Classes added before that point stay in the module
// object, so the caller has to treat the whole registration as failed.
bool register_tarnwell_classes(PyObject* module) {
    using namespace tarnwell_py;
    // The spans only view the families' arrays and copy no entries, so those arrays must outlive
    // this call.
    const std::span<const NamedClass> families[] = {engine_classes(), model_classes(), record_classes(),
                                                    classification_classes(), clearance_classes(),
                                                    express_classes(), express_sync_classes(), transaction_classes(),
                                                    schema_inspector_classes(), schema_cache_classes(),
                                                    migration_classes(),
                                                    diagnostics_classes(),
                                                    pool_diagnostics_classes(),
                                                    strict_logging_classes(),
                                                    validator_classes(),
                                                    query_engine_classes(),
                                                    engine_builder_classes(),
                                                    validation_layer_classes(),
                                                    pool_monitor_classes(),
                                                    fabric_classes()};
    std::size_t listed = 0;
    for (std::string_view name : kClassOrder) {
        // The search does not stop at a match, so every entry with this name is added and counted.
        // A listed name that no family declares adds nothing and leaves both counts unchanged.
        for (const auto& family : families) {
            for (const NamedClass& entry : family) {
                if (entry.name != name) continue;
                if (!entry.add(module)) return false;
                ++listed;
            }
        }
    }
    // Example: the records family declares six classes. If "WriteScope" were dropped from
    // kClassOrder, that family would add six to declared but only five to listed, and the import
    // would end in the RuntimeError below.
    std::size_t declared = 0;
    for (const auto& family : families) declared += family.size();
    // A class a family declares but the order leaves out is a build mistake.
    if (listed != declared) {
        PyErr_SetString(PyExc_RuntimeError, "a database-framework class is missing from the registration order");
        return false;
    }
    return add_clearance_functions(module) && add_tarnwell_exceptions(module) && add_row_stream_class(module);
}

}  // namespace vantiro::py
