#pragma once
// KeyedTextHash: SipHash of texts keyed with values from the operating
// system's random source, drawn when the hash is built. Stores whose keys come
// from workflow data use it, so that nobody can choose keys that all land in
// one bucket; the walk order of such a store differs between instances.
// Transparent: pair it with std::equal_to<> to look std::string keys up by
// std::string_view without a copy.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/hash/hash.hpp"

namespace vantiro::nodes {

class KeyedTextHash {
public:
    using is_transparent = void;

    KeyedTextHash() {
        std::array<std::uint8_t, 16> seed{};
        base::os_random(seed);
        for (int i = 0; i < 8; ++i) {
            k0_ |= static_cast<std::uint64_t>(seed[i]) << (8 * i);
            k1_ |= static_cast<std::uint64_t>(seed[8 + i]) << (8 * i);
        }
    }
    std::uint64_t operator()(std::string_view key) const noexcept {
        base::SipHasher13 h(k0_, k1_);
        h.write(key);
        return h.finish();
    }

private:
    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

}  // namespace vantiro::nodes
