#pragma once
// The texts with which record ids and validated values appear in events,
// messages and cache keys, chosen so that a classified text key never
// appears in clear and a long value never floods a message. Pure; never fail.
#include <optional>
#include <string>

#include "core/value.hpp"
#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell {

// The record id of an event: "<missing>" without an id, "<null>" for Null,
// an Integer's decimal digits (never hashed), a String of a key field whose
// classification in force is not Public as "sha256:" and the first eight hex
// digits of its digest, any other String as it is, any other value in its
// debug form. The key field is the first primary-key field, else the field
// "id"; without such a field the id counts as unclassified.
std::string format_record_id_for_event(const ModelDefinition& model, const std::optional<core::Value>& id);

// A value quoted by a validation message: null, true/false, decimal digits,
// the shortest float text ("2" for 2.0), a String of at most 30 bytes in
// double quotes, a longer one as its first 30 bytes (whole characters only)
// and "..." in double quotes, any other value in its debug form.
std::string validation_value_text(const core::Value& value);

}  // namespace vantiro::tarnwell
