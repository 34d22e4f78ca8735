/*
 * Writes, signs, reads and verifies JWTs around one payload record. Issuing turns the record into
 * JSON, encodes it behind a small header and signs the two joined parts; verifying settles the
 * signature first and parses the payload only after that. HS256 is put together here from an HMAC
 * and base64url, while the asymmetric path leaves signatures to auth::jwt and adds its own rules
 * for expiry and issuer. The functions share no state, and the current time is passed in.
 */
#include "enterprise/token/jwt_payload.hpp"

#include "auth/jwt/token.hpp"
#include "base/crypto/base64url.hpp"
#include "base/crypto/mac.hpp"
#include "base/crypto/secret.hpp"
#include "base/json/record.hpp"

namespace vantiro::enterprise {

namespace json = base::json;
namespace crypto = base::crypto;
using auth::jwt::Algorithm;

namespace {

std::string_view text_of(const std::vector<std::uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string write_jwt_payload(const JwtPayload& p) {
    std::string out;
    json::Codec<JwtPayload>::write(out, p);
    return out;
}

base::Result<JwtPayload, std::string> read_jwt_payload(std::string_view text) {
    json::Reader r(text);
    auto v = json::Codec<JwtPayload>::read(r);
    if (!v) return base::unexpected(v.error().to_string());
    // A readable record is not enough: this step refuses a text with something else behind it.
    if (auto e = r.end(); !e) return base::unexpected(e.error().to_string());
    return std::move(*v);
}

std::string issue_hs256(const JwtPayload& p, std::span<const std::uint8_t> secret) {
    std::string token;
    crypto::append_base64url(token, std::string_view(R"({"alg":"HS256","typ":"JWT"})"));
    token += '.';
    crypto::append_base64url(token, write_jwt_payload(p));
    crypto::MacBuffer tag;
    // At this point token is exactly header.payload, the bytes the tag covers, so the second dot
    // may be added only afterwards.
    crypto::hmac(crypto::Digest::Sha256, secret, token, tag);
    token += '.';
    crypto::append_base64url(token, std::span<const std::uint8_t>(tag.data(), 32));
    return token;
}

base::Result<JwtPayload, std::string> verify_hs256(std::string_view token, std::span<const std::uint8_t> secret) {
    // Exactly two dots are required. For "a.b.c" first is 1 and second is 3: the tag covers
    // substr(0, 3), "a.b", the signature is substr(4), "c", and the payload is substr(2, 1), "b".
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return base::unexpected(std::string("malformed JWT: expected 3 parts"));
    }
    crypto::MacBuffer tag;
    crypto::hmac(crypto::Digest::Sha256, secret, token.substr(0, second), tag);
    std::vector<std::uint8_t> buf;
    if (!crypto::base64url_decode_into(token.substr(second + 1), buf)) {
        return base::unexpected(std::string("invalid signature encoding"));
    }
    if (!crypto::ct_equal(std::span<const std::uint8_t>(tag.data(), 32), buf)) {
        return base::unexpected(std::string("invalid signature"));
    }
    if (!crypto::base64url_decode_into(token.substr(first + 1, second - first - 1), buf)) {
        return base::unexpected(std::string("invalid payload encoding"));
    }
    auto p = read_jwt_payload(text_of(buf));
    if (!p) return base::unexpected("invalid payload JSON: " + p.error());
    return p;
}

base::Result<std::string, std::string> issue_asymmetric(Algorithm alg, const auth::jwt::EncodingKey& key,
                                                        const JwtPayload& p) {
    std::string header = R"({"typ":"JWT","alg":")";
    header += auth::jwt::algorithm_name(alg);
    header += "\"}";
    auto token = auth::jwt::encode_parts(alg, key, header, write_jwt_payload(p));
    if (!token) return base::unexpected(token.error().to_string());
    return std::move(*token);
}

namespace {

// "exp" / "nbf" as NumericDate representable as u64; nullopt when absent,
// error when present but not such a number (null counts as present).
enum class DateRead { Absent, Ok, Bad };
DateRead read_date(const json::JsonValue& obj, std::string_view name, std::uint64_t& out) {
    const json::JsonValue* found = nullptr;
    for (const auto& m : obj.as_object()) {
        // The scan goes on after a match so that a name occurring twice is refused rather than
        // settled by position.
        if (m.first != name) continue;
        if (found) return DateRead::Bad;
        found = &m.second;
    }
    if (!found) return DateRead::Absent;
    if (found->kind() != json::JsonValue::Kind::Number) return DateRead::Bad;
    const auto& n = found->as_number();
    if (n.kind == json::Number::Kind::U64) { out = n.u; return DateRead::Ok; }
    // The range is checked before the cast because converting a double outside u64 is undefined;
    // the upper bound is 2 to the 64th. NaN fails the comparisons, and 1700000000.9 becomes
    // 1700000000.
    if (n.kind == json::Number::Kind::F64 && n.f >= 0 && n.f < 1.8446744073709552e19) {
        out = static_cast<std::uint64_t>(n.f);
        return DateRead::Ok;
    }
    return DateRead::Bad;
}

}  // namespace

base::Result<JwtPayload, AsymmetricRefusal> verify_asymmetric(std::string_view token,
                                                              const auth::jwt::DecodingKey& key,
                                                              const AsymmetricSettings& s, std::int64_t now) {
    const auto invalid = base::unexpected(AsymmetricRefusal::Invalid);
    auto payload_text = auth::jwt::verify_signature(token, key, s.algorithm);
    if (!payload_text) return invalid;
    auto payload = read_jwt_payload(*payload_text);
    if (!payload) return invalid;
    // The same text is read again as a plain JSON tree so that read_date sees the raw members,
    // including nbf, for which the record has no field. The end check was already made by
    // read_jwt_payload.
    json::Reader r(*payload_text);
    auto doc = json::read_json_value(r);
    if (!doc || doc->kind() != json::JsonValue::Kind::Object) return invalid;
    std::uint64_t exp = 0, nbf = 0;
    const DateRead e = read_date(*doc, "exp", exp);
    if (e != DateRead::Ok || read_date(*doc, "nbf", nbf) == DateRead::Bad) return invalid;
    const std::int64_t floor = now - s.leeway_secs;
    // With now 1000 and a leeway of 60 the floor is 940: exp 940 still passes, 939 is expired. A
    // negative floor would become a huge unsigned number and expire nearly every token, hence the
    // test for floor > 0.
    if (floor > 0 && exp < static_cast<std::uint64_t>(floor)) return base::unexpected(AsymmetricRefusal::Expired);
    // Compared as optionals, so a token without iss fails when an issuer is configured. An expired
    // token with the wrong issuer has already been reported as Expired.
    if (s.issuer && payload->iss != s.issuer) return invalid;
    return std::move(*payload);
}

}  // namespace vantiro::enterprise
