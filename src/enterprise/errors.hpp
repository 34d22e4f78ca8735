#pragma once
// EnterpriseError and SsoError: the errors of access control, tenancy,
// audit, the policy engine, the token store and token service, and of single
// sign-on. Every variant carries text and renders one fixed message.
#include <cstdint>
#include <string>

#include "auth/auth_error.hpp"
#include "base/result.hpp"

namespace vantiro::enterprise {

class EnterpriseError {
public:
    enum class Kind : std::uint8_t {
        AccessDenied,             // three texts
        TenantNotFound,
        TenantSuspended,
        AuditStore,
        DuplicateAuditEvent,
        AuditChainInvalid,
        RbacPolicy,
        RoleNotFound,
        CircularRoleInheritance,
        Context,
        InvalidPermission,
        PolicyNotFound,
        PolicyAlreadyExists,
        PolicyExpression,
        PolicyDefinition,
        PolicyVersionNotFound,    // policy, version
        TokenStore,
        Token,
    };

    static EnterpriseError of(Kind k, std::string detail) { return EnterpriseError(k, std::move(detail)); }
    static EnterpriseError access_denied(std::string subject, std::string resource, std::string reason);
    static EnterpriseError policy_version_not_found(std::string policy, std::string version);
    static EnterpriseError token(std::string detail) { return of(Kind::Token, std::move(detail)); }
    static EnterpriseError token_store(std::string detail) { return of(Kind::TokenStore, std::move(detail)); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return a_; }
    std::string to_string() const;

private:
    EnterpriseError(Kind k, std::string a, std::string b = {}, std::string c = {})
        : kind_(k), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
    Kind kind_;
    std::string a_, b_, c_;
};

class SsoError {
public:
    enum class Kind : std::uint8_t { Configuration, Authentication, AttributeMapping, ProviderUnavailable, Token, Session };

    SsoError(Kind k, std::string detail) : kind_(k), detail_(std::move(detail)) {}
    // Always Token: a key-set error keeps its inner text, every other error
    // becomes its full message.
    static SsoError from_auth(auth::AuthError e);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string to_string() const;

private:
    Kind kind_;
    std::string detail_;
};

template <class T>
using EnterpriseResult = base::Result<T, EnterpriseError>;
using base::Unit;
using base::unexpected;

// The platform's text for a broken lock.
inline constexpr std::string_view k_poisoned_lock_text = "poisoned lock: another task failed inside";

}  // namespace vantiro::enterprise
