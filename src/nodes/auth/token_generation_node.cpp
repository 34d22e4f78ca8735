// TokenGenerationNode of the auth family: a random token of L random bytes
// in one of five forms, with an optional prefix and the BLAKE3 hash of the
// whole token.
#include "base/crypto/base64url.hpp"
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// 62 characters; alphanumeric_char() multiplies by that number and derives its zone from it, so a
// change here needs both changed there.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills all eight bytes of the integer directly. Byte order does not matter, since every bit is
// random.
std::uint64_t random_u64() {
    std::uint64_t v = 0;
    base::os_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v;
}

// Uniform over the alphabet: the high half of v × 62, redrawn when the low
// half falls in the biased zone.
char alphanumeric_char() {
    // The zone equals 62 × 2^58, so exactly 2^58 draws lead to each character. About one draw in
    // 32 falls outside it and is repeated.
    constexpr std::uint64_t zone = ~std::uint64_t{0} - ((std::uint64_t{1} << 59) - 1);  // 2^64 − 2^59
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(random_u64()) * 62u;
        // The high half is always between 0 and 61. For a draw of 2^63 the product is 31 × 2^64:
        // the low half is 0, the draw is accepted, and index 31 gives 'f'.
        if (static_cast<std::uint64_t>(product) < zone) return kAlphabet[static_cast<std::size_t>(product >> 64)];
    }
}

NodeOutcome<ValueMap> run(const ValueMap& in) {
    const std::string format = get_optional_string(in, "format").value_or("hex");
    // A negative length turns into a huge unsigned number, so the upper limit below refuses it as
    // well.
    const auto length = static_cast<std::uint64_t>(get_optional_integer(in, "length").value_or(32));
    const std::string prefix = get_optional_string(in, "prefix").value_or("");
    // Checked for every format, even uuid, which does not use the length. It comes before the
    // allocation, so the buffer never exceeds 1024 bytes.
    if (length < 1 || length > 1024)
        return base::unexpected(NodeError::invalid_input("length", "between 1 and 1024", std::to_string(length)));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::string body;
    if (format == "hex" || format == "base64" || format == "base64url") {
        base::os_random(bytes);
        // The length counts random bytes here, not characters: 32 bytes give 64 hex digits.
        body = format == "hex" ? base::hex_lower(bytes)
               : format == "base64" ? base::base64_encode(bytes)
                                    : base::crypto::base64url_encode(bytes);
    } else if (format == "alphanumeric") {
        // Here the length counts characters, and only the size of the buffer is used: 32 gives 32
        // letters and digits.
        body.reserve(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) body.push_back(alphanumeric_char());
    } else if (format == "uuid") {
        body = base::Uuid::v4().to_string();
    } else {
        return base::unexpected(
            NodeError::invalid_input("format", "'hex', 'base64', 'base64url', 'alphanumeric', or 'uuid'", format));
    }
    const std::string token = prefix + body;
    ValueMap out;
    out.insert_or_assign(std::string_view("token"), Value(token));
    // The hash covers the prefix too, so whoever checks a token against it must hash the token
    // whole.
    out.insert_or_assign(std::string_view("hash"), Value(blake3_hex(token)));
    return out;
}

}  // namespace

std::unique_ptr<core::NodeFactory> make_token_generation_factory() {
    return make_simple_factory(
        {"TokenGenerationNode",
         "Secure random token generation with multiple formats",
         {"auth", "token", "security", "random"},
         {port("format", ParamType::of(ParamKind::String), false, {},
               "Token format: 'hex', 'base64', 'base64url', 'alphanumeric', 'uuid'"),
          port("length", ParamType::of(ParamKind::Integer), false, {}, "Token byte length (default 32)"),
          port("prefix", ParamType::of(ParamKind::String), false, {}, "Optional token prefix (e.g., 'sk_')")},
         {port("token", ParamType::of(ParamKind::String), false, {}, "Generated token"),
          port("hash", ParamType::of(ParamKind::String), false, {}, "Blake3 hash of the generated token")},
         std::nullopt,
         std::nullopt},
        run);
}

}  // namespace vantiro::nodes::auth
