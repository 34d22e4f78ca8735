// Validation of the NATS connection string.
#include "events_nats/nats_config.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "core/credential_decode.hpp"

namespace vantiro::events_nats {
namespace {

using core::EventBusError;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

struct Url {
    std::string scheme;  // lower case
    std::string host;
    std::optional<std::uint32_t> port;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// A URL as far as this bus needs it: scheme, then "//" authority (user
// information, host, port). Returns the fault's description on failure.
base::Result<Url, std::string> parse_url(std::string_view text) {
    Url url;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::unexpected(std::string("relative URL without a base"));
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return base::unexpected(std::string("relative URL without a base"));
        url.scheme += static_cast<char>(alpha && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return url;  // no authority, no host
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const std::size_t sep = info.find(':');
        url.user = std::string(info.substr(0, sep));
        if (sep != std::string_view::npos) url.password = std::string(info.substr(sep + 1));
    }
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return base::unexpected(std::string("invalid IPv6 address"));
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty() && port.front() != ':') return base::unexpected(std::string("invalid port number"));
        if (!port.empty()) port.remove_prefix(1);
    } else if (const std::size_t sep = host.rfind(':'); sep != std::string_view::npos) {
        port = host.substr(sep + 1);
        host = host.substr(0, sep);
    }
    for (char c : host) {
        if (is_space(c) || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|' || c == '%')
            return base::unexpected(std::string("invalid domain character"));
    }
    if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return base::unexpected(std::string("invalid port number"));
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return base::unexpected(std::string("invalid port number"));
        }
        url.port = value;
    }
    url.host = std::string(host);
    for (char& c : url.host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return url;
}

}  // namespace

base::Result<ParsedConnectionString, EventBusError> parse_connection_string(const NatsEventBusConfig& config) {
    if (config.url.empty()) return base::unexpected(EventBusError::backend_unavailable("NATS connection string is empty"));
    ParsedConnectionString parsed;
    std::string_view rest = config.url;
    for (std::size_t index = 0;; ++index) {
        const std::size_t comma = rest.find(',');
        const std::string_view segment = trim(rest.substr(0, comma));
        auto url = parse_url(segment);
        if (!url) {
            return base::unexpected(EventBusError::backend_unavailable(
                fmt::format("NATS connection string segment {} is not a valid URL: {}", index, url.error())));
        }
        const std::string& scheme = url->scheme;
        if (scheme != "nats" && scheme != "tls" && scheme != "ws" && scheme != "wss") {
            return base::unexpected(EventBusError::backend_unavailable(
                fmt::format("NATS connection string segment {} has unsupported scheme {}; expected one of: nats, "
                            "tls, ws, wss",
                            index, base::debug_quoted(scheme))));
        }
        if (url->host.empty()) {
            return base::unexpected(EventBusError::backend_unavailable(fmt::format(
                "NATS connection string segment {} has scheme {} but no host", index, base::debug_quoted(scheme))));
        }
        if (scheme == "tls" || scheme == "wss") parsed.tls_required = true;
        if (index == 0) {
            if (url->user && !url->user->empty()) parsed.user = url->user;
            if (url->password) {
                if (core::contains_encoded_nul(*url->password)) {
                    return base::unexpected(EventBusError::backend_unavailable(
                        "NATS password contains a NUL byte (literal or %00) after percent-decoding; rejected to "
                        "prevent credential truncation"));
                }
                parsed.password = url->password;
            }
        }
        std::optional<std::uint32_t> port = url->port;
        if ((scheme == "ws" && port == 80u) || (scheme == "wss" && port == 443u)) port.reset();
        parsed.servers.push_back(fmt::format("{}:{}", url->host, port.value_or(4222)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    parsed.tls_required = parsed.tls_required || config.require_tls;
    return parsed;
}

}  // namespace vantiro::events_nats
