#include "core/shared_text.hpp"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>

#include "core/value_memory.hpp"

namespace vantiro::core::detail {

namespace {

// The first and last sizeof(Word) bytes of `n` (between one and two words'
// worth), which together are all of them.
template <class Word>
inline void copy_ends(char* to, const char* from, std::size_t n) noexcept {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Most payloads are short texts (names, ids, keys): up to 16 bytes they are
// copied with overlapping loads and stores, without the call to memcpy.
inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        copy_ends<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
        copy_ends<std::uint32_t>(to, from, n);
    } else {
        // One to three bytes: the first, middle and last are all of them.
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

}  // namespace

SharedBlock* make_shared_block(const void* data, std::size_t n) {
    if (n == 0) return nullptr;
    // Header, payload and a terminating NUL in one allocation.
    void* raw = value_allocate(sizeof(SharedBlock) + n + 1);
    auto* block = ::new (raw) SharedBlock{{1}, n};
    char* bytes = reinterpret_cast<char*>(block + 1);
    copy_bytes(bytes, static_cast<const char*>(data), n);
    bytes[n] = '\0';
    return block;
}

void free_shared_block(SharedBlock* block) noexcept {
    block->~SharedBlock();
    value_free(block);
}

namespace {

// Interned texts: one immortal block per distinct text, found by its bytes.
// The bound keeps what can never be freed small whatever the texts a
// process reads; each text is counted with its block and its table entry.
class InternedTexts {
public:
    SharedBlock* find_or_make(std::string_view text) {
        std::lock_guard lock(mutex_);
        if (auto it = blocks_.find(text); it != blocks_.end()) return block_of(*it);
        const std::size_t cost = sizeof(SharedBlock) + text.size() + 1 + kEntryBytes;
        if (cost > kBoundBytes - used_) return nullptr;
        SharedBlock* block = make_shared_block(text.data(), text.size());
        block->refs.store(kImmortalRefs, std::memory_order_relaxed);
        try {
            blocks_.insert(std::string_view(block->data(), block->size));
        } catch (...) {
            block->refs.store(1, std::memory_order_relaxed);
            free_shared_block(block);
            throw;
        }
        used_ += cost;
        return block;
    }

private:
    static constexpr std::size_t kBoundBytes = std::size_t{1} << 20;
    // A table entry: its node and its bucket, about.
    static constexpr std::size_t kEntryBytes = 48;

    // The table's keys view the blocks' own bytes, which sit right after
    // their headers.
    static SharedBlock* block_of(std::string_view kept) {
        return const_cast<SharedBlock*>(reinterpret_cast<const SharedBlock*>(kept.data()) - 1);
    }

    std::mutex mutex_;
    std::unordered_set<std::string_view> blocks_;
    std::size_t used_ = 0;
};

// Never destroyed: its blocks outlive every handle, even those that static
// destructors drop at the process's exit.
InternedTexts& interned_texts() {
    static InternedTexts* texts = new InternedTexts;
    return *texts;
}

}  // namespace

SharedBlock* intern_shared_block(const void* data, std::size_t n) {
    return interned_texts().find_or_make(std::string_view(static_cast<const char*>(data), n));
}

}  // namespace vantiro::core::detail

namespace vantiro::core {

SharedText SharedText::interned(std::string_view text) {
    if (text.empty()) return SharedText();
    if (detail::SharedBlock* block = detail::intern_shared_block(text.data(), text.size())) {
        return SharedText(detail::SharedHandle::adopt(block));
    }
    return SharedText(text);
}

}  // namespace vantiro::core
