/*
 * Builds the error values of the enterprise layer and renders them as text. An EnterpriseError
 * keeps a kind and up to three texts, which the factories store in the order to_string reads them
 * back; an SsoError keeps a kind and one text. The prefix of a kind is added only in to_string, so
 * callers pass just the detail.
 */
#include "enterprise/errors.hpp"

#include <fmt/format.h>

namespace vantiro::enterprise {

// The order of the three texts matters: detail() returns only the first, here the subject, while
// the resource and the reason can be read only through to_string.
EnterpriseError EnterpriseError::access_denied(std::string subject, std::string resource, std::string reason) {
    return EnterpriseError(Kind::AccessDenied, std::move(subject), std::move(resource), std::move(reason));
}

EnterpriseError EnterpriseError::policy_version_not_found(std::string policy, std::string version) {
    return EnterpriseError(Kind::PolicyVersionNotFound, std::move(policy), std::move(version));
}

std::string EnterpriseError::to_string() const {
    switch (kind_) {
        case Kind::AccessDenied: return fmt::format("Access denied for {} on {}: {}", a_, b_, c_);
        case Kind::TenantNotFound: return "Tenant not found: " + a_;
        case Kind::TenantSuspended: return "Tenant suspended: " + a_;
        case Kind::AuditStore: return "Audit store error: " + a_;
        case Kind::DuplicateAuditEvent: return "Duplicate audit event_id: " + a_;
        case Kind::AuditChainInvalid: return "Audit chain invalid: first invalid event = " + a_;
        case Kind::RbacPolicy: return "RBAC policy error: " + a_;
        case Kind::RoleNotFound: return "Role not found: " + a_;
        case Kind::CircularRoleInheritance: return "Circular role inheritance: " + a_;
        case Kind::Context: return "Context error: " + a_;
        case Kind::InvalidPermission: return "Invalid permission: " + a_;
        case Kind::PolicyNotFound: return "Policy not found: " + a_;
        case Kind::PolicyAlreadyExists: return "Policy already exists: " + a_;
        case Kind::PolicyExpression: return "Policy expression error: " + a_;
        case Kind::PolicyDefinition: return "Policy definition error: " + a_;
        case Kind::PolicyVersionNotFound: return fmt::format("Policy version not found: policy={}, version={}", a_, b_);
        case Kind::TokenStore: return "Token store error: " + a_;
        case Kind::Token: return "Token error: " + a_;
    }
    // Reached only if kind_ holds no declared value. The switch has no default, so that compilers
    // which check enum switches can point out a newly added kind that lacks its text.
    return {};
}

SsoError SsoError::from_auth(auth::AuthError e) {
    // text() is taken without the prefix that to_string() would put before it, because
    // SsoError::to_string adds its own "SSO token error: " in front.
    if (e.kind() == auth::AuthError::Kind::Jwks) return SsoError(Kind::Token, e.text());
    return SsoError(Kind::Token, e.to_string());
}

std::string SsoError::to_string() const {
    switch (kind_) {
        case Kind::Configuration: return "SSO configuration error: " + detail_;
        case Kind::Authentication: return "SSO authentication failed: " + detail_;
        case Kind::AttributeMapping: return "SSO attribute mapping error: " + detail_;
        case Kind::ProviderUnavailable: return "SSO provider unavailable: " + detail_;
        case Kind::Token: return "SSO token error: " + detail_;
        case Kind::Session: return "SSO session error: " + detail_;
    }
    return {};
}

}  // namespace vantiro::enterprise
