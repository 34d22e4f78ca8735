// Token driver for the peer tests: reads one JSON request per line on
// standard input and answers one JSON line each, signing and verifying
// through JwtConfig and TokenService.
//
//   {"op":"sign", "alg":"HS256", "secret":"...", "claims":{...}}
//   {"op":"sign", "alg":"RS256"|"ES256", "private_pem":"...", "public_pem":"...", "claims":{...}}
//   {"op":"verify", "alg":..., "secret"|"public_pem"|"jwks":..., "token":"...",
//    "issuer":?, "audience":?, "required_claims":?, "max_age_secs":?, "leeway_secs":?}
//   {"op":"canonical", "value":<any>}
//   {"op":"service", "config":{...TokenManager keys...}, "issue":"jwt"|"opaque"|"api_key"|null,
//    "claims":{"subject":...,"issuer":?,"audience":?,"scopes":?}, "validate":[tokens]}
// Answers carry "ok" or "error" (the message text).
#include <iostream>
#include <string>

#include "auth/jwt/jwt_config.hpp"
#include "base/json/canonical_text.hpp"
#include "base/json/json_value.hpp"
#include "enterprise/token/token_service.hpp"

using namespace vantiro;
using base::json::JsonValue;

namespace {

const JsonValue* member(const JsonValue& v, std::string_view k) { return v.find(k); }

// A member that is absent and one of another type both give nullopt, so {"secret": 5} is treated
// as if no secret had been sent.
std::optional<std::string> text(const JsonValue& v, std::string_view k) {
    const auto* m = member(v, k);
    if (!m || m->kind() != JsonValue::Kind::String) return std::nullopt;
    return m->as_string();
}

std::optional<std::int64_t> integer(const JsonValue& v, std::string_view k) {
    const auto* m = member(v, k);
    if (!m || m->kind() != JsonValue::Kind::Number) return std::nullopt;
    const auto& n = m->as_number();
    return n.kind == base::json::Number::Kind::I64 ? n.i : static_cast<std::int64_t>(n.u);
}

// A member that is missing or not an array gives an empty list, which is why "scopes" and
// "validate" can be left out of a request.
std::vector<std::string> texts(const JsonValue& v, std::string_view k) {
    std::vector<std::string> out;
    if (const auto* m = member(v, k); m && m->kind() == JsonValue::Kind::Array) {
        for (const auto& i : m->as_array()) out.push_back(i.as_string());
    }
    return out;
}

JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }
JsonValue ok(JsonValue v) { return JsonValue::object({{"ok", std::move(v)}}); }
JsonValue err(std::string s) { return JsonValue::object({{"error", str(std::move(s))}}); }

// Text that does not read gives a default JsonValue instead of an error; the one caller passes
// text that write_claims has just produced.
JsonValue parse(std::string_view s) {
    base::json::Reader r(s);
    auto v = base::json::read_json_value(r);
    return v ? std::move(*v) : JsonValue{};
}

// The first key member found decides how the config is built, in the order secret, jwks,
// private_pem, public_pem: a request with both "secret" and "jwks" uses the secret.
auth::AuthResult<auth::jwt::JwtConfig> config_of(const JsonValue& req) {
    using auth::jwt::Algorithm;
    using auth::jwt::JwtConfig;
    // The first value_or covers a missing name and the second a name that does not parse, so both
    // end as HS256.
    const auto alg = auth::jwt::parse_algorithm(text(req, "alg").value_or("HS256")).value_or(Algorithm::HS256);
    auth::AuthResult<JwtConfig> cfg = JwtConfig{};
    if (auto s = text(req, "secret")) {
        cfg = JwtConfig::create(*s);
        // create receives the secret alone, so the requested algorithm has to be set afterwards.
        cfg->algorithm = alg;
    } else if (auto j = text(req, "jwks")) {
        cfg = JwtConfig::from_jwks(*j, alg);
    } else if (auto priv = text(req, "private_pem")) {
        // Everything except ES256 takes the RS256 call, including a request without "alg", whose
        // default is HS256.
        cfg = alg == Algorithm::ES256 ? JwtConfig::with_es256_keys(*priv, text(req, "public_pem").value_or(""))
                                      : JwtConfig::with_rs256_keys(*priv, text(req, "public_pem").value_or(""));
    } else {
        const auto pub = text(req, "public_pem").value_or("");
        cfg = alg == Algorithm::ES256 ? JwtConfig::es256_verify_only(pub) : JwtConfig::rs256_verify_only(pub);
    }
    // The lines below write through cfg, so a failed key setup has to leave first; handle turns it
    // into an "error" answer.
    if (!cfg) return cfg;
    if (auto i = text(req, "issuer")) cfg->issuer = *i;
    // Presence is tested, not content: "audience": [] assigns an empty list, while leaving the
    // member out keeps the config's own default. The required claims are assigned either way.
    if (member(req, "audience")) cfg->audience = texts(req, "audience");
    cfg->required_claims = texts(req, "required_claims");
    if (auto m = integer(req, "max_age_secs")) cfg->max_age_secs = static_cast<std::uint64_t>(*m);
    if (auto l = integer(req, "leeway_secs")) cfg->leeway_secs = static_cast<std::uint64_t>(*l);
    return cfg;
}

