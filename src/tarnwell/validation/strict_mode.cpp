/*
 * Checks the data of an insert or update against the model's fields before a query is built from
 * it. Both validators collect a message for each problem instead of stopping at the first, and
 * outcome() joins them into one query-build error or reports success. Type checks compare only the
 * kind of a value with the kind of the field, so the content of a string meant as a timestamp or
 * UUID is not examined here.
 */
#include "tarnwell/validation/strict_mode.hpp"

#include <vector>

#include <fmt/format.h>

namespace vantiro::tarnwell {

namespace {

std::string_view kind_title(core::ValueKind k) {
    // Indexed by the enumerator's value, so the names must stay in the order of core::ValueKind.
    static constexpr std::string_view names[] = {"Null", "Bool", "Integer", "Float", "String", "Bytes", "Array", "Object"};
    return names[static_cast<std::size_t>(k)];
}

std::string unknown(std::string_view key, const ModelDefinition& m) {
    return fmt::format("unknown field '{}' on model '{}' (table '{}')", key, m.name, m.table_name);
}

// An empty list means success. Otherwise the messages are joined in the order they were found,
// with "; " between them and none at the end.
base::Result<base::Unit, TarnWellError> outcome(const std::vector<std::string>& messages) {
    if (messages.empty()) return base::Unit{};
    std::string text = "strict mode validation failed: ";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) text += "; ";
        text += messages[i];
    }
    return base::unexpected(TarnWellError::query_build(std::move(text)));
}

// Whether a value of kind `v` (not Null) fits a field of the unwrapped kind `k`.
bool kind_fits(FieldKind k, core::ValueKind v) {
    using K = core::ValueKind;
    // Widening goes one way: an integer fits a Float field, but a float does not fit an Integer
    // field. Json and Vector also accept a String beside their structured form.
    switch (k) {
    case FieldKind::Integer: return v == K::Integer;
    case FieldKind::Float: return v == K::Integer || v == K::Float;
    case FieldKind::Boolean: return v == K::Bool;
    case FieldKind::Json: return v == K::String || v == K::Object;
    case FieldKind::Vector: return v == K::String || v == K::Array;
    case FieldKind::Text:
    case FieldKind::Timestamp:
    case FieldKind::Uuid:
    case FieldKind::BitString: return v == K::String;
    case FieldKind::Provenance: return false;
    }
    return false;
}

// Names the field, the expected type and the kind received, but not the value itself, so no record
// data enters the message.
std::string mismatch(const FieldType& type, core::ValueKind v, std::string_view key) {
    return fmt::format("type mismatch for field '{}': expected {}, got {}", key, type.debug(), kind_title(v));
}

}  // namespace

std::optional<std::string> check_field_value_type(const FieldType& type, const core::Value& value, std::string_view key) {
    const core::ValueKind v = value.kind();
    // Null passes for every field type, so the validators below do not report it as a mismatch.
    if (v == core::ValueKind::Null) return std::nullopt;
    // One Provenance layer is looked through; a doubly wrapped type accepts nothing.
    if (kind_fits(type.strip_one().kind(), v)) return std::nullopt;
    return mismatch(type, v, key);
}

// The same check for a caller that has only the kind of a value. It takes the field's kind from
// base_kind() where check_field_value_type uses strip_one().
std::optional<std::string> strict_type_check(const FieldType& type, core::ValueKind kind, std::string_view field_name) {
    if (kind == core::ValueKind::Null || kind_fits(type.base_kind(), kind)) return std::nullopt;
    return mismatch(type, kind, field_name);
}

// Makes three passes, so the messages come grouped: unknown keys first, then missing required
// fields, then problems with the fields supplied.
base::Result<base::Unit, TarnWellError> validate_insert(const ModelDefinition& model, const core::ValueMap& data) {
    std::vector<std::string> messages;
    for (const auto& [key, value] : data)
        if (!model.find_field(key.view())) messages.push_back(unknown(key.view(), model));
    for (const auto& f : model.fields) {
        // Primary keys and auto-managed fields are not demanded even when marked required. A
        // primary key may still be supplied, while an auto-managed field is refused further down.
        if (f.is_primary_key || f.is_auto_managed || !f.is_required) continue;
        // The presence of the key is what counts, so a required field given as Null is not
        // reported as missing.
        if (!data.contains(f.name))
            messages.push_back(fmt::format("required field '{}' is missing on model '{}'", f.name, model.name));
    }
    for (const auto& [key, value] : data) {
        const FieldDef* f = model.find_field(key.view());
        // The first pass has already reported this key.
        if (!f) continue;
        if (auto m = check_field_value_type(f->field_type, value, key.view())) messages.push_back(std::move(*m));
        if (f->is_auto_managed)
            messages.push_back(fmt::format("field '{}' is auto-managed and cannot be set manually on model '{}'",
                                           key.view(), model.name));
    }
    return outcome(messages);
}

// Goes through the supplied keys only, so a required field left out of an update is no error.
base::Result<base::Unit, TarnWellError> validate_update(const ModelDefinition& model, const core::ValueMap& data) {
    std::vector<std::string> messages;
    for (const auto& [key, value] : data) {
        const FieldDef* f = model.find_field(key.view());
        if (!f) {
            messages.push_back(unknown(key.view(), model));
            continue;
        }
        // These checks do not exclude one another: a string given for an integer primary key
        // yields two messages, one for the key and one for the type.
        if (f->is_primary_key)
            messages.push_back(fmt::format("cannot modify primary key field '{}' on model '{}'", key.view(), model.name));
        if (f->is_auto_managed)
            messages.push_back(fmt::format("cannot modify auto-managed field '{}' on model '{}'", key.view(), model.name));
        if (auto m = check_field_value_type(f->field_type, value, key.view())) messages.push_back(std::move(*m));
    }
    return outcome(messages);
}

}  // namespace vantiro::tarnwell
