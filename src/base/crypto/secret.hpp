#pragma once
// Secret material: wiping and constant-time comparison.
//
// Buffers that held a secret (HMAC keys, private-key text, decoded private
// key bytes) are overwritten with zeros through OPENSSL_cleanse, which the
// compiler cannot drop, before the memory goes back to the allocator.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::base::crypto {

void wipe(void* data, std::size_t size);
// Zeros the used length and then the whole reserved capacity, then empties
// and releases the buffer.
void wipe_string(std::string& s);
void wipe_bytes(std::vector<std::uint8_t>& v);

// Equal length and equal bytes; the bytes are compared without an early exit
// (CRYPTO_memcmp). Lengths are not secret.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ct_equal(std::string_view a, std::string_view b);

// A byte buffer that wipes itself when it is destroyed or reassigned.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> b) : v_(b.begin(), b.end()) {}
    explicit SecretBytes(std::string_view s) : v_(s.begin(), s.end()) {}
    explicit SecretBytes(std::vector<std::uint8_t>&& v) : v_(std::move(v)) {}
    SecretBytes(const SecretBytes& o) : v_(o.v_) {}
    SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) { wipe_bytes(v_); v_ = o.v_; }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) { wipe_bytes(v_); v_ = std::move(o.v_); o.v_.clear(); }
        return *this;
    }
    ~SecretBytes() { wipe_bytes(v_); }

    std::span<const std::uint8_t> bytes() const { return v_; }
    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }

private:
    std::vector<std::uint8_t> v_;
};

namespace testing {
// Called by wipe() after each region is cleansed, with the region: lets tests
// see that secret buffers were zeroed before release. Null to remove.
using WipeObserver = void (*)(const void* data, std::size_t size);
void set_wipe_observer(WipeObserver observer);
}  // namespace testing

// Bytes from the process's cryptographically secure generator (OpenSSL's
// DRBG, per thread, seeded and reseeded from the operating system).
void random_bytes(std::span<std::uint8_t> out);

}  // namespace vantiro::base::crypto
