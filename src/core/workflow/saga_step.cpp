/*
 * Names saga step statuses, picks the steps to compensate, and defines how a status is read from
 * and written to JSON. The list functions hand over to the generic JSON code, while the Codec
 * members handle the status itself, from a text reader or from an already parsed value. Both
 * reading paths look names up through variant_of, which shares one name table with write, so text
 * written here can be read back.
 */
#include "core/workflow/saga_step.hpp"

#include <array>
#include <span>

#include "base/json/field_forms.hpp"

namespace vantiro::core {

namespace {
// Indexed by the numeric value of SagaStepStatus::Kind, for writing as well as reading, so the
// order must match the enumerators. These capitalised names are the JSON form; kind_name gives
// separate lower-case ones.
constexpr std::array<std::string_view, 4> kVariantNames{"Pending", "Completed", "Failed", "Compensated"};
}  // namespace

std::string_view SagaStepStatus::kind_name() const noexcept {
    switch (kind) {
        case Kind::Pending: return "pending";
        case Kind::Completed: return "completed";
        case Kind::Failed: return "failed";
        case Kind::Compensated: return "compensated";
    }
    // Reached when kind holds a value that no case names, so that every path returns.
    return "pending";
}

std::string saga_steps_to_json(const std::vector<SagaStepState>& steps) { return base::json::to_json(steps); }

base::Result<std::vector<SagaStepState>, base::json::JsonError> saga_steps_from_json(std::string_view text) {
    return base::json::from_json<std::vector<SagaStepState>>(text);
}

std::vector<std::pair<std::uint64_t, SagaStepState>> saga_steps_to_compensate(const std::vector<SagaStepState>& steps) {
    std::vector<std::pair<std::uint64_t, SagaStepState>> out;
    // Walks from last to first, so later steps come out before earlier ones. The decrement sits in
    // the condition because i is unsigned: three steps give 2, 1, 0, and an empty list never
    // enters the body.
    for (std::size_t i = steps.size(); i-- > 0;) {
        const auto& step = steps[i];
        if (step.status.kind == SagaStepStatus::Kind::Completed && step.compensation_action) {
            // The pair keeps the step's position in the input, since filtering leaves gaps: if
            // steps 0 and 2 qualify, the result holds 2, then 0.
            out.emplace_back(static_cast<std::uint64_t>(i), step);
        }
    }
    return out;
}

}  // namespace vantiro::core

namespace vantiro::base::json {

using core::SagaStepStatus;

namespace {

// The variant named by `name`, or the unknown-variant error listing the four.
JResult<SagaStepStatus::Kind> variant_of(std::string_view name) {
    for (std::size_t i = 0; i < core::kVariantNames.size(); ++i) {
        // The match is exact, so "completed" is rejected where "Completed" is accepted.
        if (core::kVariantNames[i] == name) return static_cast<SagaStepStatus::Kind>(i);
    }
    return unexpected(unknown_variant(name, std::span<const std::string_view>(core::kVariantNames)));
}

// A failure carries its message, so its bare name is the wrong shape.
JsonError failed_without_message() { return custom_error("invalid type: unit variant, expected newtype variant"); }

}  // namespace

// Takes either a bare name, such as "Pending", or an object with a single member, such as
// {"Failed":"disk full"} or {"Completed":null}.
JResult<SagaStepStatus> Codec<SagaStepStatus>::read(Reader& r) {
    int c = r.parse_whitespace();
    if (c < 0) return unexpected(r.peek_error(msg::eof_value));
    if (c == '"') {
        auto s = r.read_str("variant identifier");
        if (!s) return unexpected(std::move(s.error()));
        auto kind = variant_of(*s);
        if (!kind) return unexpected(r.fix_position(std::move(kind.error())));
        if (*kind == SagaStepStatus::Kind::Failed) return unexpected(r.fix_position(failed_without_message()));
        return SagaStepStatus{*kind, {}};
    }
    if (c != '{') return unexpected(r.peek_error(msg::expected_value));
    return read_variant_map<SagaStepStatus>(r, [&]() -> JResult<SagaStepStatus> {
        auto s = r.read_str("variant identifier");
        if (!s) return unexpected(std::move(s.error()));
        auto kind = variant_of(*s);
        if (!kind) return unexpected(r.fix_position(std::move(kind.error())));
        if (auto colon = r.parse_object_colon(); !colon) return unexpected(std::move(colon.error()));
        if (*kind == SagaStepStatus::Kind::Failed) {
            auto message = r.read_string("a string");
            if (!message) return unexpected(std::move(message.error()));
            return SagaStepStatus::failed(std::move(*message));
        }
        // A variant other than Failed carries no data, so its member must be null: the n is
        // checked and consumed here, the remaining "ull" by parse_ident.
        if (r.parse_whitespace() != 'n') return unexpected(r.peek_invalid_type("unit"));
        r.eat();
        if (auto id = r.parse_ident("ull"); !id) return unexpected(std::move(id.error()));
        return SagaStepStatus{*kind, {}};
    });
}

// Accepts the same two shapes as read, so a change to one belongs in the other. Errors get no
// position here, as there is no reader to take it from.
JResult<SagaStepStatus> Codec<SagaStepStatus>::from_value(const JsonValue& v) {
    if (v.kind() == JsonValue::Kind::String) {
        auto kind = variant_of(v.as_string());
        if (!kind) return unexpected(std::move(kind.error()));
        if (*kind == SagaStepStatus::Kind::Failed) return unexpected(failed_without_message());
        return SagaStepStatus{*kind, {}};
    }
    if (v.kind() == JsonValue::Kind::Object) {
        // Must come before the access to element 0, which an empty object does not have.
        if (v.as_object().size() != 1) return unexpected(invalid_value(Unexpected::map(), "map with a single key"));
        const auto& [name, item] = v.as_object()[0];
        auto kind = variant_of(name);
        if (!kind) return unexpected(std::move(kind.error()));
        if (*kind == SagaStepStatus::Kind::Failed) {
            auto message = Codec<std::string>::from_value(item);
            if (!message) return unexpected(std::move(message.error()));
            return SagaStepStatus::failed(std::move(*message));
        }
        if (!item.is_null()) return unexpected(invalid_type(item.unexpected(), "unit"));
        return SagaStepStatus{*kind, {}};
    }
    return unexpected(invalid_type(v.unexpected(), expecting()));
}

// Failed is written as an object holding its message, the others as a bare name; an error text set
// on one of those is not written.
void Codec<SagaStepStatus>::write(std::string& out, const SagaStepStatus& s) {
    if (s.kind == SagaStepStatus::Kind::Failed) {
        out += "{\"Failed\":";
        write_string(out, s.error);
        out += '}';
        return;
    }
    write_string(out, core::kVariantNames[static_cast<std::size_t>(s.kind)]);
}

}  // namespace vantiro::base::json
