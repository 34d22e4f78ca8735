// Bytes from the operating system's random source (getrandom(2)).
#include "base/hash/hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace vantiro::base {

void os_random(std::span<std::uint8_t> out) {
    std::uint8_t* p = out.data();
    std::size_t left = out.size();
    while (left != 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues after those
        // already written.
        const ssize_t n = ::getrandom(p, left, 0);
        if (n < 0) {
            // A signal that arrived before any byte is no failure; the same request is repeated.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace vantiro::base
