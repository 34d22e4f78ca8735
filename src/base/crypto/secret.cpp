/*
 * Overwrites buffers that held secrets, compares bytes without an early exit and draws random
 * bytes from OpenSSL. The string and vector wipers go through wipe(), which reports each region to
 * one process-wide observer if set.
 */
#include "base/crypto/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <stdexcept>

namespace vantiro::base::crypto {

namespace {
std::atomic<testing::WipeObserver> g_observer{nullptr};
}  // namespace

void testing::set_wipe_observer(WipeObserver observer) { g_observer.store(observer); }

void wipe(void* data, std::size_t size) {
    if (data == nullptr || size == 0) return;
    OPENSSL_cleanse(data, size);
    if (auto* observe = g_observer.load(std::memory_order_relaxed)) observe(data, size);
}

void wipe_string(std::string& s) {
    // The buffer holds capacity() + 1 bytes (the terminator), inline or not.
    wipe(s.data(), s.capacity());
    // Must follow the wipe: shrink_to_fit may release the buffer, after which its old bytes are
    // out of reach.
    s.clear();
    s.shrink_to_fit();
}

void wipe_bytes(std::vector<std::uint8_t>& v) {
    wipe(v.data(), v.capacity());
    v.clear();
    v.shrink_to_fit();
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_equal(std::string_view a, std::string_view b) {
    return ct_equal(std::span{reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                    std::span{reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // RAND_bytes returns 1 only on success; throwing stops the caller from using an unfilled
    // buffer.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("the random generator failed");
    }
}

}  // namespace vantiro::base::crypto
