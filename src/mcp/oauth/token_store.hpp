#pragma once
// Where an OAuth client keeps token responses under keys its caller
// chooses. Implementations are shared by reference counting and used from
// asynchronous code; each operation yields its value or an OAuth2Error.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "mcp/oauth/oauth_error.hpp"
#include "mcp/oauth/token_response.hpp"

namespace vantiro::mcp::oauth {

class TokenStore {
public:
    virtual ~TokenStore() = default;
    // Stores the response under `key`, replacing what the key held.
    virtual boost::asio::awaitable<OAuth2Result<base::Unit>> put(std::string key, OAuth2TokenResponse token) = 0;
    // A copy of the response stored under `key`, or none.
    virtual boost::asio::awaitable<OAuth2Result<std::optional<OAuth2TokenResponse>>> get(std::string key) = 0;
    // Deletes the key's response; a missing key is no error.
    virtual boost::asio::awaitable<OAuth2Result<base::Unit>> remove(std::string key) = 0;
};

// A map in memory, private to its client. The lock is held only while the
// map is read or changed, never across a suspension; replaced and removed
// responses wipe their tokens as they go. Never fails.
class InMemoryTokenStore final : public TokenStore {
public:
    boost::asio::awaitable<OAuth2Result<base::Unit>> put(std::string key, OAuth2TokenResponse token) override;
    boost::asio::awaitable<OAuth2Result<std::optional<OAuth2TokenResponse>>> get(std::string key) override;
    boost::asio::awaitable<OAuth2Result<base::Unit>> remove(std::string key) override;

private:
    std::mutex mutex_;
    std::unordered_map<std::string, OAuth2TokenResponse> tokens_;  // guarded by mutex_
};

}  // namespace vantiro::mcp::oauth
