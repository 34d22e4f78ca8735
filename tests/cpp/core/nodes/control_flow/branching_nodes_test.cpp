// SwitchNode, ConditionalNode, MergeNode and ParallelNode.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "control_flow_test_support.hpp"

namespace vantiro::core {
namespace {

using nodes::is_truthy;
using nodes::merge_non_null;
using nodes::read_parallel_branches;
using nodes::read_switch_config;
using nodes::switch_key;
using vantiro::testing::make_node;
using vantiro::testing::run_node;

// These wrappers name the kind explicitly, so array({}) is an empty array and object({}) an empty
// object, both distinct from the null that Value() gives.
Value array(std::initializer_list<Value> items) { return Value(ValueArray(items)); }
Value object(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Value(ValueMap(entries)); }
Value bytes(std::initializer_list<std::uint8_t> b) {
    const std::vector<std::uint8_t> v(b);
    return Value::from_bytes(v);
}

// ---- SwitchNode ------------------------------------------------------------

TEST(SwitchNodeConfig, ReadsCasesAndDefaultBranch) {
    // An absent key is no error: the cases come back empty and the default branch stays unset.
    auto empty = read_switch_config({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->cases.empty());
    EXPECT_FALSE(empty->default_branch);

    auto full = read_switch_config({{"cases", object({{"1", "one"}})}, {"default_branch", "fallback"}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->cases, ValueMap({{"1", "one"}}));
    EXPECT_EQ(full->default_branch, "fallback");

    // A default branch of another kind is ignored without error.
    auto ignored = read_switch_config({{"default_branch", Value(3)}});
    ASSERT_TRUE(ignored);
    EXPECT_FALSE(ignored->default_branch);
}

TEST(SwitchNodeConfig, CasesOfAnotherKindFailCreation) {
    const auto factory = make_switch_node_factory();
    // The table includes null: a "cases" key that is present but null is refused, although leaving
    // the key out is accepted. The message says "non-object" for each of these kinds and does not
    // name the actual one.
    for (const Value& cases : {array({"a"}), Value(1), Value(), Value("a")}) {
        auto created = factory->create({{"cases", cases}});
        ASSERT_FALSE(created) << cases.to_text();
        EXPECT_EQ(created.error(), NodeError::invalid_input("cases", "object", "non-object"));
        EXPECT_EQ(created.error().to_string(), "invalid input 'cases': expected object, got non-object");
    }
}

// Different conditions can share one key, since the kind is lost in the text: Value("1") and an
// integer 1 would both look up "1", and a null condition finds the same case as the text "null". A
// double keeps its fraction, so 1.0 gives "1.0" and stays apart from 1. Quotes are left off only
// for a condition that is itself a String; inside an array or object, strings are quoted.
TEST(SwitchNode, LookupKeyIsTextOrDisplayForm) {
    const struct {
        Value condition;
        std::string key;
    } cases[] = {
        {Value("1"), "1"},
        {Value("say \"hi\""), "say \"hi\""},  // a String's own text, no quotes added
        {Value(2), "2"},
        {Value(-7), "-7"},
        {Value(1.0), "1.0"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(), "null"},
        {array({1, "a"}), "[1, \"a\"]"},
        {object({{"k", 1}}), "{\"k\": 1}"},
        {bytes({1, 2, 3}), "<3 bytes>"},
    };
    for (const auto& c : cases) EXPECT_EQ(switch_key(c.condition), c.key) << c.key;
}

TEST(SwitchNode, MatchesCasesByExactKey) {
    const auto factory = make_switch_node_factory();
    // The case keys are texts, yet "null" and "true" are reached by a null and a boolean condition
    // through their display forms.
    const ValueMap cases{{"1", "one"}, {"a", Value(5)}, {"null", "nothing"}, {"true", array({1})}};
    // Both nodes share the same cases and differ only in the default, so each row below shows the
    // matched path twice and the unmatched path in its two outcomes: fallback or failure.
    const auto with_default = make_node(*factory, {{"cases", Value(cases)}, {"default_branch", "fallback"}});
    const auto without_default = make_node(*factory, {{"cases", Value(cases)}});

    const struct {
        Value condition;
        Value matched;  // Null: no case, so the default branch
    } rows[] = {
        {Value(1), "one"},
        {Value("1"), "one"},
        {Value("a"), Value(5)},  // the case's value as it is, not a text
        {Value(), "nothing"},
        {Value(true), array({1})},
        {Value(1.0), Value()},   // key "1.0"
        {Value("A"), Value()},   // no case folding
        {Value(" 1"), Value()},  // no trimming
    };
    for (const auto& row : rows) {
        // The key is computed with the function under test and then put into the expected error
        // text, so its exact form rests on LookupKeyIsTextOrDisplayForm. For the row with 1.0, the
        // message must contain '1.0'.
        const std::string key = switch_key(row.condition);
        auto out = run_node(*with_default, {{"condition", row.condition}});
        ASSERT_TRUE(out) << key;
        // Null doubles as the "no case" marker in this table, so a case whose own value is null
        // cannot be expressed as a row here.
        const Value expected = row.matched.is_null() ? Value("fallback") : row.matched;
        // The whole output map is compared: "data" is present as null even though no data was
        // passed in.
        EXPECT_EQ(*out, ValueMap({{"data", Value()}, {"matched", expected}})) << key;

        auto strict = run_node(*without_default, {{"condition", row.condition}});
        // Without a default, an unmatched condition is an execution failure, not a null result.
        if (row.matched.is_null()) {
            ASSERT_FALSE(strict) << key;
            EXPECT_EQ(strict.error().to_string(),
                      "node execution failed: no matching case for condition '" + key +
                          "' and no default branch configured");
        } else {
            ASSERT_TRUE(strict) << key;
            EXPECT_EQ(strict->find("matched")->to_text(), row.matched.to_text());
        }
    }
}

TEST(SwitchNode, ForwardsDataAndRequiresCondition) {
    const auto node = make_node(*make_switch_node_factory(), {{"default_branch", "d"}});
    // No cases are configured, so the default is taken whatever the condition is. Comparing the
    // whole map also shows that the undeclared "extra" input is not passed on.
    auto out = run_node(*node, {{"condition", "x"}, {"data", object({{"k", 1}})}, {"extra", 1}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ValueMap({{"data", object({{"k", 1}})}, {"matched", "d"}}));

    // A configured default does not stand in for an absent condition. Absent differs from null
    // here: a null condition is looked up under the key "null".
    auto missing = run_node(*node, {{"data", 1}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NodeError::missing_input("condition"));
    EXPECT_EQ(missing.error().to_string(), "missing required input: condition");

    // No cases and no default: every condition fails, with the key shown.
    const auto bare = make_node(*make_switch_node_factory());
    auto none = run_node(*bare, {{"condition", "x"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NodeError::execution_failed(
                                "no matching case for condition 'x' and no default branch configured"));
}

// ---- ConditionalNode -------------------------------------------------------

TEST(ConditionalNode, Truthiness) {
    // Numbers are false only when they equal zero, so -0.0 is false and NaN, which equals nothing,
    // is true. Strings, bytes, arrays and objects go by emptiness alone, never by content:
    // "false", "0", a single zero byte and an array holding one null all count as true.
    const struct {
        Value value;
        bool truthy;
        const char* what;
    } rows[] = {
        {Value(), false, "null"},
        {Value(true), true, "true"},
        {Value(false), false, "false"},
        {Value(0), false, "0"},
        {Value(-3), true, "-3"},
        {Value(0.0), false, "0.0"},
        {Value(-0.0), false, "-0.0"},
        {Value(std::numeric_limits<double>::quiet_NaN()), true, "NaN"},
        {Value(0.25), true, "0.25"},
        {Value(""), false, "empty string"},
        {Value("false"), true, "\"false\""},
        {Value("0"), true, "\"0\""},
        {bytes({}), false, "empty bytes"},
        {bytes({0}), true, "one byte"},
        {array({}), false, "empty array"},
        {array({Value()}), true, "[null]"},
        {object({}), false, "empty object"},
        {object({{"k", Value()}}), true, "{k: null}"},
    };
    for (const auto& row : rows) EXPECT_EQ(is_truthy(row.value), row.truthy) << row.what;
}

TEST(ConditionalNode, PicksIfOrElseValue) {
    const auto node = make_node(*make_conditional_node_factory());
    // The condition alone decides which input is read. When that input is absent the result is
    // null, with no error and no use of the other one: true with only else_value "no" gives null,
    // not "no".
    const struct {
        ValueMap inputs;
        Value result;
    } rows[] = {
        {{{"condition", true}, {"if_value", "yes"}, {"else_value", "no"}}, "yes"},
        {{{"condition", ""}, {"if_value", "yes"}, {"else_value", "no"}}, "no"},
        {{{"condition", "false"}, {"if_value", "yes"}, {"else_value", "no"}}, "yes"},
        {{{"condition", array({})}, {"if_value", "yes"}, {"else_value", "no"}}, "no"},
        {{{"condition", true}, {"else_value", "no"}}, Value()},  // chosen one absent
        {{{"condition", Value()}, {"if_value", "yes"}}, Value()},
        {{{"condition", 1}, {"if_value", object({{"k", 1}})}}, object({{"k", 1}})},
    };
    for (const auto& row : rows) {
        auto out = run_node(*node, row.inputs);
        ASSERT_TRUE(out) << row.inputs.to_text();
        EXPECT_EQ(*out, ValueMap({{"result", row.result}})) << row.inputs.to_text();
    }

    // Of the three inputs, only the condition is mandatory; an absent one fails instead of
    // counting as false.
    auto missing = run_node(*node, {{"if_value", 1}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NodeError::missing_input("condition"));
}

// ---- MergeNode -------------------------------------------------------------

TEST(MergeNode, KeepsEveryNonNullInput) {
    // Only null entries at the top level are dropped. Falsy values are not: the empty array
    // further down is kept, and so is a null inside an object.
    EXPECT_EQ(merge_non_null({{"a", 1}, {"b", Value()}, {"c", "x"}}), ValueMap({{"a", 1}, {"c", "x"}}));
    EXPECT_EQ(merge_non_null({}), ValueMap());
    EXPECT_EQ(merge_non_null({{"a", Value()}, {"b", Value()}}), ValueMap());
    // Nothing is merged in depth: an object stays one entry under its key.
    EXPECT_EQ(merge_non_null({{"o", object({{"k", Value()}})}, {"l", array({})}}),
              ValueMap({{"l", array({})}, {"o", object({{"k", Value()}})}}));

    // The configuration is ignored by creation.
    const auto node = make_node(*make_merge_node_factory(), {{"anything", 1}});
    // The node puts the merged entries one level down, under a single "merged" output, so input
    // names cannot clash with output names.
    auto out = run_node(*node, {{"a", 1}, {"b", Value()}, {"c", "x"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ValueMap({{"merged", object({{"a", 1}, {"c", "x"}})}}));
    // Having no inputs is not an error; "merged" is still produced, as an empty object.
    auto empty = run_node(*node, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ValueMap({{"merged", object({})}}));
}

// ---- ParallelNode ----------------------------------------------------------

TEST(ParallelNodeConfig, ReadsBranches) {
    // The defaults apply only when the "branches" key is missing. An explicit empty array stays
    // empty and does not fall back to "d". Order and repeats survive reading: b, a, b comes back
    // as given, and the repeat collapses only when the node builds its output.
    const std::vector<std::string> defaults{"d"};
    const struct {
        ValueMap config;
        std::vector<std::string> branches;
    } good[] = {
        {{}, {"d"}},
        {{{"branches", array({})}}, {}},
        {{{"branches", array({"b", "a", "b"})}}, {"b", "a", "b"}},
    };
    for (const auto& row : good) {
        auto read = read_parallel_branches(row.config, defaults);
        ASSERT_TRUE(read) << row.config.to_text();
        EXPECT_EQ(*read, row.branches) << row.config.to_text();
    }

    // A list is judged by its first element that is not a string, and the error shows that element
    // in display form: for "a", {"k": 1}, 2 it names {"k": 1} and not the 2. A value that is no
    // array at all gets a different message, which does not show it.
    const struct {
        Value branches;
        NodeError error;
    } bad[] = {
        {array({1}), NodeError::invalid_input("branches", "array of strings", "array containing 1")},
        {array({"a", object({{"k", 1}}), 2}),
         NodeError::invalid_input("branches", "array of strings", "array containing {\"k\": 1}")},
        {array({"a", Value()}), NodeError::invalid_input("branches", "array of strings", "array containing null")},
        {Value("a"), NodeError::invalid_input("branches", "array", "non-array")},
        {object({}), NodeError::invalid_input("branches", "array", "non-array")},
    };
    const auto factory = make_parallel_node_factory();
    for (const auto& row : bad) {
        // These go through the factory to show that a bad list already stops creation, so the
        // error does not wait until the node runs.
        auto created = factory->create({{"branches", row.branches}});
        ASSERT_FALSE(created) << row.branches.to_text();
        EXPECT_EQ(created.error(), row.error) << row.branches.to_text();
    }
    EXPECT_EQ(factory->create({{"branches", array({1})}}).error().to_string(),
              "invalid input 'branches': expected array of strings, got array containing 1");
}

TEST(ParallelNode, CopiesDataUnderEachBranch) {
    const auto node = make_node(*make_parallel_node_factory(), {{"branches", array({"b", "a", "b"})}});
    auto out = run_node(*node, {{"data", 7}});
    ASSERT_TRUE(out);
    const Value* results = out->find("results");
    ASSERT_NE(results, nullptr);
    // "results" must be the only output: the input data is not passed on separately.
    ASSERT_EQ(out->size(), 1u);
    // Three configured names give two entries, because the results are keyed by branch name and
    // the second "b" falls on the first.
    EXPECT_EQ(*results, object({{"a", 7}, {"b", 7}}));
    EXPECT_EQ(results->as_object().begin()->first.view(), "a");  // bytewise key order

    // A null input is still an input and is copied to each branch; only an absent "data" key is
    // reported as missing.
    auto null_data = run_node(*node, {{"data", Value()}});
    ASSERT_TRUE(null_data);
    EXPECT_EQ(*null_data, ValueMap({{"results", object({{"a", Value()}, {"b", Value()}})}}));

    auto missing = run_node(*node, {{"other", 1}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NodeError::missing_input("data"));

    // The registered factory's default list is empty; another factory's list
    // serves nodes configured without branches.
    auto none = run_node(*make_node(*make_parallel_node_factory()), {{"data", 7}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, ValueMap({{"results", object({})}}));
    auto defaulted = run_node(*make_node(*make_parallel_node_factory({"x", "y"})), {{"data", 1}});
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(*defaulted, ValueMap({{"results", object({{"x", 1}, {"y", 1}})}}));
}

}  // namespace
}  // namespace vantiro::core
