// Validation of the NATS connection string.
#include "events_nats/nats_config.hpp"

#include <fmt/format.h>

#include "base/http/url.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "core/credential_decode.hpp"

namespace vantiro::events_nats {
using core::EventBusError;

// Splits the string at commas and checks each segment in order; the first bad one ends the call
// with an error and no partial result. Segment numbers in the messages start at 0.
base::Result<ParsedConnectionString, EventBusError> parse_connection_string(const NatsEventBusConfig& config) {
    if (config.url.empty()) return base::unexpected(EventBusError::backend_unavailable("NATS connection string is empty"));
    ParsedConnectionString parsed;
    std::string_view rest = config.url;
    for (std::size_t index = 0;; ++index) {
        const std::size_t comma = rest.find(',');
        // Without a further comma, the count is npos and substr takes the whole rest. A trailing
        // comma therefore leads to one more, empty segment, which is parsed like the others.
        const std::string_view segment = base::trim_white_space(rest.substr(0, comma));
        auto url = base::http::parse_url(segment);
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
        if (url->host_kind == base::http::Url::HostKind::None || url->host_kind == base::http::Url::HostKind::Empty ||
            url->host.empty()) {
            return base::unexpected(EventBusError::backend_unavailable(fmt::format(
                "NATS connection string segment {} has scheme {} but no host", index, base::debug_quoted(scheme))));
        }
        // One tls or wss segment sets the flag for the whole list, and later segments do not clear
        // it.
        if (scheme == "tls" || scheme == "wss") parsed.tls_required = true;
        // Credentials are read from the first segment only; those in later segments are ignored.
        if (index == 0) {
            if (!url->username.empty()) parsed.user = url->username;
            // The parser keeps no difference between an empty and a missing
            // password; both send no credentials.
            if (!url->password.empty()) {
                if (core::contains_encoded_nul(url->password)) {
                    return base::unexpected(EventBusError::backend_unavailable(
                        "NATS password contains a NUL byte (literal or %00) after percent-decoding; rejected to "
                        "prevent credential truncation"));
                }
                parsed.password = url->password;
            }
        }
        // A port equal to the scheme's default (80 for ws, 443 for wss) reads
        // as none, like no port at all.
        parsed.servers.push_back(fmt::format("{}:{}", url->host, url->port.value_or(4222)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // The configuration can add the TLS requirement but cannot cancel one that came from a scheme.
    parsed.tls_required = parsed.tls_required || config.require_tls;
    return parsed;
}

}  // namespace vantiro::events_nats
