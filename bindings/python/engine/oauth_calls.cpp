/*
 * Turns the OAuth client's token operations into engine calls. Each function first obtains the
 * awaitable from the client, then moves the client and the awaitable into one wrapping coroutine,
 * which engine_call pairs with an output slot.
 */
#include "python/engine/oauth_calls.hpp"

#include <utility>

#include "python/engine/engine_operation.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::py {

namespace {

// Keeps the client alive for as long as its operation runs.
template <class T>
boost::asio::awaitable<T> holding(OAuthClientPtr client, boost::asio::awaitable<T> operation) {
    // The result is kept in a local so that the client can be let go before it is handed on. When
    // the output slot is filled, this reference is already gone; if the operation throws, the
    // frame's destruction drops it instead.
    T out = co_await std::move(operation);
    client.reset();
    co_return out;
}

}  // namespace

EngineCall<OAuthOutcome<mcp::oauth::OAuth2TokenResponse>> oauth_redeem_call(OAuthClientPtr client,
                                                                            base::crypto::SecretString code,
                                                                            base::crypto::SecretString verifier) {
    // This must stay a separate statement: inside the holding call, the order of argument
    // evaluation is unspecified, so client could be moved from before it is dereferenced. The
    // functions below follow the same order.
    auto op = client->redeem_authorization_code(std::move(code), std::move(verifier));
    return engine_call(holding(std::move(client), std::move(op)));
}

EngineCall<OAuthOutcome<mcp::oauth::OAuth2TokenResponse>> oauth_refresh_call(OAuthClientPtr client,
                                                                             base::crypto::SecretString refresh) {
    auto op = client->refresh_token(std::move(refresh));
    return engine_call(holding(std::move(client), std::move(op)));
}

EngineCall<OAuthOutcome<base::Unit>> oauth_cache_call(OAuthClientPtr client, std::string key,
                                                      mcp::oauth::OAuth2TokenResponse token) {
    // Success carries no data here, but the outcome still has to reach the caller to report a
    // failure.
    auto op = client->cache_token(std::move(key), std::move(token));
    return engine_call(holding(std::move(client), std::move(op)));
}

EngineCall<OAuthOutcome<mcp::oauth::OAuth2TokenResponse>> oauth_valid_token_call(OAuthClientPtr client,
                                                                                 std::string key) {
    auto op = client->get_valid_token(std::move(key));
    return engine_call(holding(std::move(client), std::move(op)));
}

EngineCall<OAuthOutcome<base::Unit>> oauth_revoke_call(OAuthClientPtr client, std::string endpoint,
                                                       base::crypto::SecretString token, std::string hint) {
    auto op = client->revoke_token(std::move(endpoint), std::move(token), std::move(hint));
    return engine_call(holding(std::move(client), std::move(op)));
}

}  // namespace vantiro::py
