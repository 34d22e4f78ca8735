#pragma once
// Validation of a record before a write, as the express API runs it: the
// engine's rules for the model, every failure reported in one
// ValidationFailed error, and failures about classified fields stripped of
// the field's name and value (a cross-field failure counts as classified
// when either of its fields is).
#include <string_view>

#include "tarnwell/model/registry.hpp"

namespace vantiro::tarnwell {

// Rewrites the failures about classified fields of `model` in place, with
// placeholders chosen by the kind of the record's value.
void redact_classified_validation_errors(const ModelDefinition& model, const core::ValueMap& record,
                                         ValidationErrors& errors);

// Succeeds at once when the model has no rules; otherwise ValidationFailed
// with the (redacted, when the model is registered) failures.
base::Result<base::Unit, TarnWellError> validate_record(const ModelRegistry& registry, std::string_view model_name,
                                                        const core::ValueMap& record);

}  // namespace vantiro::tarnwell
