#pragma once
// The claims a sign-on ends with (a verified ID token's payload, or a SAML
// NameID and attributes), the claim paths a configuration points into them
// with, and the mapping that turns them into the session's user.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.hpp"
#include "base/result.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise::sso {

using ClaimsView = std::map<std::string, base::json::JsonValue, std::less<>>;

struct SsoAttributeMapping {
    std::string user_id;
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> roles;
    std::map<std::string, std::string> custom;  // attribute name -> claim path

    static SsoAttributeMapping make(std::string user_id_path, std::string email_path) {
        return {std::move(user_id_path), std::move(email_path), std::nullopt, std::nullopt, {}};
    }
    SsoAttributeMapping with_name(std::string path) && { name = std::move(path); return std::move(*this); }
    SsoAttributeMapping with_roles(std::string path) && { roles = std::move(path); return std::move(*this); }
    SsoAttributeMapping with_custom(std::string attr, std::string path) && {
        custom.insert_or_assign(std::move(attr), std::move(path));
        return std::move(*this);
    }
};

struct SsoUser {
    std::string user_id;
    std::string email;
    std::optional<std::string> name;
    std::vector<std::string> roles;
    std::string provider;
    std::map<std::string, std::string> attributes;
};

// The value at a dotted path ("a.b.c"), or the reason it is not there.
base::Result<base::json::JsonValue, std::string> resolve_claim(const ClaimsView& claims, std::string_view path);
// A scalar claim as text (numbers in their JSON form, booleans as words).
base::Result<std::string, std::string> claim_as_text(const ClaimsView& claims, std::string_view path);
// SsoError::AttributeMapping when the user id or email is missing.
base::Result<SsoUser, SsoError> map_claims_to_user(std::string_view provider_name, const SsoAttributeMapping& mapping,
                                                   const ClaimsView& claims);

}  // namespace vantiro::enterprise::sso
