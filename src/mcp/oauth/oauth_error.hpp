#pragma once
// OAuth2Error: the error of every operation of the MCP OAuth client, with
// the texts callers see.
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace vantiro::mcp::oauth {

struct OAuth2Error {
    enum class Kind : std::uint8_t {
        InvalidEndpoint,         // "invalid endpoint: {}"
        InsecureScheme,          // "insecure endpoint scheme: HTTPS required (...)"
        MissingField,            // "missing required field: {}"
        TokenEndpointRejected,   // "token endpoint rejected request: {}"
        StateMismatch,           // "state parameter mismatch — possible CSRF / replay"
        Transport,               // "transport error: {}"
        MalformedTokenResponse,  // "malformed token response: {}"
    };
    Kind kind = Kind::Transport;
    std::string detail;  // the payload of the kinds that carry one

    static OAuth2Error invalid_endpoint(std::string d) { return {Kind::InvalidEndpoint, std::move(d)}; }
    static OAuth2Error insecure_scheme() { return {Kind::InsecureScheme, {}}; }
    static OAuth2Error missing_field(std::string d) { return {Kind::MissingField, std::move(d)}; }
    static OAuth2Error rejected(std::string d) { return {Kind::TokenEndpointRejected, std::move(d)}; }
    static OAuth2Error state_mismatch() { return {Kind::StateMismatch, {}}; }
    static OAuth2Error transport(std::string d) { return {Kind::Transport, std::move(d)}; }
    static OAuth2Error malformed(std::string d) { return {Kind::MalformedTokenResponse, std::move(d)}; }

    std::string to_string() const;
    bool operator==(const OAuth2Error&) const = default;
};

template <class T>
using OAuth2Result = base::Result<T, OAuth2Error>;

}  // namespace vantiro::mcp::oauth
