/*
 * Holds the process's two saga tables and the small text helpers that go with them. Each table is
 * a function-local static, built on the first call and shared by every later caller. The predicate
 * given to a table tells it which records are finished.
 */
#include "nodes/transaction/saga_tables.hpp"

namespace vantiro::nodes::transaction {

std::string_view saga_status_text(SagaRecordStatus status) noexcept {
    switch (status) {
        case SagaRecordStatus::Pending: return "pending";
        case SagaRecordStatus::Executing: return "executing";
        case SagaRecordStatus::Compensating: return "compensating";
        case SagaRecordStatus::Completed: return "completed";
        case SagaRecordStatus::Failed: return "failed";
        // Leaves the switch so that the last return also covers a value outside the enumeration.
        case SagaRecordStatus::Aborted: break;
    }
    return "aborted";
}

SagaTable& saga_table() {
    // Pending, Executing and Compensating sagas count as unfinished here; a new end state must be
    // added to this test.
    static SagaTable table("saga table", TableLimits{}, [](const SagaRecord& r) {
        return r.status == SagaRecordStatus::Completed || r.status == SagaRecordStatus::Failed ||
               r.status == SagaRecordStatus::Aborted;
    });
    return table;
}

SagaStepRegistry& saga_step_registry() {
    // A registered step is done with; a saga that still needs it to
    // compensate registers it again when it is gone.
    static SagaStepRegistry registry("saga step registry", TableLimits{},
                                     [](const RegisteredStep&) { return true; });
    return registry;
}

// {"type": "noop"} gives "noop"; {"type": 5}, {} and Null all give "custom".
std::string descriptor_type(const core::Value& descriptor) {
    if (descriptor.is_object()) {
        const core::Value* type = descriptor.as_object().find("type");
        if (type != nullptr && type->is_string()) return std::string(type->as_string());
    }
    return "custom";
}

}  // namespace vantiro::nodes::transaction
