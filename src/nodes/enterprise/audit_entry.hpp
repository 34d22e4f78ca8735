#pragma once
// A signed audit entry and its signing input: netstring fields ("{length}:
// {bytes},") of a fixed kind tag, then every recorded field in order (the
// resource and metadata as their compact JSON text, the scope as its count
// and then its elements), then the time stamp. The signature is the
// lower-case hex HMAC-SHA256 of that input.
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace vantiro::nodes::enterprise {

// Names the record kind and the format version; verifiers use the same text.
inline constexpr std::string_view kAuditEntryTag = "vantiro.audit-entry.v2";

struct AuditEntry {
    std::string audit_id;
    std::string event_type;
    std::string actor_id;
    std::string actor_role;
    core::Value resource;
    std::string action;
    std::string outcome;
    std::string tenant_id;
    core::Value metadata;
    std::vector<std::string> regulatory_scope;
    std::string timestamp;
    std::string signature;  // not signed
};

std::string audit_signing_input(const AuditEntry& entry);
std::string sign_audit_entry(const AuditEntry& entry, std::string_view key);

}  // namespace vantiro::nodes::enterprise
