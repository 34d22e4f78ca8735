#pragma once
// The contract between the data fabric and an outside data source: a
// connection lifecycle, a health probe, a change probe and fetching the
// source's document as a Value. Every error is a TarnWellError returned as a
// value; nothing is retried inside an adapter (the fabric's circuit breaker
// decides about retries). Adapters are shared by the fabric and may be
// called from several coroutines at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"

namespace vantiro::tarnwell {

// Registered (new) -> Connecting (connect begins) -> Active (client built) or
// Error (client build failed); a refused or unparsable URL leaves
// Connecting. Disconnected after disconnect. Only Active serves fetches.
enum class AdapterState : std::uint8_t { Registered, Connecting, Active, Paused, Error, Disconnected };

// The variant name: "Registered", "Connecting", ...
std::string_view adapter_state_name(AdapterState state) noexcept;

class SourceAdapter {
public:
    template <class T>
    using Op = boost::asio::awaitable<base::Result<T, TarnWellError>>;

    virtual ~SourceAdapter() = default;
    virtual Op<base::Unit> connect() = 0;
    virtual boost::asio::awaitable<void> disconnect() = 0;
    virtual Op<bool> health_check() = 0;
    virtual Op<core::Value> fetch(std::optional<std::string> query) = 0;
    virtual Op<bool> has_changed() = 0;
    virtual AdapterState state() const = 0;
    // The adapter's kind code, carried into fetch stamps (0 for REST).
    virtual std::uint8_t kind() const noexcept = 0;
};

}  // namespace vantiro::tarnwell
