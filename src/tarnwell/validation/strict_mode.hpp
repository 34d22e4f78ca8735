#pragma once
// Strict-mode checks of a write against its model, before any SQL: keys
// that name no field, required fields an insert lacks, values that do not
// fit their field's type, and keys nobody may set (auto-managed fields; the
// key on update). Every violation is collected; one QueryBuild error
// carries them all. No value is ever quoted in a message.
#include <optional>
#include <string>
#include <string_view>

#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell {

// Nothing when `value` fits `type` (Null always fits), else
// "type mismatch for field '{key}': expected {type}, got {Kind}".
std::optional<std::string> check_field_value_type(const FieldType& type, const core::Value& value, std::string_view key);
// The same rule looking through every Provenance layer, for a value kind.
std::optional<std::string> strict_type_check(const FieldType& type, core::ValueKind kind, std::string_view field_name);

base::Result<base::Unit, TarnWellError> validate_insert(const ModelDefinition& model, const core::ValueMap& data);
base::Result<base::Unit, TarnWellError> validate_update(const ModelDefinition& model, const core::ValueMap& data);

}  // namespace vantiro::tarnwell
