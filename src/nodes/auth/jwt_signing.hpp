#pragma once
// The signing bounds of JWTAuthNode: fixed 60-second windows per node and
// one process-wide ceiling that configurations may lower but never raise.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "auth/jwt/algorithm.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::auth {

class SigningWindow {
public:
    SigningWindow(std::uint32_t limit, std::chrono::steady_clock::time_point start) : start_(start), limit_(limit) {}
    // Admits one signature at `now`: the window restarts when 60 s or more
    // have passed since its start; false when it is full.
    bool admit(std::chrono::steady_clock::time_point now);
    std::uint32_t limit() const {
        std::lock_guard lock(mutex_);
        return limit_;
    }
    void set_limit(std::uint32_t limit) {
        std::lock_guard lock(mutex_);
        limit_ = limit;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point start_;
    std::uint32_t limit_;
    std::uint32_t count_ = 0;
};

// Installs the process ceiling (600 unless a value is requested) or lowers
// an installed one; raising an asserted ceiling is refused.
NodeOutcome<base::Unit> assert_process_ceiling(std::optional<std::uint32_t> requested);
// The installed ceiling, 0 when none is.
std::uint32_t process_ceiling_limit();

// Signs `claims` (an object gets "iat" and "exp") with `key`: the secret's
// bytes for HMAC, a PEM private key otherwise, counted against `bound` and
// the process ceiling when asymmetric.
NodeOutcome<ValueMap> sign_token(const Value& claims, std::string_view key, vantiro::auth::jwt::Algorithm algorithm,
                                 std::int64_t expiry_seconds, SigningWindow* bound);

}  // namespace vantiro::nodes::auth
