#pragma once
// KeyedTextHash: a hash of texts for tables whose keys come from outside,
// SipHash-1-3 keyed from the operating system's random source when the hash
// object is made. Keys chosen to collide cannot be computed without the key,
// and the walk order of a table differs between processes. Copies share the
// key, so every shard of one store can take a copy.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/hash/hash.hpp"

namespace vantiro::base {

class KeyedTextHash {
public:
    using is_transparent = void;

    KeyedTextHash() {
        std::array<std::uint8_t, 16> seed{};
        os_random(seed);
        for (int i = 0; i < 8; ++i) {
            k0_ |= static_cast<std::uint64_t>(seed[i]) << (8 * i);
            k1_ |= static_cast<std::uint64_t>(seed[8 + i]) << (8 * i);
        }
    }
    std::uint64_t operator()(std::string_view key) const noexcept {
        SipHasher13 h(k0_, k1_);
        h.write(key);
        return h.finish();
    }

private:
    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

}  // namespace vantiro::base
