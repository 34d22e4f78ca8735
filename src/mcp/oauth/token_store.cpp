/*
 * Keeps token responses in a mutex-guarded map behind the asynchronous TokenStore interface. Each
 * operation does its work in an inner block, so the lock is released before the coroutine
 * finishes, and none of them awaits anything.
 */
#include "mcp/oauth/token_store.hpp"

namespace vantiro::mcp::oauth {

boost::asio::awaitable<OAuth2Result<base::Unit>> InMemoryTokenStore::put(std::string key, OAuth2TokenResponse token) {
    {
        std::lock_guard lock(mutex_);
        tokens_.insert_or_assign(std::move(key), std::move(token));
    }
    co_return base::Unit{};
}

boost::asio::awaitable<OAuth2Result<std::optional<OAuth2TokenResponse>>> InMemoryTokenStore::get(std::string key) {
    std::optional<OAuth2TokenResponse> found;
    {
        std::lock_guard lock(mutex_);
        // Copied while the lock is held, so a later put or remove of this key does not affect what
        // the caller received.
        if (auto it = tokens_.find(key); it != tokens_.end()) found = it->second;
    }
    co_return found;
}

boost::asio::awaitable<OAuth2Result<base::Unit>> InMemoryTokenStore::remove(std::string key) {
    {
        std::lock_guard lock(mutex_);
        tokens_.erase(key);
    }
    co_return base::Unit{};
}

}  // namespace vantiro::mcp::oauth
