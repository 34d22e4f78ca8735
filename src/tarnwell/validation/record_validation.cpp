/*
 * Runs a model's validation rules over a record and folds the failures into a single error.
 * Failures that touch classified fields are rewritten in between, while they are still separate
 * entries, so that the combined text is built from the redacted form.
 */
#include "tarnwell/validation/record_validation.hpp"

#include <fmt/format.h>

namespace vantiro::tarnwell {

namespace {

// The effective classification wins over the field's own. With neither set, the field counts as
// classified unless it is a primary key, auto-managed or a soft-delete field, so an ordinary
// unlabelled field is hidden.
bool is_classified(const FieldDef& f) {
    const auto level = f.effective_classification ? f.effective_classification : f.classification;
    if (level) return *level != DataClassification::Public;
    return !f.is_primary_key && !f.is_auto_managed && !f.is_soft_delete;
}

std::string_view placeholder_for(const core::Value* v) {
    // No value to look at, as for a comparison of two fields, gives the neutral placeholder
    // without a kind.
    if (!v) return "<classified>";
    switch (v->kind()) {
    case core::ValueKind::Integer: return "<classified integer>";
    case core::ValueKind::Float: return "<classified float>";
    case core::ValueKind::Bool: return "<classified boolean>";
    default: return "<classified string>";
    }
}

}  // namespace

void redact_classified_validation_errors(const ModelDefinition& model, const core::ValueMap& record,
                                         ValidationErrors& errors) {
    for (auto& e : errors.errors) {
        const core::Value* value = nullptr;
        bool classified = false;
        if (const FieldDef* f = model.find_field(e.field)) {
            classified = is_classified(*f);
            // The value is fetched only to learn its kind, and only if the failure carried one.
            value = e.value ? record.find(f->name) : nullptr;
        } else if (const auto vs = e.field.find(" vs "); vs != std::string::npos) {
            // A comparison shows both values: either side's classification hides it.
            const FieldDef* l = model.find_field(std::string_view(e.field).substr(0, vs));
            // The 4 is the length of " vs ": for "start vs end" the separator is found at 5 and
            // the right-hand name begins at 9.
            const FieldDef* r = model.find_field(std::string_view(e.field).substr(vs + 4));
            classified = (l && is_classified(*l)) || (r && is_classified(*r));
        }
        if (!classified) continue;
        // Counts failures, not distinct fields: a field that breaks two rules adds two.
        ++errors.classified_field_count;
        // An integer that breaks a rule named "range" reads "<classified integer> failed range
        // validation". The old message is replaced whole, since it may quote the value.
        e.message = fmt::format("{} failed {} validation", e.value && !value ? "<classified>" : placeholder_for(value),
                                e.rule.empty() ? std::string("field") : e.rule);
        e.field = "<classified>";
        e.value.reset();
    }
}

base::Result<base::Unit, TarnWellError> validate_record(const ModelRegistry& registry, std::string_view model_name,
                                                        const core::ValueMap& record) {
    const ValidationLayer& layer = registry.validation();
    if (!layer.has_rules(model_name)) return base::Unit{};
    auto r = layer.validate(model_name, record);
    if (r) return base::Unit{};
    // Redaction works on this list in place and has to come before to_string() below.
    ValidationErrors errors{std::move(r).error(), 0};
    if (auto model = registry.find(model_name)) redact_classified_validation_errors(*model, record, errors);
    // The number of failures rides beside the text, for diagnoses.
    return base::unexpected(TarnWellError::with_fields(TarnWellErrorKind::ValidationFailed,
                                                       {errors.to_string(), std::to_string(errors.errors.size())}));
}

}  // namespace vantiro::tarnwell
