/*
 * Derives a node's idempotency key by switching on the strategy. Each key is a strategy prefix
 * followed by segments joined with slashes, the tenant first and always escaped when declared. The
 * input-based strategies refuse to build a key without a declared tenant, while the
 * execution-scoped one falls back to a marker.
 */
#include "core/stores/idempotency_key.hpp"

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "base/text/utf8.hpp"
#include "core/value_json.hpp"

namespace vantiro::core {

namespace {

bool declared(const std::string* tenant) { return tenant != nullptr && !base::trim_white_space(*tenant).empty(); }

// 32 lower-case hex digits: the first half of the SHA-256 of the merged
// configuration and inputs (inputs win) as JSON.
std::string input_fingerprint(const ValueMap& inputs, const ValueMap& config) {
    // Starts from the configuration so that inputs overwrite it: config a=1, b=2 with input b=3 is
    // hashed as a=1, b=3.
    ValueMap merged = config;
    for (const auto& [name, value] : inputs) merged.insert_or_assign(name, value);
    std::string json;
    write_value_map_json(json, merged);
    return base::sha256_hex(json).substr(0, 32);
}

}  // namespace

// The percent sign is escaped as well, so distinct tenants stay distinct: "a/b" becomes "a%2Fb",
// while a tenant literally named "a%2Fb" becomes "a%252Fb".
std::string escape_tenant_segment(std::string_view tenant) {
    std::string out;
    out.reserve(tenant.size());
    for (char c : tenant) {
        switch (c) {
            case '%': out += "%25"; break;
            case '*': out += "%2A"; break;
            case '/': out += "%2F"; break;
            default: out += c;
        }
    }
    return out;
}

IdempotencyKeyOutcome generate_idempotency_key(const IdempotencyKeyStrategy& strategy, const std::string* tenant,
                                               std::string_view workflow_hash, std::string_view run_id,
                                               std::string_view node_id, const ValueMap& inputs,
                                               const ValueMap& config) {
    using Kind = IdempotencyKeyStrategy::Kind;
    using Out = IdempotencyKeyOutcome;
    switch (strategy.kind) {
        case Kind::None: return Out{Out::NoKey{}};
        case Kind::ExecutionScoped: {
            // A bare "*" can only mean no tenant, since a declared "*" is written as "%2A".
            const std::string segment = declared(tenant) ? escape_tenant_segment(*tenant) : std::string("*");
            return Out{Out::Key{fmt::format("exec:{}/{}/{}/{}", segment, workflow_hash, run_id, node_id)}};
        }
        case Kind::InputScoped:
            if (!declared(tenant)) return Out{Out::Refused{}};
            // The run id is left out, so runs of the same workflow with equal merged values share
            // the key.
            return Out{Out::Key{fmt::format("input:{}/{}/{}/{}", escape_tenant_segment(*tenant), workflow_hash,
                                            node_id, input_fingerprint(inputs, config))}};
        case Kind::FromInput: {
            // Tested before the lookup, so an undeclared tenant is refused even when the input is
            // absent too.
            if (!declared(tenant)) return Out{Out::Refused{}};
            const Value* value = inputs.find(strategy.input_key);
            if (value == nullptr) return Out{Out::NoKey{}};
            return Out{Out::Key{fmt::format("custom:{}/{}/{}/{}", escape_tenant_segment(*tenant), workflow_hash,
                                            node_id, value->to_text())}};
        }
    }
    return Out{Out::NoKey{}};
}

}  // namespace vantiro::core
