#include "core/runtime/runtime_config.hpp"

#include <thread>

namespace vantiro::core {

std::size_t default_max_concurrent_nodes() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

}  // namespace vantiro::core
