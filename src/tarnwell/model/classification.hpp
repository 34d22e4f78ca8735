#pragma once
// Data classification ranks and the calling thread's clearance. A caller
// cleared for C may reference a column classified F when F <= C. The
// clearance is per thread and starts at Public, the most restrictive; no
// thread ever inherits another's.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantiro::tarnwell {

enum class DataClassification : std::uint8_t { Public, Internal, Sensitive, PII, GDPR, HighlyConfidential };

std::string_view data_classification_name(DataClassification c) noexcept;

// How a value the caller may not see is replaced.
enum class MaskingStrategy : std::uint8_t { None, Hash, Redact, LastFour, Encrypt };

std::string_view masking_strategy_name(MaskingStrategy s) noexcept;

// The installed clearance source's answer when the thread has one, else the
// thread's stored clearance.
DataClassification current_caller_clearance() noexcept;
// The thread's stored clearance (Public on a thread that never set one).
DataClassification stored_caller_clearance() noexcept;
// Stores a clearance with no restoration; it stays in force on this thread
// until set again or reset.
void set_caller_clearance(DataClassification clearance) noexcept;
// Stores Public.
void reset_caller_clearance() noexcept;

// Answers the current clearance while installed on a thread (an identity
// provider's session, say), in place of the stored clearance.
using ClearanceSource = std::function<DataClassification()>;
// Installs `source` on the calling thread (nullptr removes it); returns the
// one it replaces.
std::shared_ptr<const ClearanceSource> install_clearance_source(std::shared_ptr<const ClearanceSource> source) noexcept;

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

// A clearance raised (or lowered) for one unit of work: `enter` saves the
// thread's stored clearance and stores the guard's; `exit` (also run by the
// destructor) restores it on the entering thread. Exited on another thread
// it touches no clearance and warns once; exited twice it does nothing.
class CallerClearanceGuard {
public:
    explicit CallerClearanceGuard(DataClassification entered) noexcept : entered_(entered) {}
    ~CallerClearanceGuard() { exit(); }
    CallerClearanceGuard(const CallerClearanceGuard&) = delete;
    CallerClearanceGuard& operator=(const CallerClearanceGuard&) = delete;

    void enter();
    void exit();
    DataClassification entered_clearance() const noexcept { return entered_; }
    std::optional<DataClassification> restore_to() const;

private:
    const DataClassification entered_;
    mutable std::mutex mutex_;
    std::optional<DataClassification> restore_to_;
    std::thread::id owner_;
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
