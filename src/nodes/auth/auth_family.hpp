#pragma once
// The authentication family of the node library: OAuth 2.0 with PKCE,
// single sign-on URLs, sessions, password policy, one-time codes and backup
// codes, API keys and random tokens.
//
// Node ports carry descriptions; the registry metadata lists summaries of
// them (name, type, required) and, for some types, only some of them.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_api/node_registry.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::auth {

// A node type whose nodes hold only their ports (no configuration).
struct AuthNodeType {
    std::string_view type_name;
    std::string_view description;
    std::vector<std::string> tags;
    std::vector<core::ParamDef> inputs;
    std::vector<core::ParamDef> outputs;
    // The metadata's summaries when they list fewer ports than the node.
    std::optional<std::vector<core::ParamDef>> summary_inputs;
    std::optional<std::vector<core::ParamDef>> summary_outputs;
    std::string_view category = "auth";
};

// Summary ports: name, type and required flag only.
std::vector<core::ParamDef> summary(std::vector<core::ParamDef> ports);
core::NodeMetadata auth_metadata(const AuthNodeType& type);

// A factory of nodes that hold only their ports and finish on first poll.
using AuthRun = NodeOutcome<ValueMap> (*)(const ValueMap& inputs);
std::unique_ptr<core::NodeFactory> make_simple_factory(AuthNodeType type, AuthRun run);

// Base64url without padding of `n` random bytes (22 characters for 16,
// 43 for 32).
std::string random_base64url(std::size_t n);
// Base64url without padding of the SHA-256 of `verifier` (the S256 PKCE
// challenge).
std::string pkce_challenge(std::string_view verifier);
// 64 lower-case hex digits of the BLAKE3 hash of `text`.
std::string blake3_hex(std::string_view text);
std::int64_t unix_now();

// `url` parsed (absolute URLs only) with `pairs` appended to its query in
// the form encoding; the parser's error text when it does not parse.
base::Result<std::string, std::string> append_query(std::string_view url,
                                                    std::span<const std::pair<std::string_view, std::string_view>> pairs);

std::unique_ptr<core::NodeFactory> make_oauth2_factory();
std::unique_ptr<core::NodeFactory> make_sso_factory();
std::unique_ptr<core::NodeFactory> make_session_manager_factory();
std::unique_ptr<core::NodeFactory> make_credential_validator_factory();
std::unique_ptr<core::NodeFactory> make_mfa_factory();
std::unique_ptr<core::NodeFactory> make_api_key_factory();
std::unique_ptr<core::NodeFactory> make_token_generation_factory();
std::unique_ptr<core::NodeFactory> make_auth_flow_factory();
std::unique_ptr<core::NodeFactory> make_jwt_auth_factory();

// The severity scale of security events, by rank.
enum class SecuritySeverity { Info = 0, Warning = 1, Error = 2, Critical = 3 };
// "info"/"informational", "warn"/"warning", "err"/"error",
// "crit"/"critical"/"fatal", after full lower-casing; anything else is
// InvalidInput "severity" with the lower-cased text.
NodeOutcome<SecuritySeverity> parse_security_severity(std::string_view text);
std::string_view severity_text_of(SecuritySeverity severity);

// The two administration types, each registered by its own step.
void register_user_management_node(core::NodeRegistry& registry);
void register_security_event_node(core::NodeRegistry& registry);

// The family's types in registration order (those built so far).
void register_auth_nodes(core::NodeRegistry& registry);

}  // namespace vantiro::nodes::auth
