#pragma once
// The per-thread text caches that JSON reads into Values share: object keys
// and short string values that recur are made once and shared.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/exit_safe_thread_local.hpp"
#include "core/shared_text.hpp"

namespace vantiro::core::detail {

// Hits on a kept text after which it is interned.
inline constexpr std::uint8_t kInternAfterHits = 8;

// Object keys, and many short texts (kinds, names, flags), repeat across the
// records of one document and across documents; sharing one text per
// distinct short text saves an allocation per occurrence. Direct-mapped and
// per thread, so memory stays bounded whatever the documents hold. A key is
// kept from its second sighting in a row on: keys seen once (identifiers used
// as keys) neither evict the recurring ones nor cost a visit to the text they
// would replace. A kept text that recurs holds its slot against texts seen
// twice (an identifier named twice in a row) for as many such contenders as
// it had hits, up to a few. Each slot keeps the key's first and last eight bytes, so a
// mismatch, and for a key of up to 16 bytes a match too, is found without
// touching the kept text. A kept text that goes on recurring is interned
// (SharedText::interned), so that the many handles a document's tree holds
// to it are made and dropped without atomic operations; texts that recur
// only now and then stay ordinary payloads and spend none of the interned
// texts' bound.
class TextCache {
public:
    SharedText get(std::string_view key) {
        if (const SharedText* kept = find(key)) return *kept;
        return SharedText(key);
    }

    // Texts the cache can keep at once. The members of one object beyond
    // this many cannot all stay kept, so readers make their keys without
    // the cache (a wide map's keys, read again, would only evict each
    // other).
    static constexpr std::size_t kSlots = std::size_t{1} << 10;

    // The kept text equal to `key` (kept from now on if it was seen once
    // before), or nullptr when it is not kept.
    const SharedText* find(std::string_view key) {
        const std::size_t n = key.size();
        if (n > kMaxBytes) return nullptr;
        const Words w = words(key);
        const std::uint64_t h = ((w.head * 0x9E3779B97F4A7C15ull) ^ ((w.tail + n) * 0xC2B2AE3D27D4EB4Full));
        Slot& slot = slots_[h >> (64 - kSlotBits)];
        // Up to 16 bytes the two words are the whole key, so a hit needs no
        // visit to the kept text.
        if (slot.size == n && slot.head == w.head && slot.tail == w.tail &&
            (n <= 16 || std::memcmp(slot.kept.data(), key.data(), n) == 0)) {
            if (slot.strength < kMaxStrength) ++slot.strength;
            if (slot.hits < kInternAfterHits && ++slot.hits == kInternAfterHits) slot.kept = SharedText::interned(key);
            return &slot.kept;
        }
        const auto seen = static_cast<std::uint32_t>(h >> 16) | 1;  // never 0, the empty mark
        if (slot.seen != seen) {
            slot.seen = seen;
            return nullptr;
        }
        // Seen twice in a row: kept, unless the kept text recurs more.
        if (slot.strength > 0) {
            --slot.strength;
            return nullptr;
        }
        slot.kept = SharedText(key);
        slot.size = static_cast<std::uint8_t>(n);
        slot.hits = 0;
        slot.head = w.head;
        slot.tail = w.tail;
        return &slot.kept;
    }

private:
    static constexpr std::size_t kMaxBytes = 64;
    static_assert(kMaxBytes < 0xFF);
    static constexpr std::uint8_t kMaxStrength = 8;
    static constexpr int kSlotBits = 10;
    static_assert(kSlots == std::size_t{1} << kSlotBits);

    struct Words {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
    };
    // Two words that, with the length, tell apart every two texts of up to
    // 16 bytes: overlapping loads within the text, never past its end.
    static Words words(std::string_view key) {
        const char* p = key.data();
        const std::size_t n = key.size();
        Words w;
        if (n >= 8) {
            std::memcpy(&w.head, p, 8);
            std::memcpy(&w.tail, p + n - 8, 8);
        } else if (n >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            w.head = lo | (std::uint64_t{hi} << 32);
        } else if (n > 0) {
            w.head = std::uint64_t{static_cast<unsigned char>(p[0])} |
                     std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
                     std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
        }
        return w;
    }

    // Half a cache line.
    struct Slot {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::uint32_t seen = 0;                // 32 bits of the last miss's hash
        std::uint8_t size = ~std::uint8_t{0};  // none kept
        std::uint8_t hits = 0;                 // since it was kept, up to kInternAfterHits
        std::uint8_t strength = 0;             // hits less contenders turned away, up to kMaxStrength
        SharedText kept;
    };
    static_assert(sizeof(Slot) == 32);

    Slot slots_[std::size_t{1} << kSlotBits];
};

// Keys and string values apart, so that neither displaces the other.
struct ThreadCaches {
    TextCache keys;
    TextCache texts;
};

// Runs `read` over the calling thread's caches; after they were destroyed
// (a read from a thread_local destructor at the thread's exit), over caches
// of its own.
template <class Read>
auto with_thread_caches(Read read) {
    if (ThreadCaches* caches = base::exit_safe_thread_local<ThreadCaches>()) return read(*caches);
    auto own = std::make_unique<ThreadCaches>();
    return read(*own);
}


}  // namespace vantiro::core::detail
