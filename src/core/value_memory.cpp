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

}  // namespace

namespace detail {

void* value_allocate(std::size_t bytes) {
    const Backend& b = backend();
    if (!b.mimalloc) return system_allocate(bytes);
    void* p = b.allocate(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void value_free(void* block) noexcept {
    const Backend& b = backend();
    if (!b.mimalloc) return system_free(block);
    b.free(block);
}

}  // namespace detail

bool value_memory_is_mimalloc() noexcept { return backend().mimalloc; }

bool value_memory_owns(const void* p) noexcept {
    const Backend& b = backend();
    return b.mimalloc ? b.owns(p) : system_owns(p);
}

}  // namespace vantiro::core
