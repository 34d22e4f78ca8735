#include "tarnwell/model/registry.hpp"

#include "base/diag/event.hpp"

namespace vantiro::tarnwell {

namespace {

constexpr const char* kTarget = "vantiro_tarnwell::connection";

// The level a policy entry must not go below without acknowledgment; none
// for the key and the automatic timestamps (any level is accepted there).
std::optional<DataClassification> effective_declared_level(const FieldDef& f) {
    if (f.classification) return f.classification;
    if (f.is_primary_key || f.is_auto_managed) return std::nullopt;
    return f.is_soft_delete ? DataClassification::Public : DataClassification::HighlyConfidential;
}

bool counts_as_classified(const ModelDefinition& m) {
    for (const auto& f : m.fields) {
        DataClassification level;
        if (f.effective_classification) level = *f.effective_classification;
        else if (f.classification) level = *f.classification;
        else if (f.is_primary_key || f.is_auto_managed || f.is_soft_delete) level = DataClassification::Public;
        else return true;
        if (level != DataClassification::Public) return true;
    }
    return false;
}

}  // namespace

base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> ModelRegistry::register_model(
    ModelDefinition model, Dialect dialect, const std::string& pg_type_mode) {
    if (auto ok = model.validate(); !ok) return base::unexpected(std::move(ok).error());
    for (const auto& [key, entry] : policy_.entries()) {
        if (key.first != model.name) continue;
        const FieldDef* f = model.find_field(key.second);
        if (!f)
            return base::unexpected(TarnWellError::with_fields(TarnWellErrorKind::DeploymentClassificationUnknownField,
                                                               {model.name, identifier_fingerprint(key.second)}));
        const auto declared = effective_declared_level(*f);
        if (declared && entry.level < *declared && !entry.acknowledge_lowering)
            return base::unexpected(TarnWellError::with_fields(
                TarnWellErrorKind::DeploymentClassificationLowered,
                {model.name, f->name, std::string(data_classification_name(*declared)),
                 std::string(data_classification_name(entry.level))}));
    }
    for (const auto& [field, rule] : model.field_rules) validation_.add_rule(model.name, field, rule);
    for (const auto& rule : model.cross_field_rules) validation_.add_cross_field_rule(model.name, rule);
    const bool classified_before = counts_as_classified(model);
    for (auto& f : model.fields) {
        f.effective_classification.reset();
        const auto* entry = policy_.lookup(model.name, f.name);
        if (!entry) continue;
        const auto p = entry->level;
        if (f.classification) {
            if (p >= *f.classification || entry->acknowledge_lowering) f.effective_classification = p;
        } else if (f.is_primary_key || f.is_auto_managed) {
            f.effective_classification = p;
        } else {
            const auto fallback = f.is_soft_delete ? DataClassification::Public : DataClassification::HighlyConfidential;
            if (p >= fallback || entry->acknowledge_lowering) f.effective_classification = p;
        }
    }
    if (classified_before && !counts_as_classified(model)) {
        VANTIRO_WARN(kTarget,
                     "tarnwell.classification.enforcement_disengaged: the deployment classification policy resolved "
                     "every field of this model to Public, so classification enforcement is now OFF for it — reads "
                     "apply no redaction and the column guard permits every reference. This is the net effect of the "
                     "acknowledged lowerings in the policy; if it was not intended, remove the acknowledgment from the "
                     "fields that are genuinely sensitive",
                     diag::str("model", model.name));
    }
    model.dialect = dialect;
    if (!model.pg_type_mode) model.pg_type_mode = pg_type_mode;
    auto stored = std::make_shared<const ModelDefinition>(std::move(model));
    models_.push_back(stored);
    return stored;
}

std::vector<std::pair<std::string, std::string>> ModelRegistry::unmatched_classification_policy_entries() const {
    std::vector<std::string> names;
    for (const auto& m : models_) names.push_back(m->name);
    return policy_.unmatched(names);
}

ModelRegistry ModelRegistry::copy_without_rules() const {
    ModelRegistry out(policy_);
    out.models_ = models_;
    return out;
}

std::shared_ptr<const ModelDefinition> ModelRegistry::find(std::string_view name) const {
    for (const auto& m : models_)
        if (m->name == name) return m;
    return nullptr;
}

}  // namespace vantiro::tarnwell
