#pragma once
// The models an engine has accepted, under the deployment classification
// policy: registration validates a definition, refuses a policy entry that
// names no field or lowers a field's protection without acknowledgment,
// copies the model's rules into the validation layer, resolves each field's
// policy classification and stores the model with the engine's dialect and
// PostgreSQL type mode. Needs exclusive use while registering.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell {

// Each field's classification under the policy: the entry's level, unless
// it lies below the field's baseline (declared level, else Public for the
// soft-delete marker and HighlyConfidential for ordinary fields) without an
// acknowledgment; none without an entry. Refuses nothing.
void resolve_effective_classifications(ModelDefinition& model, const ClassificationPolicy& policy);

class ModelRegistry {
public:
    ModelRegistry() = default;
    explicit ModelRegistry(ClassificationPolicy policy) : policy_(std::move(policy)) {}

    // On failure nothing is stored and the layer is unchanged.
    base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> register_model(ModelDefinition model,
                                                                                       Dialect dialect,
                                                                                       const std::string& pg_type_mode);
    // Policy entries whose model matches no registered model's name.
    std::vector<std::pair<std::string, std::string>> unmatched_classification_policy_entries() const;
    // The distinct unmatched model names (byte order), each as its
    // fingerprint with " (did you mean \"Name\"?)" when a registered name
    // differs only in letter case or by at most two edits; joined by ", ".
    std::string unmatched_policy_models_text() const;
    // Warns once about unmatched policy entries (the first step of node
    // registration); returns how many entries matched no model.
    std::size_t warn_inert_policy_entries() const;

    // The same model records and a copy of the policy, with an empty
    // validation layer (what an engine copy starts with).
    ModelRegistry copy_without_rules() const;

    const std::vector<std::shared_ptr<const ModelDefinition>>& models() const noexcept { return models_; }
    // The first registered model of exactly this name (bytewise), or null.
    std::shared_ptr<const ModelDefinition> find(std::string_view name) const;
    // The same, or NotFound "model not registered: {name}".
    base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> get_model(std::string_view name) const;
    // The registered models' names, in registration order.
    std::vector<std::string> model_names() const;
    const ValidationLayer& validation() const noexcept { return validation_; }
    ValidationLayer& validation() noexcept { return validation_; }
    const ClassificationPolicy& policy() const noexcept { return policy_; }
    void set_policy(ClassificationPolicy policy) { policy_ = std::move(policy); }

private:
    ClassificationPolicy policy_;
    std::vector<std::shared_ptr<const ModelDefinition>> models_;
    ValidationLayer validation_;
};

// The policy entries, in key order, whose model is none of `names` (exact
// comparison; the field is not looked at). They view the policy's keys.
std::vector<std::pair<std::string_view, std::string_view>> inert_policy_entries(const ClassificationPolicy& policy,
                                                                                const std::vector<std::string>& names);

}  // namespace vantiro::tarnwell
