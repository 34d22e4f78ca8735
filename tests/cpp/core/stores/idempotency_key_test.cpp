// The idempotency key table: each strategy with and without a tenant, the
// tenant escapes, the input fingerprint and the key prefixes.
#include <gtest/gtest.h>

#include "core/stores/idempotency_key.hpp"

namespace vantiro::core {
namespace {

using Kind = IdempotencyKeyStrategy::Kind;

// A key given twice keeps its last value.
ValueMap map(std::initializer_list<std::pair<const char*, Value>> entries) {
    ValueMap m;
    for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
    return m;
}

// Fixes the hash, run and node, so a test varies only strategy, tenant and values. A missing
// tenant is passed as a null pointer, which is different from a pointer to an empty string; the
// pointer refers to this function's own copy and is valid for the call.
IdempotencyKeyOutcome key(IdempotencyKeyStrategy strategy, std::optional<std::string> tenant, const ValueMap& inputs = {},
                          const ValueMap& config = {}) {
    return generate_idempotency_key(strategy, tenant ? &*tenant : nullptr, "h16", "run-1", "node-a", inputs, config);
}

IdempotencyKeyOutcome Key(std::string k) { return {IdempotencyKeyOutcome::Key{std::move(k)}}; }
const IdempotencyKeyOutcome kNoKey{IdempotencyKeyOutcome::NoKey{}};
const IdempotencyKeyOutcome kRefused{IdempotencyKeyOutcome::Refused{}};

TEST(IdempotencyKey, Table) {
    // The second member names the input field to read and matters only to FromInput.
    const IdempotencyKeyStrategy none{}, exec{Kind::ExecutionScoped, ""}, input{Kind::InputScoped, ""},
        from{Kind::FromInput, "order_id"};
    const ValueMap order = map({{"order_id", Value("A-17")}});
    struct Row {
        IdempotencyKeyStrategy strategy;
        std::optional<std::string> tenant;
        ValueMap inputs;
        IdempotencyKeyOutcome expected;
    };
    // A null, empty or all-blank tenant, Unicode spaces included, counts as none: execution scope
    // then writes "*", while the other two keyed strategies refuse. Real tenants keep their
    // surrounding spaces but have '/', '*' and '%' escaped, so a/b*c%d becomes a%2Fb%2Ac%25d and a
    // tenant called "*" cannot pass for no tenant. Field values enter as JSON, so text is quoted
    // and the number 42 is not. A tenant with the field absent gives no key, which is not a
    // refusal.
    const Row table[] = {
        {none, "acme", order, kNoKey},
        {exec, std::nullopt, {}, Key("exec:*/h16/run-1/node-a")},
        {exec, "", {}, Key("exec:*/h16/run-1/node-a")},
        {exec, " \t\u00a0\u2003", {}, Key("exec:*/h16/run-1/node-a")},
        {exec, "a/b*c%d", {}, Key("exec:a%2Fb%2Ac%25d/h16/run-1/node-a")},
        {exec, " acme ", {}, Key("exec: acme /h16/run-1/node-a")},
        {exec, "*", {}, Key("exec:%2A/h16/run-1/node-a")},
        {input, std::nullopt, order, kRefused},
        {input, "   ", order, kRefused},
        {from, std::nullopt, order, kRefused},
        {from, "\u3000", order, kRefused},
        {from, "acme", {}, kNoKey},
        {from, "acme", order, Key("custom:acme/h16/node-a/\"A-17\"")},
        {from, "acme", map({{"order_id", Value(std::int64_t{42})}}), Key("custom:acme/h16/node-a/42")},
    };
    for (const Row& row : table) {
        EXPECT_EQ(key(row.strategy, row.tenant, row.inputs), row.expected)
            << static_cast<int>(row.strategy.kind) << " tenant " << row.tenant.value_or("<none>");
    }
}

TEST(IdempotencyKey, InputFingerprintMergesConfigurationUnderInputs) {
    const IdempotencyKeyStrategy input{Kind::InputScoped, ""};
    // Here x comes from the configuration and y from the inputs. The merged set equals the one
    // given entirely as inputs, so the keys must match.
    const auto split = key(input, "t", map({{"y", Value(std::int64_t{2})}}), map({{"x", Value(std::int64_t{1})}}));
    const auto joined = key(input, "t", map({{"x", Value(std::int64_t{1})}, {"y", Value(std::int64_t{2})}}));
    ASSERT_NE(split.key(), nullptr);
    EXPECT_EQ(split, joined);
    const std::string prefix = "input:t/h16/node-a/";
    ASSERT_TRUE(split.key()->starts_with(prefix));
    const std::string fingerprint = split.key()->substr(prefix.size());
    // The part after the prefix is 32 lower-case hex digits, whatever the size of the inputs.
    EXPECT_EQ(fingerprint.size(), 32u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

    // On a clash the input wins: x = 3 hides the configured x = 1, and the key equals that of x =
    // 3 alone.
    const auto over = key(input, "t", map({{"x", Value(std::int64_t{3})}}), map({{"x", Value(std::int64_t{1})}}));
    EXPECT_EQ(over, key(input, "t", map({{"x", Value(std::int64_t{3})}})));
    EXPECT_NE(over, key(input, "t", map({{"x", Value(std::int64_t{1})}})));
    // The run does not enter an input-scoped key; the tenant does.
    const std::string same = "t", other = "u";
    const ValueMap y = map({{"y", Value(std::int64_t{2})}}), x = map({{"x", Value(std::int64_t{1})}});
    // Calls the generator directly because the helper always passes run-1.
    EXPECT_EQ(generate_idempotency_key(input, &same, "h16", "run-2", "node-a", y, x), split);
    EXPECT_NE(generate_idempotency_key(input, &other, "h16", "run-2", "node-a", y, x), split);
}

}  // namespace
}  // namespace vantiro::core
