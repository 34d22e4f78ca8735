#pragma once
// API keys: the configured keys are kept only as SHA-256 digests; a
// presented key is accepted when its digest equals one of them, compared in
// constant time over every configured digest.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::auth {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_digest(std::string_view bytes);

struct ApiKeyConfig {
    // One digest per configured key, in the order given; duplicates kept.
    std::vector<Sha256Digest> key_hashes;
    // Request header carrying the key. Default "X-API-Key".
    std::string header_name = "X-API-Key";
    // Query parameter that may carry the key instead. Default none.
    std::optional<std::string> query_param;

    static ApiKeyConfig create(const std::vector<std::string>& valid_keys);
    std::size_t key_count() const { return key_hashes.size(); }
    // Takes the same time whatever the configured digests hold.
    bool validate(std::string_view presented) const;
};

// What a request carries once its key was accepted.
struct ApiKeyIdentity {
    // The first 8 bytes of the key (shortened to end on a character
    // boundary), or the whole key when it is shorter.
    std::string key_prefix;
    static ApiKeyIdentity of(std::string_view accepted_key);
};

}  // namespace vantiro::auth
