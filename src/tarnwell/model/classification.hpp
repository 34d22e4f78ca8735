#pragma once
// Data classification ranks and the calling thread's clearance. A caller
// cleared for C may reference a column classified F when F <= C. The
// clearance is per thread and starts at Public, the most restrictive.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantiro::tarnwell {

enum class DataClassification : std::uint8_t { Public, Internal, Sensitive, PII, GDPR, HighlyConfidential };

std::string_view data_classification_name(DataClassification c) noexcept;

DataClassification current_caller_clearance() noexcept;

// One entry of a deployment classification policy.
struct ClassificationPolicyEntry {
    DataClassification level = DataClassification::HighlyConfidential;
    // Allows the entry to lower a field below its declared (or default) level.
    bool acknowledge_lowering = false;
};

// The classifications a deployment assigns to (model, field) pairs; keys
// compare as exact bytes.
class ClassificationPolicy {
public:
    ClassificationPolicy& set(std::string model, std::string field, ClassificationPolicyEntry entry);
    const ClassificationPolicyEntry* lookup(std::string_view model, std::string_view field) const;
    const std::map<std::pair<std::string, std::string>, ClassificationPolicyEntry>& entries() const noexcept {
        return entries_;
    }
    // The (model, field) keys whose model is none of `registered`.
    std::vector<std::pair<std::string, std::string>> unmatched(const std::vector<std::string>& registered) const;

private:
    std::map<std::pair<std::string, std::string>, ClassificationPolicyEntry> entries_;
};

// Sets the thread's clearance for its lifetime and restores the previous one.
class CallerClearanceScope {
public:
    explicit CallerClearanceScope(DataClassification clearance) noexcept;
    ~CallerClearanceScope();
    CallerClearanceScope(const CallerClearanceScope&) = delete;
    CallerClearanceScope& operator=(const CallerClearanceScope&) = delete;

private:
    DataClassification restore_;
};

}  // namespace vantiro::tarnwell
