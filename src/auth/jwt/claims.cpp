/*
 * Builds JWT claim sets and converts them to and from JSON. Writing emits the named members in a
 * fixed order and then the extra ones. Reading enters the object, lets visit dispatch each key to
 * its field or to the extra map, and then checks that nothing follows the object. Named members
 * may appear once, and sub, exp and iat must be present; the first error ends the read.
 */
#include "auth/jwt/claims.hpp"

#include <chrono>

#include "base/json/codec.hpp"

namespace vantiro::auth::jwt {

namespace json = base::json;
using json::JResult;
using json::Reader;

// A clock set before 1970 gives a negative count, which is clamped because the unsigned cast would
// wrap it to a huge time.
std::uint64_t unix_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The clock is read once, so exp and iat differ by exactly 3600 seconds.
JwtClaims JwtClaims::create(std::string sub) {
    JwtClaims c;
    c.sub = std::move(sub);
    c.iat = unix_now();
    c.exp = c.iat + 3600;
    return c;
}
// These setters work on an rvalue and return the record by value, so they chain as
// create("u").with_role("admin"); a named record must be passed through std::move first.
JwtClaims JwtClaims::with_role(std::string r) && { role = std::move(r); return std::move(*this); }
JwtClaims JwtClaims::with_tenant_id(std::string t) && { tenant_id = std::move(t); return std::move(*this); }
JwtClaims JwtClaims::with_issuer(std::string i) && { iss = std::move(i); return std::move(*this); }

namespace {

void write_list(std::string& out, const std::vector<std::string>& v) {
    json::Codec<std::vector<std::string>>::write(out, v);
}

// The leading comma means a member must already have been written; write_claims guarantees this by
// emitting "sub" itself.
void member(std::string& out, std::string_view key) {
    out += ',';
    json::write_string(out, key);
    out += ':';
}

constexpr std::string_view k_expecting = "struct JwtClaims";

// The values 0 to 7 index both k_names and the seen array in visit, so all three must stay in
// step. Extra is 8, one past the end, and must not be used as an index.
enum Field { Sub, Role, Tenant, Exp, Iat, Iss, Aud, Perms, Extra };

Field field_of(std::string_view k) {
    if (k == "sub") return Sub;
    if (k == "role") return Role;
    if (k == "tenant_id") return Tenant;
    if (k == "exp") return Exp;
    if (k == "iat") return Iat;
    if (k == "iss") return Iss;
    if (k == "aud") return Aud;
    if (k == "permissions") return Perms;
    return Extra;
}

constexpr std::string_view k_names[] = {"sub", "role", "tenant_id", "exp", "iat", "iss", "aud", "permissions"};

JResult<std::uint64_t> read_u64(Reader& r) { return json::Codec<std::uint64_t>::read(r); }

// Consumes members until the object closes, filling c as it goes, so c may be partly filled when
// an error is returned. view may be null; the payload is accepted or refused the same way without
// it.
JResult<json::Unit> visit(Reader& r, JwtClaims& c, RegisteredView* view) {
    bool seen[8] = {};
    bool nbf_seen = false;
    while (true) {
        auto key = r.next_key();
        if (!key) return base::unexpected(std::move(key.error()));
        if (!*key) break;
        std::string k(**key);
        const Field f = field_of(k);
        // A repeated named member is refused before its value is read, so the first value is not
        // overwritten.
        if (f != Extra && seen[f]) return base::unexpected(json::duplicate_field(k_names[f]));
        if (auto colon = r.parse_object_colon(); !colon) return base::unexpected(std::move(colon.error()));
        // The lambdas below cannot return from visit, so a failed read is parked in step and
        // checked after the switch.
        JResult<json::Unit> step = json::Unit{};
        auto set_text = [&](std::optional<std::string>& dst) {
            auto v = json::Codec<std::optional<std::string>>::read(r);
            if (!v) step = base::unexpected(std::move(v.error()));
            else dst = std::move(*v);
        };
        auto set_list = [&](std::optional<std::vector<std::string>>& dst) {
            auto v = json::Codec<std::optional<std::vector<std::string>>>::read(r);
            if (!v) step = base::unexpected(std::move(v.error()));
            else dst = std::move(*v);
        };
        switch (f) {
            case Sub: {
                auto v = json::Codec<std::string>::read(r);
                if (!v) step = base::unexpected(std::move(v.error()));
                else c.sub = std::move(*v);
                break;
            }
            case Exp: case Iat: {
                auto v = read_u64(r);
                if (!v) step = base::unexpected(std::move(v.error()));
                else (f == Exp ? c.exp : c.iat) = *v;
                break;
            }
            case Role: set_text(c.role); break;
            case Tenant: set_text(c.tenant_id); break;
            case Iss: set_text(c.iss); break;
            case Aud: set_list(c.aud); break;
            case Perms: set_list(c.permissions); break;
            case Extra: {
                auto v = json::read_json_value(r);
                if (!v) return base::unexpected(std::move(v.error()));
                // "nbf" is checked here but still stored in extra, so it survives being written
                // out again.
                if (k == "nbf") {
                    // The registered-claim view refuses a repeated "nbf"
                    // although the extra map would keep the later value.
                    if (nbf_seen) return base::unexpected(json::duplicate_field("nbf"));
                    nbf_seen = true;
                    if (view && v->kind() == json::JsonValue::Kind::Number) {
                        const auto& n = v->as_number();
                        // Fractions are truncated, so 1700000000.9 becomes 1700000000. The upper
                        // bound is 2^64, since converting a double that is negative or that large
                        // to uint64_t is undefined. Other values leave view->nbf empty without
                        // failing the read.
                        if (n.kind == json::Number::Kind::U64) view->nbf = n.u;
                        else if (n.kind == json::Number::Kind::F64 && n.f >= 0 && n.f < 1.8446744073709552e19)
                            view->nbf = static_cast<std::uint64_t>(n.f);
                    }
                }
                // For unknown keys other than "nbf", a repeat replaces the earlier value.
                c.extra.insert_or_assign(std::move(k), std::move(*v));
                break;
            }
        }
        if (!step) return step;
        if (f != Extra) seen[f] = true;
    }
    // Checked in this order, so a payload lacking several of these reports "sub" first.
    for (Field f : {Sub, Exp, Iat}) {
        if (!seen[f]) return base::unexpected(json::missing_field(k_names[f]));
    }
    return json::Unit{};
}

}  // namespace

// Appends to out without clearing it. A record with sub "u", iat 0 and exp 3600 and nothing else
// gives {"sub":"u","exp":3600,"iat":0}; the two times are written even when zero.
void write_claims(std::string& out, const JwtClaims& c) {
    out += "{\"sub\":";
    json::write_string(out, c.sub);
    if (c.role) { member(out, "role"); json::write_string(out, *c.role); }
    if (c.tenant_id) { member(out, "tenant_id"); json::write_string(out, *c.tenant_id); }
    member(out, "exp");
    out += std::to_string(c.exp);
    member(out, "iat");
    out += std::to_string(c.iat);
    if (c.iss) { member(out, "iss"); json::write_string(out, *c.iss); }
    if (c.aud) { member(out, "aud"); write_list(out, *c.aud); }
    if (c.permissions) { member(out, "permissions"); write_list(out, *c.permissions); }
    // Keys are written as they stand, so extra must not hold a named member's key: read_claims
    // would refuse the resulting duplicate.
    for (const auto& [k, v] : c.extra) {
        member(out, k);
        json::write_json_value(out, v);
    }
    out += '}';
}

JResult<JwtClaims> read_claims(std::string_view text, RegisteredView* view) {
    Reader r(text);
    JwtClaims c;
    const int ch = r.parse_whitespace();
    if (ch != '{') {
        // A negative character means the input ended before any value began.
        if (ch < 0) return base::unexpected(r.peek_error(json::msg::eof_value));
        return base::unexpected(r.fix_position(r.peek_invalid_type(k_expecting)));
    }
    if (auto e = r.enter_container(); !e) return base::unexpected(std::move(e.error()));
    auto body = visit(r, c, view);
    // The object is closed even when visit failed, but the body's error is returned in preference
    // to one from closing.
    auto end = r.end_map();
    // Duplicate and missing field errors are built from a name alone, so the position is supplied
    // here.
    if (!body) return base::unexpected(r.fix_position(std::move(body.error())));
    if (!end) return base::unexpected(std::move(end.error()));
    if (auto e = r.end(); !e) return base::unexpected(std::move(e.error()));
    return c;
}

}  // namespace vantiro::auth::jwt
