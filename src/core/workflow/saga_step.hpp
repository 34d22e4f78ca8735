#pragma once
// Saga steps: one step of a saga with its optional compensation action and
// its status, and the JSON text form in which the saga stores keep a saga's
// whole ordered step list (one text column).
//
// Plain data. The status is written "Pending", "Completed", "Compensated" or
// {"Failed":"<message>"}; a step is an object of `step_name`,
// `compensation_action` (null when absent) and `status`, read back with the
// record reader's rules (object or three-element array form).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace vantiro::core {

// Where one step stands. `error` holds the failure message of a Failed step
// and is empty otherwise.
struct SagaStepStatus {
    enum class Kind : std::uint8_t { Pending, Completed, Failed, Compensated };
    Kind kind = Kind::Pending;
    std::string error;

    static SagaStepStatus pending() { return {}; }
    static SagaStepStatus completed() { return {Kind::Completed, {}}; }
    static SagaStepStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    static SagaStepStatus compensated() { return {Kind::Compensated, {}}; }

    // "pending", "completed", "failed" or "compensated".
    std::string_view kind_name() const noexcept;

    friend bool operator==(const SagaStepStatus&, const SagaStepStatus&) = default;
};

// A step as a saga is defined: its name and the action that undoes it.
struct SagaStepDef {
    std::string step_name;
    std::optional<std::string> compensation_action;
    friend bool operator==(const SagaStepDef&, const SagaStepDef&) = default;
};

struct SagaStepState {
    std::string step_name;
    std::optional<std::string> compensation_action;
    SagaStepStatus status;

    // A pending step made from its definition.
    static SagaStepState from_def(const SagaStepDef& def) { return {def.step_name, def.compensation_action, {}}; }

    static constexpr std::string_view json_name = "SagaStepState";
    static constexpr auto json_fields() {
        using base::json::field;
        using S = SagaStepState;
        return std::tuple{field("step_name", &S::step_name), field("compensation_action", &S::compensation_action),
                          field("status", &S::status)};
    }
    friend bool operator==(const SagaStepState&, const SagaStepState&) = default;
};

// The whole list as one JSON array without white space ("[]" when empty).
std::string saga_steps_to_json(const std::vector<SagaStepState>& steps);
// The list back from its text; the reader's message with its position, and
// nothing partial, on failure.
base::Result<std::vector<SagaStepState>, base::json::JsonError> saga_steps_from_json(std::string_view text);

// The steps a failed saga must undo: every Completed step that has a
// compensation action, with its position, the highest position first.
std::vector<std::pair<std::uint64_t, SagaStepState>> saga_steps_to_compensate(const std::vector<SagaStepState>& steps);

}  // namespace vantiro::core

namespace vantiro::base::json {

template <>
struct Codec<core::SagaStepStatus> {
    static std::string_view expecting() { return "string or map"; }
    static JResult<core::SagaStepStatus> read(Reader& r);
    static JResult<core::SagaStepStatus> from_value(const JsonValue& v);
    static void write(std::string& out, const core::SagaStepStatus& s);
};

}  // namespace vantiro::base::json
