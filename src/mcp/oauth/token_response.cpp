/*
 * Pulls an OAuth token answer, or the error code of a refused request, out of a JSON body without
 * building a tree of values. Both readers drive a json::Reader in the same order: begin_map, then
 * next_key, parse_object_colon and one value for each member, then end_map and end. read_wire
 * fills the response and read_token_response turns its error into text, while extract_oauth_error
 * folds every failure into one fallback word. The current time is passed in rather than read here,
 * so the same body and time give the same expires_at.
 */
#include "mcp/oauth/token_response.hpp"

#include <chrono>

#include "base/json/codec.hpp"
#include "base/json/reader.hpp"

namespace vantiro::mcp::oauth {

namespace json = base::json;

std::uint64_t unix_seconds_now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // duration_cast drops the fraction, so 12.9 seconds give 12. The count is signed, and a clock
    // set before the epoch would turn into a huge number if it were cast unchecked: -1 would
    // become the largest 64-bit value.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

constexpr std::string_view kWire = "struct OAuth2TokenWire";

// The values double as indexes into read_wire's seen array. Other must stay last, because it is
// also the size of that array and has no place in it.
enum Member : unsigned { AccessToken, TokenType, ExpiresIn, RefreshToken, Scope, IdToken, Other };

Member member_of(std::string_view key) {
    if (key == "access_token") return AccessToken;
    if (key == "token_type") return TokenType;
    if (key == "expires_in") return ExpiresIn;
    if (key == "refresh_token") return RefreshToken;
    if (key == "scope") return Scope;
    if (key == "id_token") return IdToken;
    return Other;
}

// A string or null member, read straight into the wiping text.
json::JResult<std::optional<SecretString>> read_optional_secret(json::Reader& r) {
    auto null = r.take_null();
    if (!null) return base::unexpected(std::move(null.error()));
    if (*null) return std::optional<SecretString>{};
    auto s = r.read_str("a string");
    if (!s) return base::unexpected(std::move(s.error()));
    return std::optional<SecretString>(SecretString(*s));
}

// Defaults come from OAuth2TokenResponse itself: a member that is absent from the body leaves its
// field untouched. With now = 1000 and no expires_in, the result has expires_in 3600 and
// expires_at 4600.
json::JResult<OAuth2TokenResponse> read_wire(json::Reader& r, std::uint64_t now) {
    OAuth2TokenResponse out;
    bool seen[Other] = {};
    if (auto b = r.begin_map(kWire); !b) return base::unexpected(std::move(b.error()));
    // The loop is a lambda called on the spot, so that its early returns leave only the loop and
    // end_map still runs afterwards.
    auto members = [&]() -> json::JResult<base::Unit> {
        for (;;) {
            auto key = r.next_key();
            if (!key) return base::unexpected(std::move(key.error()));
            if (!*key) return base::Unit{};
            const Member m = member_of(**key);
            // Checked before the colon and the value are read, so a repeated name fails whatever
            // its second value is. Unknown names may repeat. The test for Other must come first,
            // since seen[Other] would lie past the end of the array.
            if (m != Other && seen[m]) return base::unexpected(r.fix_position(json::duplicate_field(**key)));
            if (auto c = r.parse_object_colon(); !c) return base::unexpected(std::move(c.error()));
            if (m != Other) seen[m] = true;
            switch (m) {
                case AccessToken: {
                    auto s = r.read_str("a string");
                    if (!s) return base::unexpected(std::move(s.error()));
                    out.access_token = SecretString(*s);
                    break;
                }
                case TokenType: {
                    auto s = r.read_string("a string");
                    if (!s) return base::unexpected(std::move(s.error()));
                    out.token_type = std::move(*s);
                    break;
                }
                case ExpiresIn: {
                    // No null check here or for access_token and token_type: for these members a
                    // null goes to the typed read and is an error, not a request for the default.
                    auto n = json::Codec<std::uint64_t>::read(r);
                    if (!n) return base::unexpected(std::move(n.error()));
                    out.expires_in = *n;
                    break;
                }
                case RefreshToken:
                case IdToken: {
                    auto s = read_optional_secret(r);
                    if (!s) return base::unexpected(std::move(s.error()));
                    (m == RefreshToken ? out.refresh_token : out.id_token) = std::move(*s);
                    break;
                }
                case Scope: {
                    auto null = r.take_null();
                    if (!null) return base::unexpected(std::move(null.error()));
                    // A null scope leaves the optional empty, just as if the member were absent,
                    // but it still counts as seen.
                    if (*null) break;
                    auto s = r.read_string("a string");
                    if (!s) return base::unexpected(std::move(s.error()));
                    out.scope = std::move(*s);
                    break;
                }
                case Other:
                    // The value must be consumed even though it is not wanted, or the next
                    // next_key would start in the middle of it.
                    if (auto skipped = r.skip_value(); !skipped) return base::unexpected(std::move(skipped.error()));
                    break;
            }
        }
    }();
    // Both outcomes are gathered before either is examined. A failure inside a member is reported
    // first, as it is the earlier cause; the error from closing the object counts only when the
    // members were read.
    auto closed = r.end_map();
    if (!members) return base::unexpected(std::move(members.error()));
    if (!closed) return base::unexpected(std::move(closed.error()));
    // seen tells a missing token from one that was present, which the default-constructed field
    // could not do on its own.
    if (!seen[AccessToken]) return base::unexpected(r.fix_position(json::missing_field("access_token")));
    if (auto e = r.end(); !e) return base::unexpected(std::move(e.error()));
    out.expires_at = saturating_add(now, out.expires_in);
    return out;
}

}  // namespace

base::Result<OAuth2TokenResponse, std::string> read_token_response(std::string_view body, std::uint64_t now) {
    json::Reader reader(body);
    auto r = read_wire(reader, now);
    if (!r) return base::unexpected(r.error().to_string());
    return std::move(*r);
}

// The whole body has to be well formed before its error counts. A body cut off after
// {"error":"invalid_grant" therefore gives "unknown_error", although the member itself was read.
std::string extract_oauth_error(std::string_view body) {
    json::Reader r(body);
    if (auto b = r.begin_map("a map"); !b) return "unknown_error";
    std::optional<std::string> error;
    for (;;) {
        auto key = r.next_key();
        if (!key) return "unknown_error";
        if (!*key) break;
        const bool is_error = **key == "error";
        if (!r.parse_object_colon()) return "unknown_error";
        // Looks at the first character of the value to choose the path: a quote means read_string
        // can take it, while a number, object or null is skipped instead of failing the whole
        // body.
        if (is_error && r.parse_whitespace() == '"') {
            auto s = r.read_string("a string");
            if (!s) return "unknown_error";
            // A repeated member: the last one counts, as a JSON object reader keeps it.
            error = std::move(*s);
        } else {
            // A later non-string value also replaces an earlier string: {"error":"a","error":1}
            // ends with no error text and so gives "unknown_error".
            if (is_error) error.reset();
            if (!r.skip_value()) return "unknown_error";
        }
    }
    if (!r.end_map() || !r.end()) return "unknown_error";
    return error.value_or("unknown_error");
}

}  // namespace vantiro::mcp::oauth
