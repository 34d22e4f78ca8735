#pragma once
// Runtime extensions: at most one shared value per type, installed while the
// runtime has a single owner and read-only afterwards. Nodes receive them
// through their ExecutionContext.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "core/value.hpp"

namespace vantiro::core {

class Extensions {
public:
    template <class T>
    void set(T value) {
        map_[std::type_index(typeid(T))] = std::make_shared<const T>(std::move(value));
    }
    // The stored value, or null.
    template <class T>
    const T* get() const {
        auto it = map_.find(std::type_index(typeid(T)));
        return it == map_.end() ? nullptr : static_cast<const T*>(it->second.get());
    }
    bool empty() const noexcept { return map_.empty(); }
    std::size_t size() const noexcept { return map_.size(); }

private:
    std::unordered_map<std::type_index, std::shared_ptr<const void>> map_;
};

// The tenant of a runtime.
struct TenantId {
    std::string value;
};

// The agent identity written into history records.
struct AgentId {
    std::string value;
};

// Output keys whose values never reach recorded copies (node history, dead
// letters): two independent sets, each with its own tally.
struct OutputRedactionPolicy {
    std::set<std::string, std::less<>> first;
    std::set<std::string, std::less<>> second;

    bool empty() const noexcept { return first.empty() && second.empty(); }
    // Replaces the values of listed keys by "[REDACTED]" and returns how many
    // keys each set matched (saturating).
    std::pair<std::uint64_t, std::uint64_t> apply(ValueMap& map) const;
};

// The redaction itself, for callers holding the two sets.
std::pair<std::uint64_t, std::uint64_t> redact_recorded_map(const std::set<std::string, std::less<>>& first,
                                                            const std::set<std::string, std::less<>>& second,
                                                            ValueMap& map);

}  // namespace vantiro::core
