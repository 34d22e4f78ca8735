// Feeds arbitrary text to the URL parser and the address guard. A parsed URL
// serialises to text that parses to the same URL; an IP host is blocked by
// the guard exactly when its text form is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http/address_guard.hpp"
#include "base/http/url.hpp"

using namespace vantiro::base::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto u = parse_url(text)) {
        const std::string href = u->href();
        auto again = parse_url(href);
        if (!again || again->href() != href) std::abort();
        if (u->ip && is_blocked_host(u->host) != is_private_or_reserved_ip(*u->ip, false)) std::abort();
    }
    (void)is_blocked_host(text);
    (void)is_blocked_host_allowing_loopback(text);
    return 0;
}
