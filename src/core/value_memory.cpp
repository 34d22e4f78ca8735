#include "core/value_memory.hpp"

#include <dlfcn.h>

#include <mimalloc.h>

namespace vantiro::core {

namespace {

void* system_allocate(std::size_t bytes) { return ::operator new(bytes); }
void system_free(void* block) noexcept { ::operator delete(block); }
bool system_owns(const void*) noexcept { return false; }

// The entry points in use, fixed before the first block.
struct Backend {
    decltype(&mi_malloc) allocate = nullptr;
    decltype(&mi_free) free = nullptr;
    decltype(&mi_is_in_heap_region) owns = nullptr;
    bool mimalloc = false;
};

// The shared library is opened with local binding: linking it would put its
// malloc and operator new in front of the process's own (the library
// exports them), while opened this way its symbols are seen only through
// the addresses looked up here. It is never closed, since blocks live until
// the process ends.
Backend load() noexcept {
    Backend b;
    if (!detail::kSanitizedPayloads) {
        if (void* lib = ::dlopen(VANTIRO_MIMALLOC_SONAME, RTLD_NOW | RTLD_LOCAL)) {
            b.allocate = reinterpret_cast<decltype(&mi_malloc)>(::dlsym(lib, "mi_malloc"));
            b.free = reinterpret_cast<decltype(&mi_free)>(::dlsym(lib, "mi_free"));
            b.owns = reinterpret_cast<decltype(&mi_is_in_heap_region)>(::dlsym(lib, "mi_is_in_heap_region"));
            b.mimalloc = b.allocate != nullptr && b.free != nullptr && b.owns != nullptr;
        }
    }
    if (!b.mimalloc) b = Backend{};
    return b;
}

// Inline in every allocation and free: after the first call it is one
// check of the static's guard.
[[gnu::always_inline]] inline const Backend& backend() noexcept {
    static const Backend b = load();
    return b;
}

// The first allocation or free, on any thread, chooses the entry points;
// threads that race here all store the same ones.
void* choose_and_allocate(std::size_t bytes);
void choose_and_free(void* block);

void choose() noexcept {
    const Backend& b = backend();
    if (b.mimalloc) {
        detail::payload_allocate.store(b.allocate, std::memory_order_relaxed);
        detail::payload_free.store(b.free, std::memory_order_relaxed);
    } else {
        detail::payload_allocate.store(system_allocate, std::memory_order_relaxed);
        detail::payload_free.store(system_free, std::memory_order_relaxed);
    }
}

void* choose_and_allocate(std::size_t bytes) {
    choose();
    return detail::payload_allocate.load(std::memory_order_relaxed)(bytes);
}

void choose_and_free(void* block) {
    choose();
    detail::payload_free.load(std::memory_order_relaxed)(block);
}

}  // namespace

namespace detail {

constinit std::atomic<PayloadAllocateFn> payload_allocate{choose_and_allocate};
constinit std::atomic<PayloadFreeFn> payload_free{choose_and_free};

void throw_payload_bad_alloc() { throw std::bad_alloc(); }

}  // namespace detail

bool value_memory_is_mimalloc() noexcept { return backend().mimalloc; }

bool value_memory_owns(const void* p) noexcept {
    const Backend& b = backend();
    return b.mimalloc ? b.owns(p) : system_owns(p);
}

}  // namespace vantiro::core
