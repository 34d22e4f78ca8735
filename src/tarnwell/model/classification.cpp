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

ClassificationPolicy& ClassificationPolicy::set(std::string model, std::string field, ClassificationPolicyEntry entry) {
    entries_[{std::move(model), std::move(field)}] = entry;
    return *this;
}

const ClassificationPolicyEntry* ClassificationPolicy::lookup(std::string_view model, std::string_view field) const {
    auto it = entries_.find({std::string(model), std::string(field)});
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> ClassificationPolicy::unmatched(
    const std::vector<std::string>& registered) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, entry] : entries_) {
        bool found = false;
        for (const auto& r : registered) found = found || r == key.first;
        if (!found) out.push_back(key);
    }
    return out;
}

}  // namespace vantiro::tarnwell
