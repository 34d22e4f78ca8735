#pragma once
// The idempotency key of one node execution: derived from the runtime's key
// strategy, its tenant, the workflow, the run and the node, or no key, or
// refused when the strategy needs a tenant and none is declared.
//
// Keys start with "exec:", "input:" or "custom:", so the strategies never
// share a key. A tenant counts as declared when it holds more than Unicode
// white space; it enters the key untrimmed, with "%", "*" and "/" escaped,
// so it never equals the untenanted marker "*" nor adds a separator.
#include <string>
#include <string_view>
#include <variant>

#include "core/runtime/runtime_config.hpp"
#include "core/value.hpp"

namespace vantiro::core {

struct IdempotencyKeyOutcome {
    struct Key {
        std::string key;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct NoKey {
        friend bool operator==(const NoKey&, const NoKey&) = default;
    };
    struct Refused {
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    std::variant<Key, NoKey, Refused> value;

    const std::string* key() const noexcept { return std::get_if<Key>(&value) ? &std::get<Key>(value).key : nullptr; }
    bool refused() const noexcept { return std::holds_alternative<Refused>(value); }
    friend bool operator==(const IdempotencyKeyOutcome&, const IdempotencyKeyOutcome&) = default;
};

// Pure; never fails.
IdempotencyKeyOutcome generate_idempotency_key(const IdempotencyKeyStrategy& strategy, const std::string* tenant,
                                               std::string_view workflow_hash, std::string_view run_id,
                                               std::string_view node_id, const ValueMap& inputs,
                                               const ValueMap& config);

// "%" -> "%25", "*" -> "%2A", "/" -> "%2F"; everything else unchanged.
std::string escape_tenant_segment(std::string_view tenant);

}  // namespace vantiro::core
