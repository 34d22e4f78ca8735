/*
 * Takes model definitions into the engine's list, checks them against the deployment
 * classification policy, and reports policy entries that match no model. Registration runs its
 * refusals first and changes the registry afterwards, so the order of its steps matters. The
 * stored records are shared and const: a policy set later does not re-resolve them, though the
 * unmatched-entry reports read the policy in place at the time of the call. Those reports flow
 * from inert_policy_entries through an owning copy into the warning and its suggestion text.
 */
#include "tarnwell/model/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/diag/event.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "tarnwell/diagnostics/error_context.hpp"

namespace vantiro::tarnwell {

namespace {

constexpr const char* kTarget = "vantiro_tarnwell::connection";

// The level a policy entry must not go below without acknowledgment; none
// for the key and the automatic timestamps (any level is accepted there).
std::optional<DataClassification> effective_declared_level(const FieldDef& f) {
    // An explicit declaration is the baseline even on a key or timestamp; the exemption below
    // covers undeclared ones.
    if (f.classification) return f.classification;
    if (f.is_primary_key || f.is_auto_managed) return std::nullopt;
    return f.is_soft_delete ? DataClassification::Public : DataClassification::HighlyConfidential;
}

bool counts_as_classified(const ModelDefinition& m) { return !m.all_fields_public(); }

std::size_t char_count(std::string_view t) {
    std::size_t n = 0;
    // Steps by code point, so a two-byte "é" counts once.
    for (std::size_t at = 0; at < t.size(); at = base::utf8_next(t, at).end) ++n;
    return n;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The cast matters because std::tolower is undefined for negative char values, which bytes
    // above 127 can give.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

void resolve_effective_classifications(ModelDefinition& model, const ClassificationPolicy& policy) {
    for (auto& f : model.fields) {
        // Clears a level left from an earlier resolution, so a field without an entry falls back
        // to its declaration or default.
        f.effective_classification.reset();
        const auto* entry = policy.lookup(model.name, f.name);
        if (!entry) continue;
        const auto p = entry->level;
        if (f.classification) {
            // An unacknowledged lower level leaves the field unresolved, so its declaration stays
            // in force. register_model refuses such an entry before it gets here.
            if (p >= *f.classification || entry->acknowledge_lowering) f.effective_classification = p;
        } else if (f.is_primary_key || f.is_auto_managed) {
            f.effective_classification = p;
        } else {
            // Must stay in step with effective_declared_level. If the two baselines differed,
            // registration could accept an entry that is then dropped here without an error.
            const auto fallback = f.is_soft_delete ? DataClassification::Public : DataClassification::HighlyConfidential;
            if (p >= fallback || entry->acknowledge_lowering) f.effective_classification = p;
        }
    }
}

base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> ModelRegistry::register_model(
    ModelDefinition model, Dialect dialect, const std::string& pg_type_mode) {
    if (auto ok = model.validate(); !ok) return base::unexpected(std::move(ok).error());
    // Walks the whole policy and skips other models' entries; those naming no registered model
    // surface through inert_policy_entries.
    for (const auto& [key, entry] : policy_.entries()) {
        if (key.first != model.name) continue;
        const FieldDef* f = model.find_field(key.second);
        if (!f)
            return base::unexpected(TarnWellError::with_fields(TarnWellErrorKind::DeploymentClassificationUnknownField,
                                                               {model.name, identifier_fingerprint(key.second)}));
        const auto declared = effective_declared_level(*f);
        // Equal or higher levels pass. For example, an undeclared ordinary field has the baseline
        // HighlyConfidential, so a Public entry is refused unless it acknowledges the lowering,
        // while the same entry on an undeclared key passes because there is no baseline.
        if (declared && entry.level < *declared && !entry.acknowledge_lowering)
            return base::unexpected(TarnWellError::with_fields(
                TarnWellErrorKind::DeploymentClassificationLowered,
                {model.name, f->name, std::string(data_classification_name(*declared)),
                 std::string(data_classification_name(entry.level))}));
    }
    // Rules are added after the last failing return, which is what keeps the validation layer
    // unchanged on refusal.
    for (const auto& [field, rule] : model.field_rules) validation_.add_rule(model.name, field, rule);
    for (const auto& rule : model.cross_field_rules) validation_.add_cross_field_rule(model.name, rule);
    // Has to be read before resolving, since the effective level then takes precedence over the
    // declared one. A model whose one classified field is lowered to Public with acknowledgment
    // gives true here and false afterwards, which triggers the warning.
    const bool classified_before = counts_as_classified(model);
    resolve_effective_classifications(model, policy_);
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
    // The model's own mode wins and the engine's fills a gap, whereas the dialect above is always
    // overwritten.
    if (!model.pg_type_mode) model.pg_type_mode = pg_type_mode;
    // Moves the definition out, so nothing may read `model` past this point. Caller and registry
    // share the one record.
    auto stored = std::make_shared<const ModelDefinition>(std::move(model));
    models_.push_back(stored);
    return stored;
}

std::vector<std::pair<std::string, std::string>> ModelRegistry::unmatched_classification_policy_entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Copies the views into strings, so the result does not depend on the policy's lifetime.
    for (const auto& [model, field] : inert_policy_entries(policy_, model_names())) out.emplace_back(model, field);
    return out;
}

std::vector<std::string> ModelRegistry::model_names() const {
    std::vector<std::string> names;
    names.reserve(models_.size());
    for (const auto& m : models_) names.push_back(m->name);
    return names;
}

base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> ModelRegistry::get_model(
    std::string_view name) const {
    if (auto m = find(name)) return m;
    return base::unexpected(TarnWellError::make(TarnWellErrorKind::NotFound, fmt::format("model not registered: {}", name)));
}

std::vector<std::pair<std::string_view, std::string_view>> inert_policy_entries(const ClassificationPolicy& policy,
                                                                                const std::vector<std::string>& names) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    // Yields one pair per entry, so a model with two inert fields appears twice. The views dangle
    // once the policy is changed or destroyed.
    for (const auto& [key, entry] : policy.entries())
        if (std::find(names.begin(), names.end(), key.first) == names.end()) out.emplace_back(key.first, key.second);
    return out;
}

ModelRegistry ModelRegistry::copy_without_rules() const {
    ModelRegistry out(policy_);
    // Copies the pointers, not the records; a model registered later in one registry does not
    // appear in the other.
    out.models_ = models_;
    return out;
}

std::string ModelRegistry::unmatched_policy_models_text() const {
    // The set folds several entries of one model into a single name and gives the byte order.
    std::set<std::string> names;
    for (const auto& [model, field] : unmatched_classification_policy_entries()) names.insert(model);
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += identifier_fingerprint(n);
        const std::string* suggestion = nullptr;
        for (const auto& m : models_) {
            // Case is tried before distance because a case change can cost many edits: "ORDER" to
            // "Order" is four, beyond the limit below.
            if (equal_ignoring_ascii_case(m->name, n)) {
                suggestion = &m->name;
                break;
            }
        }
        if (!suggestion) {
            std::size_t best = 0;
            for (const auto& m : models_) {
                const std::size_t d = levenshtein_distance(n, m->name);
                // The second test rejects a distance that amounts to replacing the whole name:
                // "ab" and "xy" are two edits apart with two characters, so no suggestion. "Usr"
                // and "User" are one apart with a maximum of four, so that one stays.
                if (d > 2 || d >= std::max(char_count(n), char_count(m->name))) continue;
                // Ties go to the bytewise smaller name, making the result independent of
                // registration order: for "Nods", both "Node" and "Nodes" are one edit away and
                // "Node" wins. `best` means nothing until a suggestion is set, hence the first
                // test.
                if (!suggestion || d < best || (d == best && m->name < *suggestion)) {
                    suggestion = &m->name;
                    best = d;
                }
            }
        }
        if (suggestion) out += fmt::format(" (did you mean {}?)", base::debug_quoted(*suggestion));
    }
    return out;
}

std::size_t ModelRegistry::warn_inert_policy_entries() const {
    const auto unmatched = unmatched_classification_policy_entries();
    if (unmatched.empty()) return 0;
    VANTIRO_WARN(kTarget,
                 "tarnwell.classification.policy_entry_inert: the deployment classification policy has entries naming "
                 "models this connection has not registered, so they supply no classification while looking like they "
                 "do — the fields they name are resolving to their declaration or structural default, i.e. LESS "
                 "protection than the policy asks for. Model names are fingerprinted because an unmatched name never "
                 "matched a declared model. If registration is not finished this is expected; call "
                 "TarnWell::unmatched_classification_policy_entries() once it is",
                 diag::str("reconciled_at", "register_nodes"), diag::uint("unmatched_entries", unmatched.size()),
                 diag::str("unmatched_models", unmatched_policy_models_text()));
    // Counts entries, not models, so it can exceed the number of names in the warning.
    return unmatched.size();
}

std::shared_ptr<const ModelDefinition> ModelRegistry::find(std::string_view name) const {
    // With duplicate names the earliest registration is returned.
    for (const auto& m : models_)
        if (m->name == name) return m;
    return nullptr;
}

}  // namespace vantiro::tarnwell
