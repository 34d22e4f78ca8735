/*
 * Turns the claims of a finished sign-on into a user record by following the dotted paths in the
 * attribute mapping. Path lookup is the base step: it splits the path and descends through nested
 * JSON objects. Text conversion is built on it, and the user mapping calls both. User id and email
 * must convert to text or the mapping fails, while name, roles and custom attributes are simply
 * left out when their claim is absent or has an unusable type. Nothing here checks a signature or
 * an expiry, so the claims must have been verified before they arrive.
 */
#include "enterprise/sso/claims.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace vantiro::enterprise::sso {

namespace {

using base::json::JsonValue;

std::string_view type_name(const JsonValue& v) {
    switch (v.kind()) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Bool: return "bool";
        case JsonValue::Kind::Number: return "number";
        case JsonValue::Kind::String: return "string";
        case JsonValue::Kind::Array: return "array";
        case JsonValue::Kind::Object: return "object";
    }
    return "null";
}

}  // namespace

// Splits the path at each dot, looks the first segment up in the claim map, then steps into one
// object per further segment. For "realm.roles" the segments are "realm" and "roles". A path
// without a dot gives a single segment, and so does an empty one, so segments.front() is valid for
// every input. The result is a copy of the value found.
base::Result<JsonValue, std::string> resolve_claim(const ClaimsView& claims, std::string_view path) {
    std::vector<std::string_view> segments;
    for (std::size_t i = 0;;) {
        const auto dot = path.find('.', i);
        segments.push_back(path.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    auto it = claims.find(segments.front());
    if (it == claims.end()) return base::unexpected(fmt::format("claim not found: {}", segments.front()));
    const JsonValue* cur = &it->second;
    for (std::size_t i = 1; i < segments.size(); ++i) {
        if (cur->kind() != JsonValue::Kind::Object) {
            return base::unexpected(fmt::format("expected object at '{}' but got {}", segments.front(), type_name(*cur)));
        }
        const JsonValue* next = cur->find(segments[i]);
        if (next == nullptr) return base::unexpected(fmt::format("nested claim not found: {} in path {}", segments[i], path));
        cur = next;
    }
    return *cur;
}

base::Result<std::string, std::string> claim_as_text(const ClaimsView& claims, std::string_view path) {
    auto v = resolve_claim(claims, path);
    if (!v) return base::unexpected(std::move(v.error()));
    switch (v->kind()) {
        case JsonValue::Kind::Null: return base::unexpected(std::string("claim value is null"));
        case JsonValue::Kind::Bool: return std::string(v->as_bool() ? "true" : "false");
        // Numbers go through the JSON writer, so a numeric user id becomes the digits the writer
        // produces.
        case JsonValue::Kind::Number: {
            std::string out;
            base::json::write_json_value(out, *v);
            return out;
        }
        case JsonValue::Kind::String: return v->as_string();
        case JsonValue::Kind::Array: return base::unexpected(std::string("expected string, got array"));
        case JsonValue::Kind::Object: return base::unexpected(std::string("expected string, got object"));
    }
    return base::unexpected(std::string("claim value is null"));
}

base::Result<SsoUser, SsoError> map_claims_to_user(std::string_view provider_name, const SsoAttributeMapping& mapping,
                                                   const ClaimsView& claims) {
    SsoUser user;
    auto id = claim_as_text(claims, mapping.user_id);
    if (!id) {
        return base::unexpected(SsoError(SsoError::Kind::AttributeMapping,
                                         fmt::format("required claim '{}' (user_id): {}", mapping.user_id, id.error())));
    }
    user.user_id = std::move(*id);
    auto email = claim_as_text(claims, mapping.email);
    if (!email) {
        return base::unexpected(SsoError(SsoError::Kind::AttributeMapping,
                                         fmt::format("required claim '{}' (email): {}", mapping.email, email.error())));
    }
    user.email = std::move(*email);
    if (mapping.name) {
        // A failed lookup or conversion leaves the name unset and does not fail the sign-on.
        if (auto n = claim_as_text(claims, *mapping.name)) user.name = std::move(*n);
    }
    if (mapping.roles) {
        if (auto r = resolve_claim(claims, *mapping.roles)) {
            // Roles come either as an array, whose non-string elements are skipped, or as one
            // comma-separated string. Other kinds give no roles.
            if (r->kind() == JsonValue::Kind::Array) {
                for (const auto& e : r->as_array()) {
                    if (e.kind() == JsonValue::Kind::String) user.roles.push_back(e.as_string());
                }
            } else if (r->kind() == JsonValue::Kind::String) {
                std::string_view s = r->as_string();
                // The bound includes s.size() so that the last piece is handled like the others.
                // For "admin, dev," the pieces are "admin", "dev" and an empty one that is
                // dropped; i then becomes 12, past the size of 11, and the loop ends.
                for (std::size_t i = 0; i <= s.size();) {
                    auto comma = s.find(',', i);
                    if (comma == std::string_view::npos) comma = s.size();
                    auto piece = base::trim_white_space(s.substr(i, comma - i));
                    if (!piece.empty()) user.roles.emplace_back(piece);
                    i = comma + 1;
                }
            }
        }
    }
    for (const auto& [attr, path] : mapping.custom) {
        if (auto t = claim_as_text(claims, path)) user.attributes.insert_or_assign(attr, std::move(*t));
    }
    user.provider = std::string(provider_name);
    return user;
}

}  // namespace vantiro::enterprise::sso