std::string claims_json(const auth::jwt::JwtClaims& c) {
    std::string out;
    auth::jwt::write_claims(out, c);
    return out;
}

JsonValue service(const JsonValue& req) {
    // c and cl are references that may bind to this object, so it has to live as long as the
    // function body.
    const JsonValue empty = JsonValue::object({});
    const JsonValue& c = member(req, "config") ? *member(req, "config") : empty;
    enterprise::TokenManagerOptions o;
    // Unlike in config_of, nothing is defaulted here: missing keys stay nullopt and
    // token_config_from_options decides what that means.
    o.algorithm = text(c, "algorithm");
    o.secret = text(c, "secret");
    o.private_key = text(c, "private_key");
    o.public_key = text(c, "public_key");
    o.jwks = text(c, "jwks");
    o.issuer = text(c, "issuer");
    auto cfg = enterprise::token_config_from_options(o);
    if (!cfg) return err(cfg.error().message);
    // The service lives for one request, so nothing held in the object itself carries over to the
    // next line of input.
    enterprise::TokenService svc(std::move(*cfg));
    JsonValue::Object out;
    // With "issue" null or absent no token is made and the request only validates.
    if (auto kind = text(req, "issue")) {
        const JsonValue& cl = member(req, "claims") ? *member(req, "claims") : empty;
        enterprise::TokenClaims claims;
        claims.subject = text(cl, "subject").value_or("");
        claims.issuer = text(cl, "issuer");
        claims.audience = text(cl, "audience");
        claims.scopes = texts(cl, "scopes");
        // Any kind other than "jwt" and "opaque" creates an API key. If creation fails, the
        // request ends there without validating its tokens.
        auto rec = *kind == "jwt" ? svc.create_jwt(claims) : *kind == "opaque" ? svc.create_opaque(claims)
                                                                                : svc.create_api_key(claims);
        if (!rec) return err(rec.error().to_string());
        out.emplace_back("token", str(rec->value));
    }
    JsonValue::Array results;
    // Results follow the order of the "validate" array, one object per token, so a caller can
    // match them by index.
    for (const auto& t : texts(req, "validate")) {
        auto v = svc.validate(t);
        JsonValue::Object r{{"status", str(std::string(v.status_text()))}};
        if (v.status == enterprise::TokenValidation::Status::Invalid) r.emplace_back("reason", str(v.reason));
        if (v.status == enterprise::TokenValidation::Status::Valid) {
            r.emplace_back("subject", str(v.claims.subject));
            if (v.claims.issuer) r.emplace_back("issuer", str(*v.claims.issuer));
            if (v.jti) r.emplace_back("jti", str(*v.jti));
        }
        results.push_back(JsonValue::object(std::move(r)));
    }
    out.emplace_back("validations", JsonValue::array(std::move(results)));
    return ok(JsonValue::object(std::move(out)));
}

JsonValue handle(const JsonValue& req) {
    const std::string op = text(req, "op").value_or("");
    if (op == "canonical") {
        auto t = base::json::canonical_json_text(member(req, "value") ? *member(req, "value") : JsonValue{});
        return t ? ok(str(*t)) : err("nested too deeply");
    }
    // Both operations above return before config_of because their requests carry no top-level key.
    // An unknown op does pass through it, so a key error is reported ahead of "unknown op".
    if (op == "service") return service(req);
    auto cfg = config_of(req);
    if (!cfg) return err(cfg.error().to_string());
    if (op == "sign") {
        // read_claims takes text, so the claims tree is written out and read back; claims it
        // refuses are answered as an error before anything is signed.
        std::string claims_text;
        base::json::write_json_value(claims_text, member(req, "claims") ? *member(req, "claims") : JsonValue{});
        auto claims = auth::jwt::read_claims(claims_text);
        if (!claims) return err(claims.error().to_string());
        auto token = auth::jwt::sign_jwt(*claims, *cfg);
        return token ? ok(str(*token)) : err(token.error().to_string());
    }
    if (op == "verify") {
        // Every kind of key goes through this one call, shared secrets and single PEM keys
        // included.
        auto claims = auth::jwt::verify_jwt_with_jwks(text(req, "token").value_or(""), *cfg);
        // Parsing the written claims again nests them in the answer as an object instead of a
        // quoted string.
        return claims ? ok(parse(claims_json(*claims))) : err(claims.error().to_string());
    }
    return err("unknown op: " + op);
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        base::json::Reader r(line);
        auto req = base::json::read_json_value(r);
        // A line that does not read still gets an answer and the loop goes on, so answers stay
        // paired with requests.
        JsonValue answer = req ? handle(*req) : err("bad request: " + req.error().to_string());
        std::string out;
        base::json::write_json_value(out, answer);
        // Flushing each line lets a peer wait for this answer before it sends its next request;
        // buffered output could leave both sides waiting.
        std::cout << out << '\n' << std::flush;
    }
    return 0;
}
