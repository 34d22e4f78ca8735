#include "nodes/common/outbound_policy.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace vantiro::nodes {

namespace {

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
        if (j == i) break;
        std::string_view entry = text.substr(i, j - i);
        i = j;
        std::string_view bare = entry;
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
        if (auto range = base::http::IpRange::parse(bare)) {
            policy.allowed_ranges.push_back(*range);
            continue;
        }
        std::string name(entry);
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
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
    const char* value = std::getenv(std::string(kOutboundAllowVariable).c_str());
    return parse_outbound_allow_list(value ? std::string_view(value) : std::string_view());
}

}  // namespace vantiro::nodes
