/*
 * Keeps a clearance level for each thread and a table of per-field classification levels. Reads go
 * through current_caller_clearance, which prefers an installed source over the stored level. The
 * guard and the scope change only the stored level, so neither alters the answer while a source is
 * in place. The guard can be left from another thread and therefore records its owner under a
 * mutex; the scope is a plain save and restore on one thread.
 */
#include "tarnwell/model/classification.hpp"

#include "base/diag/event.hpp"

namespace vantiro::tarnwell {

namespace {
thread_local DataClassification t_clearance = DataClassification::Public;
thread_local std::shared_ptr<const ClearanceSource> t_source;
}  // namespace

std::string_view masking_strategy_name(MaskingStrategy s) noexcept {
    switch (s) {
    case MaskingStrategy::None: return "None";
    case MaskingStrategy::Hash: return "Hash";
    case MaskingStrategy::Redact: return "Redact";
    case MaskingStrategy::LastFour: return "LastFour";
    case MaskingStrategy::Encrypt: return "Encrypt";
    }
    // A value outside the enumeration is named as redaction.
    return "Redact";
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
    // A value outside the enumeration is named as the highest rank, not as a low one.
    return "HighlyConfidential";
}

// The function is noexcept, so a source that throws ends the process. An empty std::function
// counts as no source, and the stored level is used.
DataClassification current_caller_clearance() noexcept {
    if (t_source && *t_source) return (*t_source)();
    return t_clearance;
}

DataClassification stored_caller_clearance() noexcept { return t_clearance; }
void set_caller_clearance(DataClassification clearance) noexcept { t_clearance = clearance; }
void reset_caller_clearance() noexcept { t_clearance = DataClassification::Public; }

// The previous source goes back to the caller, who can install it again later to undo the change.
std::shared_ptr<const ClearanceSource> install_clearance_source(std::shared_ptr<const ClearanceSource> source) noexcept {
    return std::exchange(t_source, std::move(source));
}

void CallerClearanceGuard::enter() {
    std::lock_guard lock(mutex_);
    // Entered again while active: the first saved clearance stays the one
    // restored, so the thread cannot keep an elevated clearance afterwards.
    if (!restore_to_) restore_to_ = t_clearance;
    owner_ = std::this_thread::get_id();
    t_clearance = entered_;
}

void CallerClearanceGuard::exit() {
    std::optional<DataClassification> restore;
    std::thread::id owner;
    {
        // Taking the saved level and clearing it under one lock means that of two exits only one
        // gets it. The lock is released before the warning is issued.
        std::lock_guard lock(mutex_);
        restore = std::exchange(restore_to_, std::nullopt);
        owner = owner_;
    }
    // Nothing is saved if the guard was never entered or has already exited, so the destructor's
    // call is harmless after an explicit exit.
    if (!restore) return;
    if (owner == std::this_thread::get_id()) {
        t_clearance = *restore;
        return;
    }
    // The saved level has already been taken here, so a later exit on the entering thread restores
    // nothing.
    VANTIRO_WARN("tarnwell.classification.clearance_guard_cross_thread_drop",
                 "caller-clearance guard was collected on a different thread than the one that entered it; the entering "
                 "thread keeps the elevated clearance until it is reset. Use the guard as a `with` block on one thread, "
                 "or call reset_caller_clearance() at your work-unit boundary (issue #2478).",
                 diag::str("entered_clearance", data_classification_name(entered_)),
                 diag::str("restore_to", data_classification_name(*restore)));
}

std::optional<DataClassification> CallerClearanceGuard::restore_to() const {
    std::lock_guard lock(mutex_);
    return restore_to_;
}

CallerClearanceScope::CallerClearanceScope(DataClassification clearance) noexcept : restore_(t_clearance) {
    t_clearance = clearance;
}

CallerClearanceScope::~CallerClearanceScope() { t_clearance = restore_; }

ClassificationPolicy& ClassificationPolicy::set(std::string model, std::string field, ClassificationPolicyEntry entry) {
    // A second entry for the same pair replaces the first.
    entries_[{std::move(model), std::move(field)}] = entry;
    return *this;
}

// The pointer refers into the map and is nullptr when the pair has no entry. A later set for the
// same pair changes what it points to.
const ClassificationPolicyEntry* ClassificationPolicy::lookup(std::string_view model, std::string_view field) const {
    auto it = entries_.find({std::string(model), std::string(field)});
    return it == entries_.end() ? nullptr : &it->second;
}

// Keys come out in map order, by model and then field, and an unregistered model appears once for
// each of its fields.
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
