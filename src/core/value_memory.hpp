#pragma once
// The memory of Value payloads: shared texts and bytes, array storage and
// map blocks. Reading one JSON document makes one small block per string,
// array and object, freed later in any order and often on another thread;
// a general-purpose allocator with per-thread free lists and size classes
// (mimalloc) serves that pattern much faster than the process's malloc, and
// a freed block goes back to its size class for any later allocation, so a
// value kept from a document pins no more than its own blocks.
//
// The allocator is used through its own entry points only, never in place
// of the process's malloc (the engine runs inside Python). Where it cannot
// be loaded, and in sanitizer builds (so that the sanitizers see every
// payload), the blocks come from ::operator new instead; the choice is made
// once per process, before the first block.
//
// Thread safety: any thread may allocate, and any thread may free a block
// allocated by another.
#include <atomic>
#include <cstddef>
#include <limits>
#include <new>

namespace vantiro::core {

namespace detail {

// Sanitizer builds take every payload from ::operator new.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedPayloads = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedPayloads = true;
#else
inline constexpr bool kSanitizedPayloads = false;
#endif
#else
inline constexpr bool kSanitizedPayloads = false;
#endif

// The entry points of the allocator in use, called inline by every
// allocation and free. Until the first call they point at functions that
// choose the allocator and then set them; whoever calls first, the choice is
// the same. Constant-initialised, so usable from any static constructor.
using PayloadAllocateFn = void* (*)(std::size_t);
using PayloadFreeFn = void (*)(void*);
extern std::atomic<PayloadAllocateFn> payload_allocate;
extern std::atomic<PayloadFreeFn> payload_free;
[[noreturn]] void throw_payload_bad_alloc();

// At least `bytes` bytes, aligned for any scalar type; throws std::bad_alloc.
inline void* value_allocate(std::size_t bytes) {
    void* p = payload_allocate.load(std::memory_order_relaxed)(bytes);
    if (p == nullptr) [[unlikely]] throw_payload_bad_alloc();
    return p;
}
// A block from value_allocate, or nullptr.
inline void value_free(void* block) noexcept { payload_free.load(std::memory_order_relaxed)(block); }

}  // namespace detail

// True when the payloads come from mimalloc rather than ::operator new.
bool value_memory_is_mimalloc() noexcept;
// True when `p` lies in memory the payload allocator manages (always false
// when the payloads come from ::operator new).
bool value_memory_owns(const void* p) noexcept;

// Allocator of containers of Value payloads (array storage).
template <class T>
struct ValueAllocator {
    using value_type = T;

    ValueAllocator() noexcept = default;
    template <class U>
    ValueAllocator(const ValueAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::value_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { detail::value_free(p); }

    template <class U>
    friend bool operator==(const ValueAllocator&, const ValueAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace vantiro::core
