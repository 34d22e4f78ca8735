#include "tarnwell/model/classification.hpp"

namespace vantiro::tarnwell {

namespace {
thread_local DataClassification t_clearance = DataClassification::Public;
}

std::string_view data_classification_name(DataClassification c) noexcept {
    switch (c) {
    case DataClassification::Public: return "Public";
    case DataClassification::Internal: return "Internal";
    case DataClassification::Sensitive: return "Sensitive";
    case DataClassification::PII: return "PII";
    case DataClassification::GDPR: return "GDPR";
    case DataClassification::HighlyConfidential: return "HighlyConfidential";
    }
    return "HighlyConfidential";
}

DataClassification current_caller_clearance() noexcept { return t_clearance; }

CallerClearanceScope::CallerClearanceScope(DataClassification clearance) noexcept : restore_(t_clearance) {
    t_clearance = clearance;
}

CallerClearanceScope::~CallerClearanceScope() { t_clearance = restore_; }

}  // namespace vantiro::tarnwell
