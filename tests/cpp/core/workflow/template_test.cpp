/*
 * Checks template placeholders from the smallest piece up to the whole template. Names are first
 * extracted from one text, then collected through nested values, then replaced by parameter
 * values, with the errors that can end a replacement. The later tests run the same steps through
 * WorkflowTemplate: instantiate lays the given parameters over the defaults and returns a new
 * definition, leaving the template as it was. The last test covers the template's JSON form, both
 * written and read.
 */
#include "core/workflow/template.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vantiro::core {
namespace {

using Names = std::vector<std::string>;

// Besides the one node under test, it sets a version, a connection and the cycle flag, so a test
// can see that instantiation carries them over. The connection names a node "n2" that is not added
// here; instantiate still succeeds, so it does not check connection ends against the node list.
WorkflowTemplate make_template(ValueMap config) {
    WorkflowTemplate t;
    t.definition.version = "1.0";
    t.definition.nodes.push_back({"TextNode", "n1", std::move(config)});
    t.definition.connections.push_back({"n1", "out", "n2", "in"});
    t.definition.enable_cycles = true;
    return t;
}

TEST(TemplatePlaceholders, Extract) {
    // A name runs from "{{" to the next "}}" and is trimmed, Unicode spaces included. In
    // "{{a{{b}}" the first "{{" opens the name, so the second becomes part of it and the result is
    // "a{{b". Blank names are dropped, an unclosed "{{" yields nothing, and repeated names are
    // kept in text order.
    struct Case {
        std::string text;
        Names names;
    } cases[] = {
        {"{{a}} {{ b }}", {"a", "b"}},
        {"a {{x}} b {{x}}", {"x", "x"}},
        {"{{}} {{   }} {{x", {}},
        {"{{a}} and {{b", {"a"}},
        {"{{a{{b}}", {"a{{b"}},
        {"{{\t\u3000name\u00a0}}", {"name"}},
        {"}}{{y}}", {"y"}},
        {"no braces", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_placeholders(c.text), c.names) << c.text;
}

TEST(TemplatePlaceholders, CollectSkipsKeysAndOtherKinds) {
    std::set<std::string> names;
    // Nested arrays and map values are searched, but the map key "{{key}}" is not, and the number
    // and the null add nothing. Names go into the set that the caller passes in.
    const Value v(ValueArray{Value("{{a}}"), Value(ValueArray{Value("x {{b}}")}),
                             Value(ValueMap{{"{{key}}", Value("{{c}}")}}), Value(5), Value()});
    collect_placeholders(v, names);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
}

TEST(TemplatePlaceholders, SubstituteValue) {
    // The parameters mix kinds on purpose: a number and a map can only replace a whole text, while
    // strings can also be put inside a longer one. "inner" holds a placeholder itself, to show
    // that inserted text is scanned again.
    const ValueMap params{{"count", Value(5)},          {"name", Value("Ann")},
                          {"x", Value("y")},            {"obj", Value(ValueMap{{"k", Value(true)}})},
                          {"inner", Value("{{name}}")}, {"empty", Value("")}};
    // A text that is just one placeholder, with or without spaces around it, becomes the
    // parameter's value with its kind kept: "  {{ count }}  " gives the number 5, not a string.
    // With other text around it the result is a string and outer spaces stay, as in " y-y ". Blank
    // or unclosed placeholders are left as they stand, and map keys are not replaced.
    struct Case {
        Value in;
        Value out;
    } cases[] = {
        {Value("{{count}}"), Value(5)},
        {Value("  {{ count }}  "), Value(5)},
        {Value("{{obj}}"), Value(ValueMap{{"k", Value(true)}})},
        {Value("Total: {{name}}"), Value("Total: Ann")},
        {Value("Hello {{ name }}!"), Value("Hello Ann!")},
        {Value("a {{x}} b {{x}}"), Value("a y b y")},
        {Value("{{x}} and {{name}}"), Value("y and Ann")},
        // Text inserted by one replacement is seen by the later names.
        {Value("{{inner}} {{name}}"), Value("Ann Ann")},
        {Value(" {{x}}-{{ x }} "), Value(" y-y ")},
        {Value("{{empty}}!"), Value("!")},
        {Value("{{}}"), Value("{{}}")},
        {Value("{{   }}"), Value("{{   }}")},
        {Value("{{x"), Value("{{x")},
        {Value("plain"), Value("plain")},
        {Value(2.5), Value(2.5)},
        {Value(), Value()},
        {Value(ValueArray{Value(ValueArray{Value("{{count}}")})}), Value(ValueArray{Value(ValueArray{Value(5)})})},
        {Value(ValueMap{{"{{x}}", Value("{{x}}")}}), Value(ValueMap{{"{{x}}", Value("y")}})},
    };
    for (const auto& c : cases) {
        auto r = substitute_value(c.in, params);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(r) << c.in.to_text() << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.out) << c.in.to_text();
    }
}

TEST(TemplatePlaceholders, SubstituteErrors) {
    const ValueMap params{{"count", Value(5)}, {"name", Value("Ann")}};
    // The first problem met in order is the one reported. In "{{name}} {{nope}} {{count}}" the
    // missing "nope" comes before "count", whose number would be a type mismatch inside a longer
    // text. An error deep in nested arrays comes out unchanged, without a path.
    struct Case {
        Value in;
        TemplateError error;
        const char* text;
    } cases[] = {
        {Value("{{missing}}"), TemplateError::missing_parameter("missing"), "missing parameter: missing"},
        {Value("Total: {{count}}"), TemplateError::parameter_type_mismatch("count"),
         "parameter type mismatch for 'count': expected string for string interpolation"},
        {Value("{{name}} {{nope}} {{count}}"), TemplateError::missing_parameter("nope"), "missing parameter: nope"},
        {Value(ValueArray{Value(ValueArray{Value(ValueArray{Value("x{{deep}}")})})}),
         TemplateError::missing_parameter("deep"), "missing parameter: deep"},
        {Value(ValueMap{{"a", Value("{{first}}")}, {"b", Value("{{second}}")}}),
         TemplateError::missing_parameter("first"), "missing parameter: first"},
    };
    for (const auto& c : cases) {
        auto r = substitute_value(c.in, params);
        ASSERT_FALSE(r) << c.in.to_text();
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(WorkflowTemplate, ParametersAndInstantiate) {
    auto t = make_template(ValueMap{{"greeting", Value("Hello {{who}}, on {{ day }}")},
                                    {"count", Value("{{n}}")},
                                    {"nested", Value(ValueArray{Value("{{who}}")})}});
    t.definition.nodes.push_back({"Other", "n2", ValueMap{{"x", Value("{{day}}")}}});
    // The names of both nodes are merged, sorted and listed once: "who" occurs twice in the first
    // node and "day" in both nodes, yet the result is day, n, who.
    EXPECT_EQ(t.parameters(), (Names{"day", "n", "who"}));

    // A parameter that no placeholder names, here "unused", is ignored and is not an error.
    auto d = t.instantiate(ValueMap{{"who", Value("Ann")}, {"day", Value("Monday")}, {"n", Value(5)},
                                    {"unused", Value(1)}});
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->version, "1.0");
    EXPECT_EQ(d->connections, t.definition.connections);
    EXPECT_TRUE(d->enable_cycles);
    ASSERT_EQ(d->nodes.size(), 2u);
    EXPECT_EQ(d->nodes[0].type_name, "TextNode");
    EXPECT_EQ(d->nodes[0].node_id, "n1");
    // "count" becomes the number 5 because its text is only the placeholder, while "greeting"
    // stays a string with both names filled in.
    EXPECT_EQ(d->nodes[0].config, (ValueMap{{"greeting", Value("Hello Ann, on Monday")},
                                            {"count", Value(5)},
                                            {"nested", Value(ValueArray{Value("Ann")})}}));
    EXPECT_EQ(d->nodes[1].config, (ValueMap{{"x", Value("Monday")}}));

    // The template itself is unchanged.
    EXPECT_EQ(t.definition.nodes[0].config.find("count")->as_string(), "{{n}}");
}

TEST(WorkflowTemplate, DefaultsAreOverlaidByParams) {
    auto t = make_template(ValueMap{{"a", Value("{{a}}")}, {"b", Value("{{b}}")}});
    // "a" is given only here and keeps its default 1; "b" is given in both places, and the value
    // passed to instantiate wins over the default 2.
    t.defaults = ValueMap{{"a", Value(1)}, {"b", Value(2)}};
    auto d = t.instantiate(ValueMap{{"b", Value("B")}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->nodes[0].config, (ValueMap{{"a", Value(1)}, {"b", Value("B")}}));

    // With neither a default nor a parameter for the name, instantiation fails as a whole and
    // returns no partly filled definition.
    auto missing = make_template(ValueMap{{"a", Value("{{a}}")}}).instantiate({});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing parameter: a");

    // Without nodes there is nothing to replace, so no parameters are listed and the result equals
    // the definition.
    WorkflowTemplate empty;
    empty.definition.version = "1.0";
    EXPECT_TRUE(empty.parameters().empty());
    auto same = empty.instantiate({});
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, empty.definition);
}

TEST(WorkflowTemplate, JsonForm) {
    auto t = make_template(ValueMap{{"a", Value("{{a}}")}});
    t.name = "t";
    t.description = "d";
    // The keys are given as z, a but written as a, z: map keys come out sorted, while the
    // template's own members keep a fixed order with the definition first.
    t.defaults = ValueMap{{"z", Value(1)}, {"a", Value("x")}};
    const std::string json = t.to_json();
    EXPECT_EQ(json,
              R"({"definition":{"version":"1.0","nodes":[{"type_name":"TextNode","node_id":"n1","config":{"a":"{{a}}"}}],)"
              R"("connections":[{"source_node":"n1","source_output":"out","target_node":"n2","target_input":"in"}],)"
              R"("enable_cycles":true},"defaults":{"a":"x","z":1},"name":"t","description":"d"})");
    auto back = WorkflowTemplate::from_json(json);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->to_json(), json);

    // Only the definition is required. Name, description and defaults read as empty when absent,
    // and the unknown member "extra" is skipped.
    auto only_definition = WorkflowTemplate::from_json(
        R"({"extra":[1],"definition":{"version":"1.0","nodes":[],"connections":[],"enable_cycles":false}})");
    ASSERT_TRUE(only_definition) << only_definition.error().to_string();
    EXPECT_TRUE(only_definition->name.empty());
    EXPECT_TRUE(only_definition->description.empty());
    EXPECT_TRUE(only_definition->defaults.empty());

    // A missing field is reported at the closing brace, column 12 in the first text. The wrong
    // type of "defaults" is reported at column 93, the colon just before the "[", because the
    // array has not been consumed yet.
    struct Case {
        const char* text;
        const char* error;
    } errors[] = {
        {R"({"name":"t"})", "missing field `definition` at line 1 column 12"},
        {R"({"name":"t","name":"u"})", "duplicate field `name` at line 1 column 18"},
        {R"({"definition":{"version":"1.0","nodes":[],"connections":[],"enable_cycles":false},"defaults":[]})",
         "invalid type: sequence, expected a map at line 1 column 93"},
    };
    for (const auto& c : errors) {
        auto r = WorkflowTemplate::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace vantiro::core
