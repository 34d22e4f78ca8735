#pragma once
// The guard in front of the automatic fetch of an identity provider's key
// set: the key-set URL comes from a remote discovery document, so it is
// checked before anything is fetched, and the fetching client resolves names
// through the outbound address guard (private and loopback addresses
// dropped) and follows no redirects.
#include <chrono>
#include <memory>
#include <string_view>

#include "base/async/runtime.hpp"
#include "base/http/http_client.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise {

// SsoError::Configuration with the reason when the URL is refused. With
// `allow_loopback`, plain http and loopback addresses and names pass.
base::Result<Unit, SsoError> validate_jwks_uri(std::string_view uri, bool allow_loopback);

// The same checks for another endpoint a remote document names; the refusals
// read "refusing {action}: {field} ..." ("refusing token request:
// token_endpoint 'https://...' targets ...").
base::Result<Unit, SsoError> validate_idp_endpoint(std::string_view uri, std::string_view action,
                                                   std::string_view field, bool allow_loopback);

// A client with the given time-out per request, no redirects, and loopback
// never allowed. SsoError::ProviderUnavailable when it cannot be built.
base::Result<std::shared_ptr<base::http::HttpClient>, SsoError> build_jwks_http_client(
    std::shared_ptr<async::Runtime> runtime, std::chrono::milliseconds timeout);

// The same client for another endpoint; `what` names it in the build failure
// ("failed to build {what} HTTP client: {}").
base::Result<std::shared_ptr<base::http::HttpClient>, SsoError> build_guarded_idp_client(
    std::shared_ptr<async::Runtime> runtime, std::chrono::milliseconds timeout, std::string_view what);

}  // namespace vantiro::enterprise
