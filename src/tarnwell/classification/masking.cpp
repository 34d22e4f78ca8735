#include "tarnwell/classification/masking.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/crypto/mac.hpp"
#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"

namespace vantiro::tarnwell {

namespace {

// The shape of the LastFour mask of `text`: how many "*" lead it and where
// the kept tail (its last four characters) starts; `stars` is 0 when the
// text has four characters or fewer and is kept whole.
struct LastFourShape {
    std::size_t stars = 0;
    std::size_t tail = 0;
};

LastFourShape last_four_shape(std::string_view text) noexcept {
    // From the end: the start of the fourth character from the end, then
    // the characters before it, each of which becomes one "*".
    std::size_t at = text.size(), seen = 0;
    while (at > 0 && seen < 4) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
    }
    if (seen < 4) return {};
    // Every byte before the tail that is not a continuation byte (10xxxxxx)
    // starts a character; eight bytes at a time, then one by one. The
    // continuation bytes of a word leave one high bit each, summed into the
    // top byte by one multiplication (the build targets no popcount
    // instruction, and std::popcount would be a library call).
    std::size_t stars = 0, i = 0;
    for (; i + 8 <= at; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t continuations = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;
        stars += 8 - static_cast<std::size_t>((continuations * 0x0101010101010101ull) >> 56);
    }
    for (; i < at; ++i) stars += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return {stars, at};
}

// Writes the mask of `shape` at `out` (room for shape.stars plus the tail).
void write_last_four(std::string_view text, LastFourShape shape, char* out) noexcept {
    std::memset(out, '*', shape.stars);
    std::memcpy(out + shape.stars, text.data() + shape.tail, text.size() - shape.tail);
}

std::string last_four(std::string_view text) {
    const LastFourShape shape = last_four_shape(text);
    if (shape.stars == 0) return std::string(text);
    std::string out(shape.stars + text.size() - shape.tail, '\0');
    write_last_four(text, shape, out.data());
    return out;
}

// The masked texts as values, built without an intermediate std::string:
// the value's own copy is the one allocation.
core::Value last_four_value(std::string_view text) {
    const LastFourShape shape = last_four_shape(text);
    if (shape.stars == 0) return core::Value(text);
    const std::size_t n = shape.stars + text.size() - shape.tail;
    char small[256];
    if (n <= sizeof small) {
        write_last_four(text, shape, small);
        return core::Value(std::string_view(small, n));
    }
    return core::Value(last_four(text));
}

core::Value sha256_hex_value(std::string_view text) {
    const auto digest = base::sha256(base::as_bytes(text));
    char hex[2 * digest.size()];
    base::write_hex_lower(hex, digest);
    return core::Value(std::string_view(hex, sizeof hex));
}

// Redact's and Encrypt's masks are shared texts: a masked row costs no
// allocation for them.
const core::Value& fixed_mask(MaskingStrategy strategy) {
    static const core::Value redacted("[REDACTED]"), encrypted("[ENCRYPTED]");
    return strategy == MaskingStrategy::Encrypt ? encrypted : redacted;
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
    if (strategy == MaskingStrategy::None) return value;
    if (value.is_string()) return apply_text_masking(value.as_string(), strategy);
    if (strategy == MaskingStrategy::Hash) return sha256_hex_value(value.to_text());
    if (strategy == MaskingStrategy::LastFour) return last_four_value(value.to_text());
    return fixed_mask(strategy);
}

core::Value apply_text_masking(std::string_view text, MaskingStrategy strategy) {
    switch (strategy) {
    case MaskingStrategy::None: return core::Value(text);
    case MaskingStrategy::Hash: return sha256_hex_value(text);
    case MaskingStrategy::LastFour: return last_four_value(text);
    default: return fixed_mask(strategy);
    }
}

RecordMasking::RecordMasking(std::string_view model_name, std::span<const FieldDef> fields, unsigned threshold)
    : model_name_(model_name) {
    for (const auto& f : fields) {
        // A name given twice: the first field of that name decides.
        const bool seen = std::any_of(steps_.begin(), steps_.end(), [&](const Step& s) { return s.name == f.name; });
        if (seen) continue;
        const bool warn = f.falls_to_default_classification();
        const bool mask = static_cast<unsigned>(f.classification_in_force()) >= threshold;
        if (!warn && !mask) continue;
        std::optional<MaskingStrategy> strategy;
        if (mask) strategy = f.masking && *f.masking != MaskingStrategy::None ? *f.masking : MaskingStrategy::Redact;
        if (strategy == MaskingStrategy::Redact && redacted_.is_null()) redacted_ = core::Value(mask_text(*strategy, {}));
        if (strategy == MaskingStrategy::Encrypt && encrypted_.is_null()) encrypted_ = core::Value(mask_text(*strategy, {}));
        steps_.push_back({f.name, strategy, warn});
    }
    // In the records' key order, so that one walk pairs keys and steps.
    std::sort(steps_.begin(), steps_.end(), [](const Step& a, const Step& b) {
        return core::detail::compare_bytes(a.name.data(), a.name.size(), b.name.data(), b.name.size()) < 0;
    });
}

void RecordMasking::apply(core::ValueMap& record) {
    if (steps_.empty()) return;
    auto step = steps_.begin();
    for (auto entry : record) {
        const std::string_view key = entry.first.view();
        auto order = core::detail::compare_bytes(step->name.data(), step->name.size(), key.data(), key.size());
        while (order < 0) {
            if (++step == steps_.end()) return;
            order = core::detail::compare_bytes(step->name.data(), step->name.size(), key.data(), key.size());
        }
        if (order > 0) continue;
        if (step->warn) {
            warn_default_once(model_name_, step->name);
            step->warn = false;
        }
        if (step->strategy) {
            const core::Value* fixed = fixed_mask(*step->strategy);
            entry.second = fixed ? *fixed : apply_masking(entry.second, *step->strategy);
        }
        if (++step == steps_.end()) return;
    }
}

std::optional<MaskingStrategy> RecordMasking::strategy_for(std::string_view key) {
    for (auto& step : steps_) {
        if (step.name != key) continue;
        if (step.warn) {
            warn_default_once(model_name_, step.name);
            step.warn = false;
        }
        return step.strategy;
    }
    return std::nullopt;
}

const core::Value* RecordMasking::fixed_mask(MaskingStrategy strategy) const noexcept {
    switch (strategy) {
    case MaskingStrategy::Redact: return redacted_.is_null() ? nullptr : &redacted_;
    case MaskingStrategy::Encrypt: return encrypted_.is_null() ? nullptr : &encrypted_;
    default: return nullptr;
    }
}

core::ValueMap classify_record(std::string_view model_name, std::span<const FieldDef> fields, core::ValueMap record,
                               unsigned threshold) {
    RecordMasking(model_name, fields, threshold).apply(record);
    return record;
}

core::ValueMap apply_read_classification(std::string_view model_name, std::span<const FieldDef> fields,
                                         core::ValueMap record) {
    apply_read_classification(model_name, fields, std::span<core::ValueMap>(&record, 1));
    return record;
}

void apply_read_classification(std::string_view model_name, std::span<const FieldDef> fields,
                               std::span<core::ValueMap> records) {
    const DataClassification c = current_caller_clearance();
    if (c == DataClassification::HighlyConfidential || records.empty()) return;
    RecordMasking masking(model_name, fields, static_cast<unsigned>(c) + 1);
    for (auto& record : records) masking.apply(record);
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
