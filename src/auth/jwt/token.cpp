/*
 * Builds signed tokens and checks them again on the way back. On the way out, the header and
 * claims JSON are encoded, joined by a dot, signed as that exact text, and the signature is
 * appended. On the way in, the token is cut into views, the header is read and held against the
 * expected algorithm and key family, the signature is verified, and only then is the payload
 * decoded and its claims judged. Failures travel as JwtError values, with JSON and base64 faults
 * converted at this boundary.
 */
#include "auth/jwt/token.hpp"

#include <algorithm>

#include "auth/jwt/crypto_provider.hpp"
#include "base/crypto/base64url.hpp"
#include "base/json/codec.hpp"

namespace vantiro::auth::jwt {

namespace crypto = base::crypto;
namespace json = base::json;
using base::unexpected;

namespace {

JwtError json_error(const json::JsonError& e) { return JwtError(JwtError::Kind::Json, e.to_string()); }

bool decode_part(std::string_view part, std::vector<std::uint8_t>& out, JwtError& err) {
    crypto::Base64Fault fault;
    if (crypto::base64url_decode_into(part, out, &fault)) return true;
    err = JwtError(JwtError::Kind::Base64, fault.to_string());
    return false;
}

// Borrows the vector's bytes, so the view is dead once the vector is refilled or destroyed.
std::string_view as_text(const std::vector<std::uint8_t>& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct Parts {
    std::string_view header, payload, signature, signed_text;
};

// Cuts from the right: "a.b.c" has dots at 3 and 1, giving "a", "b", "c" and signed text "a.b".
// Surplus dots stay in the header part, and empty parts are accepted here. The views point into
// the token, which must outlive them.
bool split(std::string_view token, Parts& p) {
    const auto last = token.rfind('.');
    // A dot at position 0 has to stop here, because last - 1 would wrap round and the next search
    // would find the same dot again.
    if (last == std::string_view::npos || last == 0) return false;
    const auto mid = token.rfind('.', last - 1);
    if (mid == std::string_view::npos) return false;
    p.header = token.substr(0, mid);
    p.payload = token.substr(mid + 1, last - mid - 1);
    p.signature = token.substr(last + 1);
    p.signed_text = token.substr(0, last);
    return true;
}

json::JResult<json::Unit> read_header_members(json::Reader& r, Header& h) {
    bool seen_alg = false, seen_kid = false, seen_typ = false;
    while (true) {
        auto key = r.next_key();
        if (!key) return unexpected(std::move(key.error()));
        if (!*key) break;
        const std::string k(**key);
        // Unknown members get a null flag, so they may repeat and are skipped, while a second
        // "alg", "kid" or "typ" is an error.
        bool* seen = k == "alg" ? &seen_alg : k == "kid" ? &seen_kid : k == "typ" ? &seen_typ : nullptr;
        if (seen && *seen) return unexpected(json::duplicate_field(k));
        if (auto c = r.parse_object_colon(); !c) return unexpected(std::move(c.error()));
        if (k == "alg") {
            auto s = r.read_str("an algorithm name");
            if (!s) return unexpected(std::move(s.error()));
            auto a = parse_algorithm(*s);
            if (!a) return unexpected(r.error(json::unknown_variant(*s, std::span(k_algorithm_names)).message));
            h.alg = *a;
        } else if (k == "kid" || k == "typ") {
            auto s = json::Codec<std::optional<std::string>>::read(r);
            if (!s) return unexpected(std::move(s.error()));
            (k == "kid" ? h.kid : h.typ) = std::move(*s);
        } else {
            if (auto s = r.skip_value(); !s) return unexpected(std::move(s.error()));
        }
        if (seen) *seen = true;
    }
    // Header::alg starts as HS256, so without this check a header naming no algorithm would pass
    // for an HS256 one.
    if (!seen_alg) return unexpected(json::missing_field("alg"));
    return json::Unit{};
}

}  // namespace

JwtResult<Header> read_header_json(std::string_view text) {
    json::Reader r(text);
    Header h;
    if (auto b = r.begin_map("struct Header"); !b) return unexpected(json_error(r.fix_position(std::move(b.error()))));
    auto body = read_header_members(r, h);
    auto end = r.end_map();
    // The map is closed before either result is examined, and the member error is reported ahead
    // of a closing error because it arose first.
    if (!body) return unexpected(json_error(r.fix_position(std::move(body.error()))));
    if (!end) return unexpected(json_error(end.error()));
    if (auto e = r.end(); !e) return unexpected(json_error(e.error()));
    return h;
}

JwtResult<Header> decode_header(std::string_view token) {
    Parts p;
    if (!split(token, p)) return unexpected(JwtError(JwtError::Kind::InvalidToken));
    std::vector<std::uint8_t> bytes;
    JwtError err;
    if (!decode_part(p.header, bytes, err)) return unexpected(std::move(err));
    return read_header_json(as_text(bytes));
}

JwtResult<std::string> encode_parts(Algorithm alg, const EncodingKey& key, std::string_view header_json,
                                    std::string_view payload_json) {
    if (key.kind() != key_kind(alg)) return unexpected(JwtError(JwtError::Kind::InvalidAlgorithm));
    std::string token;
    // Base64url turns 3 bytes into 4 characters, so 150 bytes of JSON need 200. The rest is spare
    // capacity, and a longer token merely reallocates.
    token.reserve((header_json.size() + payload_json.size()) * 4 / 3 + 400);
    crypto::append_base64url(token, header_json);
    token += '.';
    crypto::append_base64url(token, payload_json);
    // Must run before the second dot is added: the signature covers "header.payload" only, the
    // same text that split returns as signed_text.
    auto sig = current_provider().sign(alg, key, token);
    if (!sig) return unexpected(std::move(sig.error()));
    token += '.';
    crypto::append_base64url(token, *sig);
    return token;
}

JwtResult<std::string> encode(Algorithm alg, const EncodingKey& key, const JwtClaims& claims) {
    std::string header = R"({"typ":"JWT","alg":")";
    // The name is inserted without JSON escaping, so algorithm names must contain no quotes or
    // backslashes.
    header += algorithm_name(alg);
    header += "\"}";
    std::string payload;
    write_claims(payload, claims);
    return encode_parts(alg, key, header, payload);
}

JwtResult<std::string> verify_signature(std::string_view token, const DecodingKey& key, Algorithm alg) {
    Parts p;
    if (!split(token, p)) return unexpected(JwtError(JwtError::Kind::InvalidToken));
    std::vector<std::uint8_t> buf;
    JwtError err;
    if (!decode_part(p.header, buf, err)) return unexpected(std::move(err));
    auto header = read_header_json(as_text(buf));
    if (!header) return unexpected(std::move(header.error()));
    // The caller fixes the algorithm and the token's header can only agree with it, never select
    // another.
    if (header->alg != alg) return unexpected(JwtError(JwtError::Kind::InvalidAlgorithm));
    if (key.kind() != key_kind(alg)) return unexpected(JwtError(JwtError::Kind::InvalidAlgorithm));
    // The buffer held the header text until now; reusing it is fine because the parsed header owns
    // its strings.
    if (!decode_part(p.signature, buf, err)) return unexpected(std::move(err));
    auto ok = current_provider().verify(alg, key, p.signed_text, buf);
    if (!ok) return unexpected(std::move(ok.error()));
    if (!*ok) return unexpected(JwtError(JwtError::Kind::InvalidSignature));
    // Decoded last, so a malformed payload under a wrong signature is reported as
    // InvalidSignature, not as a base64 error.
    if (!decode_part(p.payload, buf, err)) return unexpected(std::move(err));
    return std::string(as_text(buf));
}

JwtResult<JwtClaims> decode(std::string_view token, const DecodingKey& key, const Validation& v, std::uint64_t now) {
    auto payload = verify_signature(token, key, v.algorithm);
    if (!payload) return unexpected(std::move(payload.error()));
    RegisteredView view;
    auto claims = read_claims(*payload, &view);
    if (!claims) return unexpected(json_error(claims.error()));
    const JwtClaims& c = *claims;

    for (const auto& name : v.required_claims) {
        bool present = true;
        if (name == "nbf") present = view.nbf.has_value();
        else if (name == "iss") present = c.iss.has_value();
        else if (name == "aud") present = c.aud.has_value();
        // "exp" and "sub" are always present once the claims were read;
        // other names have no effect.
        if (!present) return unexpected(JwtError(JwtError::Kind::MissingRequiredClaim, name));
    }
    // Stops at 0 instead of wrapping when the leeway exceeds the clock. With now 1000 and leeway
    // 60 the floor is 940: exp 940 still passes and 939 has expired.
    const std::uint64_t floor = now > v.leeway ? now - v.leeway : 0;
    if (c.exp < floor) return unexpected(JwtError(JwtError::Kind::ExpiredSignature));
    // Compared only when both sides name an issuer; whether the claim may be absent is decided by
    // required_claims above. The audience check follows the same rule.
    if (v.issuer && c.iss && *c.iss != *v.issuer) return unexpected(JwtError(JwtError::Kind::InvalidIssuer));
    if (v.audience && c.aud) {
        // One shared audience is enough: a token for "a" and "b" passes when "b" and "c" are
        // accepted.
        const bool any = std::any_of(c.aud->begin(), c.aud->end(), [&](const std::string& a) {
            return std::find(v.audience->begin(), v.audience->end(), a) != v.audience->end();
        });
        if (!any) return unexpected(JwtError(JwtError::Kind::InvalidAudience));
    }
    // Moves through claims because c is a const reference, from which a move would copy.
    return std::move(*claims);
}

}  // namespace vantiro::auth::jwt
