#include "tarnwell/diagnostics/event_text.hpp"

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "base/text/number_text.hpp"
#include "base/text/utf8.hpp"
#include "core/value_debug.hpp"

namespace vantiro::tarnwell {

namespace {

constexpr std::size_t kMaxQuotedBytes = 30;

// The classification in force of a field: the policy's, the declared one,
// else Public for structural fields and the highest level for the rest.
DataClassification classification_in_force(const FieldDef& f) {
    if (f.effective_classification) return *f.effective_classification;
    if (f.classification) return *f.classification;
    if (f.is_primary_key || f.is_auto_managed || f.is_soft_delete) return DataClassification::Public;
    return DataClassification::HighlyConfidential;
}

const FieldDef* key_field(const ModelDefinition& model) {
    for (const auto& f : model.fields)
        if (f.is_primary_key) return &f;
    return model.find_field("id");
}

}  // namespace

std::string format_record_id_for_event(const ModelDefinition& model, const std::optional<core::Value>& id) {
    if (!id) return "<missing>";
    switch (id->kind()) {
        case core::ValueKind::Null: return "<null>";
        case core::ValueKind::Integer: return fmt::format("{}", id->as_int());
        case core::ValueKind::String: {
            const FieldDef* key = key_field(model);
            if (key && classification_in_force(*key) != DataClassification::Public)
                return "sha256:" + base::sha256_hex(id->as_string()).substr(0, 8);
            return std::string(id->as_string());
        }
        default: return core::value_debug(*id);
    }
}

std::string validation_value_text(const core::Value& value) {
    switch (value.kind()) {
        case core::ValueKind::Null: return "null";
        case core::ValueKind::Bool: return value.as_bool() ? "true" : "false";
        case core::ValueKind::Integer: return fmt::format("{}", value.as_int());
        case core::ValueKind::Float: return base::plain_float_text(value.as_float());
        case core::ValueKind::String: {
            const std::string_view text = value.as_string();
            if (text.size() <= kMaxQuotedBytes) return fmt::format("\"{}\"", text);
            std::size_t cut = 0;
            while (cut < text.size()) {
                const std::size_t next = base::utf8_next(text, cut).end;
                if (next > kMaxQuotedBytes) break;
                cut = next;
            }
            return fmt::format("\"{}...\"", text.substr(0, cut));
        }
        default: return core::value_debug(value);
    }
}

}  // namespace vantiro::tarnwell
