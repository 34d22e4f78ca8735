/*
 * Checks filter expressions from JSON text to filtered output: first compiling them, then
 * evaluating them on single records, then running them over arrays through the filter node. The
 * helpers turn each result into short text so that tables can list successes and errors side by
 * side. Compiled regex patterns are kept in a cache shared by all tests in the process. Tests that
 * count compilations therefore compare the counter before and after, and use pattern texts that no
 * other test uses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/transform/filter_expression.hpp"
#include "nodes/transform/transform_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueMap;
using testing::inputs_of;
using testing::outcome_json;
using namespace transform;

// Text that does not parse marks the test as failed and yields a default Value, so the caller goes
// on without reading an empty result.
Value json_value(std::string_view text) {
    auto v = base::json::from_json<Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : Value();
}

// The error text of compiling, or "ok".
std::string parse_text(std::string_view expression) {
    auto parsed = parse_filter_expression(json_value(expression));
    return parsed ? "ok" : parsed.error().to_string();
}

// "true", "false" or the error text of evaluating `expression` on `record`.
std::string eval_text(std::string_view expression, std::string_view record) {
    auto parsed = parse_filter_expression(json_value(expression));
    // The prefix keeps a compile error apart from an evaluation error, so a row expecting an error
    // from evaluation cannot pass because compiling failed.
    if (!parsed) return "parse: " + parsed.error().to_string();
    auto r = evaluate_filter(*parsed, json_value(record));
    return r ? (*r ? "true" : "false") : r.error().to_string();
}

TEST(FilterExpression, CompileErrors) {
    const std::string ops = "one of: equals, not_equals, contains, gt, gte, lt, lte, regex, in_list";
    // An absent "value" is an error, but an explicit null is accepted as something to compare
    // with. Operator names must match exactly, so "Equals" and "eq" both fail. Errors in nested
    // expressions carry no path: under "not", the 5 is reported as plain 'expression'.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"([1])", "invalid input 'expression': expected object with filter expression, got array"},
        {R"("x")", "invalid input 'expression': expected object with filter expression, got string"},
        {R"({})", "invalid input 'expression.field': expected string field name, got missing"},
        {R"({"field": 3, "op": "equals", "value": 1})", "invalid input 'expression.field': expected string field name, got integer"},
        {R"({"field": "a"})", "invalid input 'expression.op': expected string operator name, got missing"},
        {R"({"field": "a", "op": 3, "value": 1})", "invalid input 'expression.op': expected string operator name, got integer"},
        {R"({"field": "a", "op": true, "value": 1})", "invalid input 'expression.op': expected string operator name, got bool"},
        {R"({"field": "a", "op": "Equals", "value": 1})", "invalid input 'expression.op': expected " + ops + ", got Equals"},
        {R"({"field": "a", "op": "eq", "value": 1})", "invalid input 'expression.op': expected " + ops + ", got eq"},
        {R"({"field": "a", "op": "equals"})", "missing required input: expression.value"},
        {R"({"field": "a", "op": "equals", "value": null})", "ok"},
        {R"({"and": {"field": "a"}})", "invalid input 'expression.and': expected array of filter expressions, got object"},
        {R"({"or": "x"})", "invalid input 'expression.or': expected array of filter expressions, got string"},
        // A fault deep inside reads the same as one at the top.
        {R"({"and": [{"or": [{"not": {"field": "a", "op": "gt"}}]}]})", "missing required input: expression.value"},
        {R"({"not": 5})", "invalid input 'expression': expected object with filter expression, got integer"},
        // The first of and/or/not decides; other keys are ignored.
        {R"({"and": [], "or": 5, "field": 1})", "ok"},
        {R"({"or": [], "not": 5})", "ok"},
    };
    for (const auto& [expression, expected] : cases) EXPECT_EQ(parse_text(expression), expected) << expression;
}

// Calls the error builders directly. The first takes the map holding the condition and words its
// message from the "op" entry it finds there, or from the lack of one.
TEST(FilterExpression, ConditionErrorsNameWhatWasFound) {
    EXPECT_EQ(expression_op_error(inputs_of(R"({"field": "a"})")).to_string(),
              "invalid input 'expression.op': expected string operator name, got missing");
    EXPECT_EQ(expression_op_error(inputs_of(R"({"op": [1]})")).to_string(),
              "invalid input 'expression.op': expected string operator name, got array");
    EXPECT_EQ(expression_value_missing().to_string(), "missing required input: expression.value");
}

TEST(FilterExpression, Evaluation) {
    struct Case {
        const char* expression;
        const char* record;
        const char* expected;
    };
    // A path that leads nowhere makes a condition false, even "not_equals"; wrapping "equals" in
    // "not" gives true for the same record. Integers and floats compare by value, so 1 equals 1.0,
    // but inside a nested array they do not: [[1]] does not contain [1.0]. Text is never turned
    // into a number, so "20" is not greater than 10. The field is looked up before the pattern is
    // compiled, which is why "(a" on a record without the field gives false and no error.
    const std::vector<Case> cases = {
        {R"({"field": "a", "op": "equals", "value": 1.0})", R"({"a": 1})", "true"},
        {R"({"field": "a", "op": "equals", "value": 2.0})", R"({"a": "2"})", "false"},
        {R"({"field": "a", "op": "equals", "value": null})", R"({"a": null})", "true"},
        {R"({"field": "a", "op": "not_equals", "value": 1})", R"({"a": null})", "true"},
        {R"({"field": "a", "op": "not_equals", "value": 1})", R"({"b": 1})", "false"},
        {R"({"not": {"field": "a", "op": "equals", "value": 1}})", R"({"b": 1})", "true"},
        {R"({"field": "a", "op": "equals", "value": 1})", R"(7)", "false"},
        {R"({"field": "a.b", "op": "equals", "value": 1})", R"({"a": {"b": 1}})", "true"},
        {R"({"field": "a.b", "op": "equals", "value": 1})", R"({"a": [{"b": 1}]})", "false"},
        {R"({"field": "a.b", "op": "not_equals", "value": 1})", R"({"a": "text"})", "false"},
        {R"({"field": "a..b", "op": "equals", "value": 1})", R"({"a": {"": {"b": 1}}})", "true"},
        {R"({"field": "", "op": "equals", "value": 1})", R"({"": 1})", "true"},
        {R"({"field": "a", "op": "contains", "value": 2.0})", R"({"a": [1, 2, 3]})", "true"},
        {R"({"field": "a", "op": "contains", "value": [1.0]})", R"({"a": [[1]]})", "false"},
        {R"({"field": "a", "op": "contains", "value": "ell"})", R"({"a": "hello"})", "true"},
        {R"({"field": "a", "op": "contains", "value": ""})", R"({"a": "hello"})", "true"},
        {R"({"field": "a", "op": "contains", "value": 1})", R"({"a": "1"})", "false"},
        {R"({"field": "a", "op": "gt", "value": 10})", R"({"a": "20"})", "false"},
        {R"({"field": "a", "op": "gt", "value": 3})", R"({"a": 3.5})", "true"},
        {R"({"field": "a", "op": "gte", "value": 3.0})", R"({"a": 3})", "true"},
        {R"({"field": "a", "op": "lt", "value": 3})", R"({"a": 3})", "false"},
        {R"({"field": "a", "op": "lte", "value": 3})", R"({"a": -4})", "true"},
        {R"({"field": "a", "op": "in_list", "value": [1.0, 2.0]})", R"({"a": 2})", "true"},
        {R"({"field": "a", "op": "in_list", "value": 2})", R"({"a": 2})", "false"},
        {R"({"field": "a", "op": "regex", "value": "^h.l+o$"})", R"({"a": "hello"})", "true"},
        {R"({"field": "a", "op": "regex", "value": "ll"})", R"({"a": "hello"})", "true"},
        {R"({"field": "a", "op": "regex", "value": "^\\p{Greek}+$"})", R"({"a": "αβγ"})", "true"},
        {R"({"field": "a", "op": "regex", "value": "x"})", R"({"a": 5})", "false"},
        {R"({"field": "a", "op": "regex", "value": 5})", R"({"a": "5"})",
         "invalid input 'expression.value': expected string regex pattern, got integer"},
        {R"({"field": "a", "op": "regex", "value": 1.5})", R"({"a": "5"})",
         "invalid input 'expression.value': expected string regex pattern, got float"},
        {R"({"field": "a", "op": "regex", "value": "(a"})", R"({"b": "x"})", "false"},
        {R"({"and": []})", R"({})", "true"},
        {R"({"or": []})", R"({})", "false"},
        {R"({"not": {"or": []}})", R"({})", "true"},
        // Short cuts: the bad pattern after a decided child is never reached.
        {R"({"and": [{"field": "a", "op": "equals", "value": 2}, {"field": "a", "op": "regex", "value": 5}]})",
         R"({"a": "1"})", "false"},
        {R"({"or": [{"field": "a", "op": "equals", "value": "1"}, {"field": "a", "op": "regex", "value": 5}]})",
         R"({"a": "1"})", "true"},
        {R"({"and": [{"field": "a", "op": "equals", "value": "1"}, {"field": "a", "op": "regex", "value": 5}]})",
         R"({"a": "1"})", "invalid input 'expression.value': expected string regex pattern, got integer"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval_text(c.expression, c.record), c.expected) << c.expression << " on " << c.record;
}

TEST(FilterExpression, NanMatchesNothing) {
    // JSON has no NaN, so the expression is compiled with a placeholder value of 1, and the loop
    // puts NaN into a copy of it.
    auto expr = parse_filter_expression(json_value(R"({"field": "a", "op": "equals", "value": 1})"));
    ASSERT_TRUE(expr);
    ValueMap record;
    record.insert_or_assign(std::string_view("a"), Value(std::nan("")));
    // "not_equals" is left out, as this test covers only operators that must give false when both
    // sides are NaN.
    for (std::string_view op : {"equals", "gt", "gte", "lt", "lte"}) {
        FilterExpr e = *expr;
        e.op = *parse_filter_op(op);
        e.value = Value(std::nan(""));
        EXPECT_FALSE(*evaluate_filter(e, Value(record))) << op;
    }
}

TEST(FilterExpression, BadPatternIsCompiledOnceAndFailsTheSameWay) {
    const char* expression = R"({"field": "a", "op": "regex", "value": "(unclosed-7f3a"})";
    // The counter keeps running across tests, so only its growth from here on is meaningful.
    const std::size_t before = pattern_compile_count();
    const std::string first = eval_text(expression, R"({"a": "x"})");
    // rfind with position 0 can match only at the start, which makes this a prefix test. The text
    // after the prefix comes from the regex library and is not pinned down.
    EXPECT_EQ(first.rfind("invalid input 'expression.value': expected valid regex pattern, got invalid regex: ", 0), 0u)
        << first;
    // The expression is parsed anew and the record differs, yet the error is identical and the
    // count below rises by only one: the failed compilation is remembered along with its message.
    EXPECT_EQ(eval_text(expression, R"({"a": "y"})"), first);
    EXPECT_EQ(pattern_compile_count(), before + 1);
}

// Eight threads share one parsed expression and race to use a pattern not seen before. Each builds
// its own record, so the expression, the pattern cache and the atomic counter are all they share.
TEST(FilterExpression, OnePatternFromManyThreadsIsCompiledOnce) {
    auto expr = parse_filter_expression(json_value(R"({"field": "a", "op": "regex", "value": "^t[0-9]+-b91c$"})"));
    ASSERT_TRUE(expr);
    const std::size_t before = pattern_compile_count();
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            ValueMap record;
            record.insert_or_assign(std::string_view("a"), Value("t42-b91c"));
            for (int i = 0; i < 200; ++i) matched += *evaluate_filter(*expr, Value(record)) ? 1 : 0;
        });
    }
    // All threads must finish before the checks, and before the locals they captured by reference
    // go out of scope.
    for (auto& t : threads) t.join();
    // 8 threads with 200 rounds each give 1600 matches, so no evaluation returned false during the
    // race.
    EXPECT_EQ(matched.load(), 8 * 200);
    EXPECT_EQ(pattern_compile_count(), before + 1);
}

TEST(FilterExpression, PatternCacheStaysBounded) {
    // Each round adds a different pattern, 50 more than the cache can hold. Only "^bound0$"
    // matches the fixed record value, hence "true" for i == 0 and "false" afterwards.
    for (std::size_t i = 0; i < kPatternCacheCapacity + 50; ++i) {
        const std::string e = fmt::format(R"({{"field": "a", "op": "regex", "value": "^bound{}$"}})", i);
        ASSERT_EQ(eval_text(e, R"({"a": "bound0"})"), i == 0 ? "true" : "false");
    }
    // Equality rather than an upper limit also shows that the cache fills up completely and is not
    // emptied on overflow.
    EXPECT_EQ(pattern_cache_size(), kPatternCacheCapacity);
    // The first pattern was evicted and is compiled again on its next use.
    const std::size_t before = pattern_compile_count();
    // "^bound0$" is both the oldest entry and the least recently used one, so this check holds
    // under either eviction order.
    EXPECT_EQ(eval_text(R"({"field": "a", "op": "regex", "value": "^bound0$"})", R"({"a": "bound0"})"), "true");
    EXPECT_EQ(pattern_compile_count(), before + 1);
}

TEST(FilterNode, Executions) {
    const auto factory = make_filter_factory();
    const core::NodePtr configured =
        testing::make_node(*factory, inputs_of(R"({"expression": {"field": "age", "op": "gte", "value": 30}})"));
    const core::NodePtr bare = testing::make_node(*factory);
    ASSERT_TRUE(configured && bare);
    // For "age gte 30" the records with 34 and 30.0 pass. 27 is too small, {"n":"x"} has no age
    // and 5 is not an object, which gives count 2 and dropped_count 3.
    const char* data = R"([{"age": 34, "n": "ann"}, {"age": 27}, {"n": "x"}, 5, {"age": 30.0}])";
    struct Case {
        // Borrowed from `configured` or `bare`, which both outlive the table.
        const core::Node* node;
        std::string inputs;
        const char* expected;
    };
    // Kept records stay in order and unchanged, so 30.0 is not rewritten as 30. With "not age
    // equals 1" all five pass, even the plain 5, because a missing field makes the inner condition
    // false. An incomplete expression is an error even for empty data, so it is checked apart from
    // the records. A null expectation marks the row whose message ends in the regex library's own
    // words.
    const std::vector<Case> cases = {
        {configured.get(), fmt::format(R"({{"data": {}}})", data),
         R"({"count":2,"dropped_count":3,"filtered":[{"age":34,"n":"ann"},{"age":30.0}]})"},
        // The input expression overrides the configured one.
        {configured.get(), fmt::format(R"({{"data": {}, "expression": {{"field": "n", "op": "equals", "value": "x"}}}})", data),
         R"({"count":1,"dropped_count":4,"filtered":[{"n":"x"}]})"},
        {bare.get(), fmt::format(R"({{"data": {}, "expression": {{"not": {{"field": "age", "op": "equals", "value": 1}}}}}})", data),
         R"({"count":5,"dropped_count":0,"filtered":[{"age":34,"n":"ann"},{"age":27},{"n":"x"},5,{"age":30.0}]})"},
        {bare.get(), fmt::format(R"({{"data": {}}})", data), "missing required input: expression"},
        {bare.get(), R"({"expression": {"and": []}})", "missing required input: data"},
        {bare.get(), R"({"data": {"a": 1}, "expression": {"and": []}})",
         "invalid input 'data': expected array, got object"},
        {configured.get(), R"({"data": [], "expression": {"field": "a"}})",
         "invalid input 'expression.op': expected string operator name, got missing"},
        {configured.get(), R"({"data": []})", R"({"count":0,"dropped_count":0,"filtered":[]})"},
        {bare.get(), R"({"data": [{"a": 1}, {"a": "z"}], "expression": {"field": "a", "op": "regex", "value": "[z"}})",
         nullptr},
    };
    for (const Case& c : cases) {
        const std::string out = outcome_json(testing::run_node(*c.node, inputs_of(c.inputs)));
        if (c.expected != nullptr) {
            EXPECT_EQ(out, c.expected) << c.inputs;
        } else {
            // Only the fixed start of the message is compared, as in the cache test for bad
            // patterns.
            EXPECT_EQ(out.rfind("invalid input 'expression.value': expected valid regex pattern, got invalid regex: ", 0), 0u)
                << out;
        }
    }
}

TEST(FilterNode, BadStaticExpressionFailsCreation) {
    const auto factory = make_filter_factory();
    // The configured expression is compiled during creation, so an unknown operator such as "like"
    // is reported here and no node comes into being.
    auto created = factory->create(inputs_of(R"({"expression": {"field": "a", "op": "like", "value": 1}})"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(),
              "invalid input 'expression.op': expected one of: equals, not_equals, contains, gt, gte, lt, lte, regex, "
              "in_list, got like");
    // The metadata belongs to the factory and can be read although creation has just failed.
    const core::NodeMetadata& m = factory->metadata();
    EXPECT_EQ(m.type_name, "FilterNode");
    EXPECT_EQ(m.category, "transform");
    EXPECT_EQ(m.description, "Expression-based data filtering with logical combinators");
    // Has to stop the test on a mismatch, because inputs[1] is read next.
    ASSERT_EQ(m.inputs.size(), 2u);
    EXPECT_EQ(m.inputs[1].description, "Dynamic filter expression (overrides static config)");
    EXPECT_EQ(m.tags, (std::vector<std::string>{"transform", "filter", "data", "query"}));
}

}  // namespace
}  // namespace vantiro::nodes
