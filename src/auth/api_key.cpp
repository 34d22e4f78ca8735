#include "auth/api_key.hpp"

#include "base/crypto/mac.hpp"

namespace vantiro::auth {

Sha256Digest sha256_digest(std::string_view bytes) {
    base::crypto::MacBuffer buf;
    base::crypto::digest(base::crypto::Digest::Sha256, bytes, buf);
    Sha256Digest d;
    std::copy(buf.begin(), buf.begin() + 32, d.begin());
    return d;
}

ApiKeyConfig ApiKeyConfig::create(const std::vector<std::string>& valid_keys) {
    ApiKeyConfig c;
    c.key_hashes.reserve(valid_keys.size());
    for (const auto& k : valid_keys) c.key_hashes.push_back(sha256_digest(k));
    return c;
}

bool ApiKeyConfig::validate(std::string_view presented) const {
    const Sha256Digest d = sha256_digest(presented);
    if (key_hashes.empty()) return false;
    // No early exit within a digest nor across digests.
    std::uint8_t matched = 0;
    for (const auto& h : key_hashes) {
        std::uint8_t diff = 0;
        for (std::size_t i = 0; i < d.size(); ++i) diff |= static_cast<std::uint8_t>(h[i] ^ d[i]);
        // 1 when diff == 0, without a branch.
        matched |= static_cast<std::uint8_t>(((static_cast<unsigned>(diff) - 1u) >> 8) & 1u);
    }
    return matched != 0;
}

ApiKeyIdentity ApiKeyIdentity::of(std::string_view key) {
    std::size_t n = std::min<std::size_t>(key.size(), 8);
    // Do not cut a multi-byte character: step back to its first byte.
    while (n < key.size() && n > 0 && (static_cast<unsigned char>(key[n]) & 0xc0) == 0x80) --n;
    return {std::string(key.substr(0, n))};
}

}  // namespace vantiro::auth
