#pragma once
// The in-memory directory behind DirectoryIntegrationNode: entries searched
// with a small subset of the LDAP filter syntax, password verifiers and
// group memberships. One per registry; the nodes only read it.
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::auth {

struct DirectoryEntry {
    std::string dn;
    std::map<std::string, std::vector<std::string>> attributes;
};

class InMemoryDirectory {
public:
    // Filling the directory: the workflow nodes never write, so these are
    // for the application that hosts the engine (and for tests).
    void put_entry(DirectoryEntry entry);
    // Stores a salted verifier of `password`, never the password itself.
    void set_password(std::string dn, std::string_view password);
    void add_member(std::string group, std::string member_dn);

    bool authenticate(std::string_view dn, std::string_view password) const;
    // Entries under `base_dn` (case-insensitive; empty takes all) that
    // match `filter`, with only the named attributes when any are named.
    NodeOutcome<std::vector<DirectoryEntry>> search(std::string_view base_dn, std::string_view filter,
                                                    const std::vector<std::string>& attributes) const;
    std::vector<std::string> get_groups(std::string_view user_dn) const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, DirectoryEntry> entries_;
    std::unordered_map<std::string, std::string> credentials_;  // dn -> salt || PBKDF2 output
    std::unordered_map<std::string, std::vector<std::string>> group_members_;
};

// Whether `entry` matches `filter`; a filter nested deeper than
// kMaxFilterDepth is refused as InvalidInput "filter" (evaluation recurses
// once per level, so input must not choose the depth freely).
inline constexpr int kMaxFilterDepth = 32;
NodeOutcome<bool> filter_matches(const DirectoryEntry& entry, std::string_view filter);

std::unique_ptr<core::NodeFactory> make_directory_factory(std::shared_ptr<InMemoryDirectory> directory);

}  // namespace vantiro::nodes::auth
