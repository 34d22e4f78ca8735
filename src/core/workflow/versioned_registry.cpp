/*
 * Keeps workflow definitions in two indexes: an ordered map from name and version to the
 * definition, and a hash map from content hash to the distinct canonical texts behind it.
 * Registration serialises the definition, hashes that text and updates both. Lookups by definition
 * repeat the same serialisation and hash, so they reach the same bucket, then compare texts.
 */
#include "core/workflow/versioned_registry.hpp"

#include <algorithm>

#include "base/hash/hash.hpp"
#include "core/workflow/version_ordering.hpp"

namespace vantiro::core {

std::string VersionedWorkflowRegistry::fnv_content_hash(std::string_view canonical_text) {
    return base::hex16(base::fnv1a64(canonical_text));
}

std::string VersionedWorkflowRegistry::register_definition(std::string name, std::string version,
                                                           WorkflowDefinition definition) {
    std::string canonical = WorkflowDefinition::serialize(definition);
    std::string hash = hash_(canonical);
    VersionKey key{std::move(name), std::move(version)};

    // The same definition registered again moves its hash to the newer pair;
    // a different definition that merely shares the hash gets an entry of
    // its own instead of taking over the existing one.
    auto& entries = hashes_[hash];
    const auto same = std::find_if(entries.begin(), entries.end(),
                                   [&](const HashEntry& e) { return e.canonical_text == canonical; });
    if (same != entries.end()) {
        // The key is copied here and in the other branch because the versions map takes it by move
        // afterwards.
        same->key = key;
    } else {
        entries.push_back(HashEntry{std::move(canonical), key});
    }

    // Replacing a pair leaves the hash entries of its earlier definition in place, so that old
    // hash still leads to this pair.
    versions_.insert_or_assign(std::move(key), Stored{std::move(definition), hash});
    return hash;
}

base::Result<std::string, base::json::JsonError> VersionedWorkflowRegistry::register_json(
    std::string name, std::string version, std::string_view definition_json) {
    auto definition = WorkflowDefinition::deserialize(definition_json);
    if (!definition) return base::unexpected(std::move(definition.error()));
    return register_definition(std::move(name), std::move(version), std::move(*definition));
}

const WorkflowDefinition* VersionedWorkflowRegistry::get(std::string_view name, std::string_view version) const {
    const auto it = versions_.find(VersionKey{std::string(name), std::string(version)});
    // The pointer leads into the map's own element, which other insertions do not move;
    // registering the same pair again assigns over the definition it points to.
    return it == versions_.end() ? nullptr : &it->second.definition;
}

std::vector<VersionInfo> VersionedWorkflowRegistry::list_versions(std::string_view name) const {
    std::vector<VersionInfo> out;
    // Keys sort by name first, and no version sorts before the empty one.
    for (auto it = versions_.lower_bound(VersionKey{std::string(name), {}});
         it != versions_.end() && it->first.name == name; ++it) {
        out.push_back(VersionInfo{it->first.name, it->first.version, it->second.hash, {}});
    }
    // The map orders versions as text, placing "1.10" before "1.9"; this sort puts them in numeric
    // order.
    std::stable_sort(out.begin(), out.end(), [](const VersionInfo& a, const VersionInfo& b) {
        return compare_workflow_versions(a.version, b.version) < 0;
    });
    return out;
}

const WorkflowDefinition* VersionedWorkflowRegistry::latest_version(std::string_view name) const {
    const auto versions = list_versions(name);
    if (versions.empty()) return nullptr;
    // Looks the pair up again because the list holds only descriptions, while the returned pointer
    // must outlive it.
    return get(versions.back().name, versions.back().version);
}

std::optional<VersionKey> VersionedWorkflowRegistry::lookup_hash(std::string_view hash) const {
    const auto it = hashes_.find(std::string(hash));
    // More than one entry means distinct definitions share this hash, so the hash alone cannot
    // pick a pair.
    if (it == hashes_.end() || it->second.size() != 1) return std::nullopt;
    return it->second.front().key;
}

std::optional<VersionKey> VersionedWorkflowRegistry::lookup_definition(const WorkflowDefinition& definition) const {
    const std::string canonical = WorkflowDefinition::serialize(definition);
    const auto it = hashes_.find(hash_(canonical));
    if (it == hashes_.end()) return std::nullopt;
    for (const auto& entry : it->second) {
        if (entry.canonical_text == canonical) return entry.key;
    }
    return std::nullopt;
}

}  // namespace vantiro::core
