/*
 * Turns an `OAuth2Error` into the text callers see, placing `detail` after a fixed prefix for the
 * kinds that carry one; the other two have fixed texts and ignore it.
 */
#include "mcp/oauth/oauth_error.hpp"

#include <fmt/format.h>

namespace vantiro::mcp::oauth {

std::string OAuth2Error::to_string() const {
    switch (kind) {
        case Kind::InvalidEndpoint: return fmt::format("invalid endpoint: {}", detail);
        case Kind::InsecureScheme:
            return "insecure endpoint scheme: HTTPS required (set allow_insecure_localhost=true for tests)";
        case Kind::MissingField: return fmt::format("missing required field: {}", detail);
        case Kind::TokenEndpointRejected: return fmt::format("token endpoint rejected request: {}", detail);
        case Kind::StateMismatch: return "state parameter mismatch \u2014 possible CSRF / replay";
        case Kind::Transport: return fmt::format("transport error: {}", detail);
        case Kind::MalformedTokenResponse: return fmt::format("malformed token response: {}", detail);
    }
    // Reached only when `kind` holds no listed value. Without a default case, compilers can warn
    // about an enumerator missing above.
    return detail;
}

}  // namespace vantiro::mcp::oauth
