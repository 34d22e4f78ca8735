#pragma once
// Read masking of classified values: one text or value under a masking
// strategy, and whole records for the calling thread's clearance, with a
// model's fields or with a plain map of classifications. Nothing here
// fails: unknown keys pass through, an unclassified field counts as
// HighlyConfidential, and every masked value is a String.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell {

// None: unchanged; Hash: SHA-256 hex; Redact: "[REDACTED]"; LastFour: all
// but the last four characters as "*"; Encrypt: "[ENCRYPTED]".
std::string mask_text(MaskingStrategy strategy, std::string_view text);
// Hash under a key is HMAC-SHA-256 hex; everything else as mask_text.
std::string mask_text_keyed(MaskingStrategy strategy, std::string_view text,
                            std::optional<std::span<const std::uint8_t>> key);
// None keeps the value; otherwise the mask of its text as a String.
core::Value apply_masking(const core::Value& value, MaskingStrategy strategy);
// The same for a value that is the String `text`, without building it first.
core::Value apply_text_masking(std::string_view text, MaskingStrategy strategy);

// The masking of many records of one model for one threshold, with the
// fields to mask resolved once (a list's rows share it): masks every entry
// whose field's classification in force has a level of at least `threshold`,
// as classify_record does, and warns as it does. Holds views of the model's
// name and fields, which must outlive it; one thread uses it at a time.
//
// The masks that do not depend on the value (Redact, Encrypt) are texts of
// this masking's own, which every masked entry shares: the reference count
// they touch is one of this list, not one that every thread masking at the
// same time would contend for.
class RecordMasking {
public:
    RecordMasking(std::string_view model_name, std::span<const FieldDef> fields, unsigned threshold);
    void apply(core::ValueMap& record);
    // The strategy `apply` masks the entry of `key` with (none: kept), for a
    // decoder that masks each column as it reads it; warns as `apply` does
    // on the first record holding the key, so call it only for a key that
    // records hold.
    std::optional<MaskingStrategy> strategy_for(std::string_view key);
    // The value `strategy` masks every value to, whatever it holds (Redact,
    // Encrypt), held by this masking; nullptr for the masks of the value.
    const core::Value* fixed_mask(MaskingStrategy strategy) const noexcept;

private:
    struct Step {
        std::string_view name;
        std::optional<MaskingStrategy> strategy;  // none: not masked, only warned about
        bool warn;                                // falls to the default and not yet warned about here
    };
    std::string_view model_name_;
    std::vector<Step> steps_;  // in key order
    core::Value redacted_, encrypted_;  // Null until a step masks with them
};

// Masks every entry whose field's classification in force has a level of at
// least `threshold` (0 to 6), with the field's strategy (Redact when it has
// none or None). A field that falls to the HighlyConfidential default warns
// once per process and (model, field).
core::ValueMap classify_record(std::string_view model_name, std::span<const FieldDef> fields, core::ValueMap record,
                               unsigned threshold);
// Masks what the calling thread's clearance may not see.
core::ValueMap apply_read_classification(std::string_view model_name, std::span<const FieldDef> fields,
                                         core::ValueMap record);
// The same for many records in place (a list's rows), resolving the fields once.
void apply_read_classification(std::string_view model_name, std::span<const FieldDef> fields,
                               std::span<core::ValueMap> records);

// Field name -> (classification, strategy), for records without a model.
using FieldClassifications = std::map<std::string, std::pair<DataClassification, MaskingStrategy>, std::less<>>;
// A listed key above the caller's clearance is masked with its own strategy
// (so None keeps it); other keys pass.
core::ValueMap apply_classification_to_record(core::ValueMap record, const FieldClassifications& classifications);

}  // namespace vantiro::tarnwell
