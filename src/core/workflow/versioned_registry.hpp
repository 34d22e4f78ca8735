#pragma once
// VersionedWorkflowRegistry: workflow definitions kept under a name and a
// free-text version, each with a content hash: 64-bit FNV-1a over the
// definition's canonical text, as 16 lower-case hex digits.
//
// A 64-bit hash can collide. The registry therefore keeps, per hash, the
// canonical text of each distinct definition that produced it, and confirms
// every hit against that text: a definition whose hash collides with another
// one's never takes over the other's entry, and a hash that more than one
// distinct definition produced identifies none of them.
//
// Not synchronised: callers serialise access (one writer or many readers).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/result.hpp"
#include "core/workflow/definition.hpp"

namespace vantiro::core {

struct VersionKey {
    std::string name;
    std::string version;
    friend bool operator==(const VersionKey&, const VersionKey&) = default;
    friend auto operator<=>(const VersionKey&, const VersionKey&) = default;
};

struct VersionInfo {
    std::string name;
    std::string version;
    std::string workflow_hash;
    std::string registered_at;  // no registration time is kept: always empty
    friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

class VersionedWorkflowRegistry {
public:
    // Content hash of a canonical definition text.
    using ContentHash = std::string (*)(std::string_view canonical_text);
    static std::string fnv_content_hash(std::string_view canonical_text);

    VersionedWorkflowRegistry() = default;
    // With another hash function; tests use it to force collisions.
    explicit VersionedWorkflowRegistry(ContentHash hash) : hash_(hash) {}

    // Stores the definition under (name, version), replacing an earlier one
    // of the same pair, and returns its content hash. The hash then names
    // this pair; an earlier hash of a replaced definition keeps naming it.
    std::string register_definition(std::string name, std::string version, WorkflowDefinition definition);
    // The same from definition JSON; the reader's error when it refuses the
    // text, and then nothing changes.
    base::Result<std::string, base::json::JsonError> register_json(std::string name, std::string version,
                                                                   std::string_view definition_json);

    // The stored definition, or null.
    const WorkflowDefinition* get(std::string_view name, std::string_view version) const;

    // One entry per version of exactly this name, ascending by version
    // order (equal versions in an unspecified order among themselves).
    std::vector<VersionInfo> list_versions(std::string_view name) const;
    // The definition of the last entry of list_versions, or null.
    const WorkflowDefinition* latest_version(std::string_view name) const;

    // The pair registered last with exactly this hash text. None when no
    // definition has it, or when distinct definitions share it.
    std::optional<VersionKey> lookup_hash(std::string_view hash) const;
    // The pair registered last with this exact definition (found by its hash
    // and confirmed by its canonical text), whatever shares its hash.
    std::optional<VersionKey> lookup_definition(const WorkflowDefinition& definition) const;

    std::size_t workflow_count() const noexcept { return versions_.size(); }

private:
    struct Stored {
        WorkflowDefinition definition;
        std::string hash;
    };
    // One distinct definition that produced a hash.
    struct HashEntry {
        std::string canonical_text;
        VersionKey key;
    };

    ContentHash hash_ = &fnv_content_hash;
    std::map<VersionKey, Stored> versions_;
    std::unordered_map<std::string, std::vector<HashEntry>> hashes_;
};

}  // namespace vantiro::core
