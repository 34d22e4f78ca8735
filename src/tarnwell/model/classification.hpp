#pragma once
// Data classification ranks and the calling thread's clearance. A caller
// cleared for C may reference a column classified F when F <= C. The
// clearance is per thread and starts at Public, the most restrictive.
#include <cstdint>
#include <string_view>

namespace vantiro::tarnwell {

enum class DataClassification : std::uint8_t { Public, Internal, Sensitive, PII, GDPR, HighlyConfidential };

std::string_view data_classification_name(DataClassification c) noexcept;

DataClassification current_caller_clearance() noexcept;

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
