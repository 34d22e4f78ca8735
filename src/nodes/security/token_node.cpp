// TokenGenerationNode of the security family: a random token of a length in
// characters (hex, URL-safe base64, alphanumeric or UUID) with its entropy.
// In a full registry the auth family's node of the same name is the one
// created; this one is registered only where the security family stands
// alone.
#include <cmath>

#include "base/crypto/base64url.hpp"
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// A token is a credential, not a payload: longer requests are refused
// rather than allowed to take the process's memory.
constexpr std::int64_t kMaxLength = 65536;

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    const std::int64_t length = get_optional_integer(in, "length").value_or(32);
    if (length <= 0) return base::unexpected(NodeError::invalid_input("length", "positive integer", std::to_string(length)));
    if (length > kMaxLength) return base::unexpected(NodeError::resource_limit("token length", std::to_string(kMaxLength)));
    const auto n = static_cast<std::size_t>(length);
    const std::string format = get_optional_string(in, "format").value_or("hex");
    std::string body;
    double entropy = 0;
    if (format == "hex") {
        Bytes bytes((n + 1) / 2);
        base::os_random(bytes);
        body = base::hex_lower(bytes).substr(0, n);
        entropy = 4.0 * static_cast<double>(n);
    } else if (format == "base64") {
        Bytes bytes((3 * n + 3) / 4);
        base::os_random(bytes);
        body = base::crypto::base64url_encode(bytes).substr(0, n);
        entropy = 6.0 * static_cast<double>(n);
    } else if (format == "alphanumeric") {
        std::vector<std::uint32_t> draws(n);
        base::os_random(std::span(reinterpret_cast<std::uint8_t*>(draws.data()), draws.size() * sizeof(std::uint32_t)));
        body.reserve(n);
        for (const std::uint32_t r : draws) body.push_back(kAlphanumeric[r % kAlphanumeric.size()]);
        entropy = std::log2(62.0) * static_cast<double>(n);
    } else if (format == "uuid") {
        body = base::Uuid::v4().to_string();
        entropy = 122.0;
    } else {
        return base::unexpected(not_one_of("format", "hex, base64, alphanumeric, or uuid", format));
    }
    std::string token = get_optional_string(in, "prefix").value_or("");
    token += body;
    ValueMap out;
    out.insert_or_assign(std::string_view("token"), Value(token));
    out.insert_or_assign(std::string_view("entropy_bits"), Value(entropy));
    return out;
}

}  // namespace

SecurityNodeType token_generation_node_type() {
    return {
        "TokenGenerationNode",
        "Generate cryptographically secure tokens from the operating system's random generator",
        {"security", "token", "random"},
        {port("length", ParamType::of(ParamKind::Integer), false, Value(std::int64_t{32}),
              "Token length in characters (default 32)"),
         port("format", ParamType::of(ParamKind::String), false, Value("hex"), "hex, base64, alphanumeric, or uuid"),
         port("prefix", ParamType::of(ParamKind::String), false, {}, "Optional prefix for the token")},
        {port("token", ParamType::of(ParamKind::String), false, {}, "Generated token"),
         port("entropy_bits", ParamType::of(ParamKind::Float), false, {}, "Estimated entropy in bits")},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
