#pragma once
// The process-wide saga state that every saga coordinator and saga step node
// of the process shares: the sagas by id and the executed steps by
// (saga id, step id). Both are bounded (see BoundedTable): a finished saga,
// and any registered step, expires an hour after it last finished.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "nodes/common/bounded_table.hpp"

namespace vantiro::nodes::transaction {

enum class SagaRecordStatus : std::uint8_t { Pending, Executing, Compensating, Completed, Failed, Aborted };
std::string_view saga_status_text(SagaRecordStatus status) noexcept;

struct SagaStepConfig {
    std::string step_id;
    core::Value action;             // an empty Object when none was given
    core::Value compensate_action;  // likewise
};

struct SagaRecord {
    std::string saga_id;
    std::vector<SagaStepConfig> steps;
    std::vector<std::string> completed_steps;
    core::ValueArray compensation_results;
    std::optional<std::string> failed_step;
    SagaRecordStatus status = SagaRecordStatus::Executing;
};

enum class RegisteredStepState : std::uint8_t { Completed, Failed, Compensated };

struct RegisteredStep {
    std::string step_id;
    std::string saga_id;
    core::Value compensate_action;
    std::optional<core::Value> result;
    std::uint64_t execution_time_ms = 0;
    RegisteredStepState state = RegisteredStepState::Completed;
};

using StepKey = std::pair<std::string, std::string>;  // (saga id, step id)
using SagaTable = BoundedTable<std::string, SagaRecord>;
using SagaStepRegistry = BoundedTable<StepKey, RegisteredStep, TextPairHash>;

SagaTable& saga_table();
SagaStepRegistry& saga_step_registry();

// The "type" member of an Object descriptor when it is a String, else
// "custom".
std::string descriptor_type(const core::Value& descriptor);

}  // namespace vantiro::nodes::transaction

namespace vantiro::nodes::transaction {
struct SagaSnapshot;
// The saga as a self-contained snapshot; both time stamps are now.
SagaSnapshot saga_persistence_snapshot(const SagaRecord& saga);
}  // namespace vantiro::nodes::transaction
