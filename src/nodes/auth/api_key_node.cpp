// APIKeyAuthNode: a presented key checked against the BLAKE3 hash of the
// expected key in constant time; its identifier and permissions passed on.
#include "base/crypto/secret.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Reduces both sides to BLAKE3 hex text and compares those, so the presented key is never compared
// directly. Missing or malformed inputs are errors, while a wrong key is a normal result with
// valid set to false.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    auto key = get_required_string(in, "api_key");
    if (!key) return base::unexpected(std::move(key.error()));
    // An absent location is accepted. The value is only checked against the three names and has no
    // effect on the comparison.
    if (auto location = get_optional_string(in, "key_location");
        location && *location != "header" && *location != "query_param" && *location != "bearer_token")
        return base::unexpected(
            NodeError::invalid_input("key_location", "'header', 'query_param', or 'bearer_token'", *location));
    std::string expected;
    // A supplied hash wins over a plain key when both are given. It must be lower-case hex,
    // because the comparison is by byte and blake3_hex writes lower case; the same digest in
    // capitals gives false.
    if (auto hash = get_optional_string(in, "expected_hash")) {
        expected = std::move(*hash);
    } else if (auto plain = get_optional_string(in, "expected_key")) {
        // Hashing the plain key as well means two digests of equal length are compared, whatever
        // the lengths of the keys.
        expected = blake3_hex(*plain);
    } else {
        return base::unexpected(NodeError::missing_input("expected_hash or expected_key"));
    }
    ValueMap out;
    out.insert_or_assign(std::string_view("valid"),
                         Value(base::crypto::ct_equal(std::string_view(blake3_hex(*key)), std::string_view(expected))));
    // The identifier and permissions are copied from the inputs whether or not the key matched, so
    // whoever uses them must look at valid first. An absent one is left out of the result.
    if (auto id = get_optional_string(in, "key_id")) out.insert_or_assign(std::string_view("key_id"), Value(*id));
    if (const Value* p = in.find("permissions")) out.insert_or_assign(std::string_view("permissions"), *p);
    return out;
}

}  // namespace

std::unique_ptr<core::NodeFactory> make_api_key_factory() {
    // No separate summary lists are given, so the catalogue entry is derived from these same
    // ports.
    return make_simple_factory(
        {"APIKeyAuthNode",
         "API key validation with blake3 hashing and constant-time comparison",
         {"auth", "api-key", "security"},
         {port("api_key", ParamType::of(ParamKind::String), true, {}, "The API key to validate"),
          port("expected_hash", ParamType::of(ParamKind::String), false, {}, "Blake3 hash of the expected API key"),
          port("expected_key", ParamType::of(ParamKind::String), false, {},
               "Plaintext expected key (hashed internally for comparison)"),
          port("key_location", ParamType::of(ParamKind::String), false, {},
               "Key location: 'header' (default), 'query_param', 'bearer_token'"),
          port("header_name", ParamType::of(ParamKind::String), false, {},
               "Header name for key extraction (default: 'X-API-Key')"),
          port("key_id", ParamType::of(ParamKind::String), false, {}, "Identifier for this API key"),
          port("permissions", ParamType::array_of(ParamKind::String), false, {}, "Permissions associated with this key")},
         {port("valid", ParamType::of(ParamKind::Bool), false, {}, "Whether the API key is valid"),
          port("key_id", ParamType::of(ParamKind::String), false, {}, "Key identifier"),
          port("permissions", ParamType::array_of(ParamKind::String), false, {}, "Associated permissions")},
         std::nullopt,
         std::nullopt},
        run);
}

}  // namespace vantiro::nodes::auth
