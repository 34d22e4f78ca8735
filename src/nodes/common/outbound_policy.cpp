/*
 * Turns the allow-list text into an AddressPolicy and applies such a policy to name resolution.
 * Each entry is tried first as an address or block and then as a host name; the first that is
 * neither ends parsing with an error. guarded_endpoints resolves a host, converts each resolved
 * address with ip_of and keeps those the policy permits, while a host the policy lists skips the
 * address check.
 */
#include "nodes/common/outbound_policy.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vantiro::nodes {

namespace {

// Expects lower-case text without a trailing dot, which parse_outbound_allow_list prepares. Labels
// hold 1 to 63 characters, so "a..b" and ".a" fail on an empty label. A "/" is not accepted, so a
// block that IpRange cannot parse ends as an error instead of passing for a name.
bool is_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

}  // namespace

base::Result<base::http::AddressPolicy, std::string> parse_outbound_allow_list(std::string_view text) {
    base::http::AddressPolicy policy;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto is_sep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (i < text.size() && is_sep(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_sep(text[j])) ++j;
        // No characters after the separators means the text ended in separators, as in "::1, ",
        // which is not an error.
        if (j == i) break;
        std::string_view entry = text.substr(i, j - i);
        i = j;
        std::string_view bare = entry;
        // "[::1]" is parsed as "::1". Only the range parse sees the stripped form; the name check
        // below uses the whole entry, so "[db]" is rejected.
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
        if (auto range = base::http::IpRange::parse(bare)) {
            policy.allowed_ranges.push_back(*range);
            continue;
        }
        std::string name(entry);
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // "DB.Internal." is stored as "db.internal".
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (!is_host_name(name)) {
            return base::unexpected(fmt::format("invalid entry '{}' in {}: expected an address, an address block "
                                                "or a host name",
                                                entry, kOutboundAllowVariable));
        }
        policy.allowed_hosts.push_back(std::move(name));
    }
    return policy;
}

base::Result<base::http::AddressPolicy, std::string> outbound_policy() {
    // getenv needs a terminated string, hence the temporary std::string. An unset variable gives
    // null, which is read as empty text and adds no entries.
    const char* value = std::getenv(std::string(kOutboundAllowVariable).c_str());
    return parse_outbound_allow_list(value ? std::string_view(value) : std::string_view());
}

base::http::IpAddress ip_of(const boost::asio::ip::address& address) {
    base::http::IpAddress ip;
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        // An IPv4 address fills just the first four bytes; the v6 flag tells readers how many
        // count.
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    } else {
        ip.v6 = true;
        const auto b = address.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    }
    return ip;
}

boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>, std::string>> guarded_endpoints(
    std::string host, std::uint16_t port, base::http::AddressPolicy policy) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The port is passed as digits, so no service name is looked up. as_tuple delivers a resolver
    // failure as `ec` instead of an exception.
    auto [ec, resolved] = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::unexpected(fmt::format("failed to resolve '{}': {}", host, ec.message()));
    const bool listed = policy.lists_host(host);
    std::vector<tcp::endpoint> allowed;
    std::string refused;
    for (const auto& entry : resolved) {
        if (listed || policy.permits(ip_of(entry.endpoint().address()))) {
            allowed.push_back(entry.endpoint());
        } else if (refused.empty()) {
            // Just the first refused address is kept, for the message below. If one address is
            // allowed and another refused, the call succeeds with the allowed one.
            refused = entry.endpoint().address().to_string();
        }
    }
    if (allowed.empty() && !refused.empty()) {
        co_return base::unexpected(fmt::format("connection to {} refused by the outbound address guard", refused));
    }
    co_return allowed;
}

}  // namespace vantiro::nodes
