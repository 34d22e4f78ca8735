#include "core/shared_text.hpp"

#include <new>

#include "core/value_memory.hpp"

namespace vantiro::core::detail {

SharedBlock* make_shared_block(const void* data, std::size_t n) {
    if (n == 0) return nullptr;
    // Header, payload and a terminating NUL in one allocation.
    void* raw = value_allocate(sizeof(SharedBlock) + n + 1);
    auto* block = ::new (raw) SharedBlock{{1}, n};
    char* bytes = reinterpret_cast<char*>(block + 1);
    std::memcpy(bytes, data, n);
    bytes[n] = '\0';
    return block;
}

void free_shared_block(SharedBlock* block) noexcept {
    block->~SharedBlock();
    value_free(block);
}

}  // namespace vantiro::core::detail
