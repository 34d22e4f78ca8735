#include "tarnwell/classification/masking.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/crypto/mac.hpp"
#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"

namespace vantiro::tarnwell {

namespace {

// The characters of `text` kept whole: all but the last four become "*".
std::string last_four(std::string_view text) {
    std::size_t chars = 0;
    for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars <= 4) return std::string(text);
    // Start of the fourth character from the end.
    std::size_t at = text.size(), seen = 0;
    while (at > 0 && seen < 4) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
    }
    std::string out(chars - 4, '*');
    out.append(text.substr(at));
    return out;
}

// (model, field) pairs, looked up without building a key.
struct PairLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        const std::string_view a1 = a.first, b1 = b.first;
        if (a1 != b1) return a1 < b1;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};

// Warns the first time a (model, field) is read under the default.
void warn_default_once(std::string_view model, std::string_view field) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>, PairLess> warned;
    {
        std::lock_guard lock(mutex);
        const std::pair<std::string_view, std::string_view> key{model, field};
        if (warned.find(key) != warned.end()) return;
        warned.emplace(std::string(model), std::string(field));
    }
    VANTIRO_EVENT_FMT(diag::Level::Warn, "tarnwell.classification.fail_closed_default",
                      "model {} field {} has no explicit classification(); defaulting to HighlyConfidential. Add "
                      "`.classification(DataClassification::Public)` to silence this warning if the field truly has "
                      "no PII.",
                      (model, field), diag::str("model", model), diag::str("field", field),
                      diag::str("default", "HighlyConfidential"));
}

const FieldDef* field_named(std::span<const FieldDef> fields, std::string_view name) {
    for (const auto& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace

std::string mask_text(MaskingStrategy strategy, std::string_view text) {
    switch (strategy) {
    case MaskingStrategy::None: return std::string(text);
    case MaskingStrategy::Hash: return base::sha256_hex(text);
    case MaskingStrategy::Redact: return "[REDACTED]";
    case MaskingStrategy::LastFour: return last_four(text);
    case MaskingStrategy::Encrypt: return "[ENCRYPTED]";
    }
    return "[REDACTED]";
}

std::string mask_text_keyed(MaskingStrategy strategy, std::string_view text,
                            std::optional<std::span<const std::uint8_t>> key) {
    if (strategy != MaskingStrategy::Hash || !key) return mask_text(strategy, text);
    base::crypto::MacBuffer tag{};
    const std::size_t n = base::crypto::hmac(base::crypto::Digest::Sha256, *key, text, tag);
    return base::hex_lower(std::span<const std::uint8_t>(tag.data(), n));
}

core::Value apply_masking(const core::Value& value, MaskingStrategy strategy) {
    // The fixed masks are shared texts: a masked row costs no allocation for them.
    static const core::Value redacted("[REDACTED]"), encrypted("[ENCRYPTED]");
    if (strategy == MaskingStrategy::None) return value;
    if (strategy == MaskingStrategy::Redact) return redacted;
    if (strategy == MaskingStrategy::Encrypt) return encrypted;
    if (value.is_string()) return core::Value(mask_text(strategy, value.as_string()));
    return core::Value(mask_text(strategy, value.to_text()));
}

core::ValueMap classify_record(std::string_view model_name, std::span<const FieldDef> fields, core::ValueMap record,
                               unsigned threshold) {
    if (fields.empty()) return record;
    for (auto entry : record) {
        const FieldDef* f = field_named(fields, entry.first.view());
        if (!f) continue;
        if (f->falls_to_default_classification()) warn_default_once(model_name, f->name);
        if (static_cast<unsigned>(f->classification_in_force()) < threshold) continue;
        const MaskingStrategy s =
            f->masking && *f->masking != MaskingStrategy::None ? *f->masking : MaskingStrategy::Redact;
        entry.second = apply_masking(entry.second, s);
    }
    return record;
}

core::ValueMap apply_read_classification(std::string_view model_name, std::span<const FieldDef> fields,
                                         core::ValueMap record) {
    const DataClassification c = current_caller_clearance();
    if (c == DataClassification::HighlyConfidential) return record;
    return classify_record(model_name, fields, std::move(record), static_cast<unsigned>(c) + 1);
}

core::ValueMap apply_classification_to_record(core::ValueMap record, const FieldClassifications& classifications) {
    const DataClassification clearance = current_caller_clearance();
    for (auto entry : record) {
        const auto it = classifications.find(entry.first.view());
        if (it == classifications.end() || clearance >= it->second.first) continue;
        entry.second = apply_masking(entry.second, it->second.second);
    }
    return record;
}

}  // namespace vantiro::tarnwell
