// Streaming SipHash-1-3: the standard SipHash construction with one
// compression round per 8-byte block and three finalisation rounds.
#include "base/hash/hash.hpp"

#include <bit>

#include "base/text/encoding.hpp"

namespace vantiro::base {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

inline void compress(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                     std::uint64_t m) {
    // The word enters v3 before the round and v0 after it; both are needed for the standard
    // digest.
    v3 ^= m;
    sip_round(v0, v1, v2, v3);  // c = 1
    v0 ^= m;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    return m;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

// Between calls ntail_ stays below 8: a filled tail is compressed at once, and leftover bytes wait
// for the next write or for finish. Writing 5 bytes and then 6 compresses one word and leaves 3
// bytes in tail_.
void SipHasher13::write(std::span<const std::uint8_t> bytes) {
    length_ += bytes.size();
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // Complete a pending partial block first.
    while (ntail_ != 0 && n != 0) {
        tail_ |= std::uint64_t{*p} << (8 * ntail_);
        ++p;
        --n;
        if (++ntail_ == 8) {
            compress(v0_, v1_, v2_, v3_, tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    // If input remains here the tail is empty, so whole words can be read straight from it.
    for (; n >= 8; p += 8, n -= 8) compress(v0_, v1_, v2_, v3_, load_le64(p));
    for (; n != 0; ++p, --n) {
        tail_ |= std::uint64_t{*p} << (8 * ntail_);
        ++ntail_;
    }
}

void SipHasher13::write(std::string_view text) { write(base::as_bytes(text)); }

// Runs on copies of the state, so writing may go on afterwards.
std::uint64_t SipHasher13::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The top byte is the total length modulo 256. tail_ holds at most 7 bytes, so the two cannot
    // overlap, and the length separates inputs that differ only in a few trailing zero bytes.
    const std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
    compress(v0, v1, v2, v3, b);
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);  // d = 3
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace vantiro::base
