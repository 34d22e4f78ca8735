#pragma once
// The OAuth client operations that the Python class OAuth2Client makes, each
// as one operation for the blocking bridge (engine_call.hpp); each holds the
// client it runs on until it ends.
#include <memory>
#include <string>

#include "mcp/oauth/oauth_client.hpp"
#include "python/engine/engine_call.hpp"

namespace vantiro::py {

using OAuthClientPtr = std::shared_ptr<const mcp::oauth::OAuth2Client>;
template <class T>
using OAuthOutcome = mcp::oauth::OAuth2Result<T>;

EngineCall<OAuthOutcome<mcp::oauth::OAuth2TokenResponse>> oauth_redeem_call(OAuthClientPtr client,
                                                                            base::crypto::SecretString code,
                                                                            base::crypto::SecretString verifier);
EngineCall<OAuthOutcome<mcp::oauth::OAuth2TokenResponse>> oauth_refresh_call(OAuthClientPtr client,
                                                                             base::crypto::SecretString refresh);
EngineCall<OAuthOutcome<base::Unit>> oauth_cache_call(OAuthClientPtr client, std::string key,
                                                      mcp::oauth::OAuth2TokenResponse token);
EngineCall<OAuthOutcome<mcp::oauth::OAuth2TokenResponse>> oauth_valid_token_call(OAuthClientPtr client,
                                                                                 std::string key);
EngineCall<OAuthOutcome<base::Unit>> oauth_revoke_call(OAuthClientPtr client, std::string endpoint,
                                                       base::crypto::SecretString token, std::string hint);

}  // namespace vantiro::py
