/*
 * Checks the XML node's three operations, parse, generate and xpath, and the helpers beneath them.
 * A test builds a node from the factory, runs it on a map of inputs and compares the outcome as
 * text, so key order in the JSON counts as well as content. Two kinds of failure are kept apart: a
 * document that cannot be parsed gives a finished run whose outputs carry success false, a null
 * result and an error, while missing or invalid inputs give a failed run. The last tests call the
 * helpers directly, for escaping, the round trip and parsing on several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/file/file_nodes.hpp"
#include "nodes/file/xml_value.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using testing::inputs_of;
using testing::outcome_json;

// The key is assigned after the operation, so passing "operation" as key would replace op. A
// caller that needs a third input adds it to the returned map.
ValueMap with(std::string_view op, std::string_view key, Value v) {
    ValueMap m{{"operation", Value(op)}};
    m.insert_or_assign(key, std::move(v));
    return m;
}

std::string parse(std::string_view xml) {
    auto node = testing::make_node(*make_xml_parser_factory());
    return outcome_json(testing::run_node(*node, with("parse", "content", Value(xml))));
}

TEST(XmlParser, ParseTree) {
    // Attributes become keys with a leading @ and mixed text goes under #text, but an element
    // holding text alone collapses to a plain string. Repeated siblings gather into a list. A
    // self-closed tag gives null while an open and close pair with nothing between gives an empty
    // object. In the p case the pieces on both sides of b are joined as "Hello!", so the place
    // where b stood is not kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<r><i>1</i><i>2</i></r>", R"({"result":{"r":{"i":["1","2"]}},"success":true})"},
        {"<r><i>1</i><i>2</i><i>3</i></r>", R"({"result":{"r":{"i":["1","2","3"]}},"success":true})"},
        {R"(<r><c id="7">t</c></r>)", R"({"result":{"r":{"c":{"#text":"t","@id":"7"}}},"success":true})"},
        {"<r><c>t</c></r>", R"({"result":{"r":{"c":"t"}},"success":true})"},
        {"<r><e/></r>", R"({"result":{"r":{"e":null}},"success":true})"},
        {R"(<r><e a="1"/></r>)", R"({"result":{"r":{"e":{"@a":"1"}}},"success":true})"},
        {"<r><e></e></r>", R"({"result":{"r":{"e":{}}},"success":true})"},
        {"<p>Hello<b>world</b>!</p>", R"({"result":{"p":{"#text":"Hello!","b":"world"}},"success":true})"},
        {"<r>\n  <a>x</a>\n  <b>y</b>\n</r>", R"({"result":{"r":{"a":"x","b":"y"}},"success":true})"},
        {"<r>a &amp; b &#65;&#x42;</r>", R"({"result":{"r":"a & b AB"},"success":true})"},
        // Attribute values are decoded like text, so generating them again does not escape twice.
        {R"(<r a="x &amp; y"/>)", R"({"result":{"r":{"@a":"x & y"}},"success":true})"},
        // CDATA is character data.
        {"<r><![CDATA[<raw> & text]]></r>", R"({"result":{"r":"<raw> & text"},"success":true})"},
        {R"(<ns:r xmlns:ns="urn:x"><ns:c>1</ns:c></ns:r>)",
         R"({"result":{"ns:r":{"@xmlns:ns":"urn:x","ns:c":"1"}},"success":true})"},
        {"<?xml version=\"1.0\"?><!-- c --><?pi x?><r>1</r>", R"({"result":{"r":"1"},"success":true})"},
        {"", R"({"result":{},"success":true})"},
        {"  \n ", R"({"result":{},"success":true})"},
        {"<a><b>", R"({"error":"XML parse error: unclosed tags: a, b","result":null,"success":false})"},
    };
    for (const auto& [xml, expected] : cases) EXPECT_EQ(parse(xml), expected) << xml;
}

TEST(XmlParser, MalformedAndUnsafeDocumentsFailAsOutputs) {
    auto error_of = [](std::string_view xml) {
        auto node = testing::make_node(*make_xml_parser_factory());
        core::NodeResult r = testing::run_node(*node, with("parse", "content", Value(xml)));
        EXPECT_TRUE(r) << xml;
        // EXPECT_TRUE records a failure but does not leave the lambda, so this return is what
        // keeps r from being dereferenced when the run failed.
        if (!r) return std::string();
        EXPECT_FALSE(r->find("success")->as_bool()) << xml;
        EXPECT_TRUE(r->find("result")->is_null()) << xml;
        return std::string(r->find("error")->as_string());
    };
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means that the error starts with the prefix.
    for (const char* xml : {"<a></b>", "</a>", "<a x=1/>", "<a>1</a><b>2</b>", "<a><b></a>", "<a a='1' a='2'/>"}) {
        EXPECT_EQ(error_of(xml).rfind("XML parse error: ", 0), 0u) << xml;
    }
    // Only the five predefined entities and character references are known;
    // nothing is expanded from a DTD, and nothing is fetched.
    const std::vector<std::string> entity_docs = {
        "<r>&nbsp;</r>",
        R"(<!DOCTYPE r [<!ENTITY e "boom">]><r>&e;</r>)",
        R"(<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r>&e;</r>)",
        R"(<!DOCTYPE r SYSTEM "http://127.0.0.1:9/x.dtd"><r>&e;</r>)",
        R"(<!DOCTYPE r [<!ENTITY a "x"><!ENTITY b "&a;&a;&a;&a;">]><r v="&b;"/>)",
        R"(<!DOCTYPE r [<!ENTITY % p SYSTEM "file:///etc/passwd"> %p;]><r>x</r>)",
    };
    for (const std::string& xml : entity_docs) {
        const std::string error = error_of(xml);
        // "root:" would show up if the contents of the named file had reached the message, and
        // "boom" if the declared entity had been expanded. The last document must fail too,
        // although its body holds no reference.
        EXPECT_EQ(error.find("root:"), std::string::npos) << xml;
        EXPECT_EQ(error.find("boom"), std::string::npos) << xml;
        EXPECT_FALSE(error.empty()) << xml;
    }
    // An undefined entity is reported in other words than a syntax error: npos here means that the
    // text does not start with the parse error prefix.
    EXPECT_EQ(error_of("<r>&nbsp;</r>").rfind("XML parse error: ", 0), std::string::npos);

    // Deep nesting is refused, never recursed into.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // None of these tags is closed, yet the depth error is expected and not the one about unclosed
    // tags, so the limit has to act before the end of the input is reached.
    EXPECT_EQ(error_of(deep), "XML parse error: elements nested deeper than 127 levels");
    std::string ok;
    // 127 levels is the deepest nesting accepted, which pins the boundary from the other side.
    for (int i = 0; i < 127; ++i) ok += "<a>";
    for (int i = 0; i < 127; ++i) ok += "</a>";
    EXPECT_NE(parse(ok).find("\"success\":true"), std::string::npos);
}

TEST(XmlParser, Generate) {
    // The data is spliced into JSON text, so it has to be valid JSON itself. A failed run returns
    // its error text, which lets one table hold both outcomes.
    auto generate = [](std::string_view data_json) {
        auto node = testing::make_node(*make_xml_parser_factory());
        ValueMap in = inputs_of(std::string(R"({"operation": "generate", "data": )") + std::string(data_json) + "}");
        core::NodeResult r = testing::run_node(*node, std::move(in));
        return r ? std::string(r->find("result")->as_string()) : r.error().to_string();
    };
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Keys come out sorted, so z and a are written as a, then z. A list repeats its element and a
    // nested list is flattened: 1, 2 and [3] give three item elements. Text sits on its own
    // indented line only when child elements follow, and stays inline otherwise. A number as an
    // attribute value is left out, as @k with 5 shows, and 2.0 is written as 2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"note": {"@id": "7", "#text": "Hi & bye", "to": "Tove"}})",
         decl + "<note id=\"7\">\n  Hi &amp; bye\n  <to>Tove</to>\n</note>\n"},
        {R"({"root": {"@id": "1", "#text": "t", "item": ["a", "b"]}})",
         decl + "<root id=\"1\">\n  t\n  <item>a</item>\n  <item>b</item>\n</root>\n"},
        {R"({"a": null})", decl + "<a/>\n"},
        {R"({"item": [1, 2, [3]]})", decl + "<item>1</item>\n<item>2</item>\n<item>3</item>\n"},
        {R"({"x": {}})", decl + "<x/>\n"},
        {R"({"x": {"@k": 5}})", decl + "<x/>\n"},
        {R"({"f": 2.0, "b": true, "s": "<&>'\""})",
         decl + "<b>true</b>\n<f>2</f>\n<s>&lt;&amp;&gt;&apos;&quot;</s>\n"},
        {R"({"z": 1, "a": 2})", decl + "<a>2</a>\n<z>1</z>\n"},
        {R"({"@a": 1})", decl + "<@a>1</@a>\n"},
        {R"({"x": {"#text": "only", "@q": "a\"b"}})", decl + "<x q=\"a&quot;b\">only</x>\n"},
        {R"({})", decl},
        {R"("text")", "missing required input: data"},
    };
    for (const auto& [data, expected] : cases) EXPECT_EQ(generate(data), expected) << data;

    // Bytes write empty text; a value nested too deep is refused.
    auto node = testing::make_node(*make_xml_parser_factory());
    ValueMap data{{"b", Value::from_bytes(std::vector<std::uint8_t>{1, 2})}};
    EXPECT_EQ(testing::run_node(*node, with("generate", "data", Value(data)))->find("result")->as_string(),
              decl + "<b></b>\n");
    Value deep(ValueMap{{"leaf", Value(1)}});
    // Wrapping 300 times goes well past the limit of 256. Unlike a parse error, this refusal is a
    // failed run and not an output with success false.
    for (int i = 0; i < 300; ++i) deep = Value(ValueMap{{"n", std::move(deep)}});
    EXPECT_EQ(outcome_json(testing::run_node(*node, with("generate", "data", Value(deep.as_object())))),
              "resource limit exceeded: xml_nesting_depth (limit: 256 levels)");
}

TEST(XmlParser, XpathAndDispatch) {
    auto node = testing::make_node(*make_xml_parser_factory());
    const std::string doc = "<r><i>1</i><i>2</i><c a=\"x\">t</c></r>";
    auto xpath = [&](std::string_view path) {
        ValueMap in = with("xpath", "content", Value(doc));
        in.insert_or_assign(std::string_view("xpath"), Value(path));
        return outcome_json(testing::run_node(*node, std::move(in)));
    };
    // Paths walk the parsed tree, so a repeated element yields its whole list and @a or #text are
    // ordinary keys. Empty segments are skipped, which makes /r//i/ equal to /r/i. A number does
    // not index a list: /r/i/0 finds nothing and gives null, still with success true.
    EXPECT_EQ(xpath("/r/i"), R"({"result":["1","2"],"success":true})");
    EXPECT_EQ(xpath("/r//i/"), R"({"result":["1","2"],"success":true})");
    EXPECT_EQ(xpath("/r/i/0"), R"({"result":null,"success":true})");
    EXPECT_EQ(xpath("r/c/@a"), R"({"result":"x","success":true})");
    EXPECT_EQ(xpath("r/c/#text"), R"({"result":"t","success":true})");
    EXPECT_EQ(xpath("other"), R"({"result":null,"success":true})");
    EXPECT_EQ(xpath("/"), R"({"result":{"r":{"c":{"#text":"t","@a":"x"},"i":["1","2"]}},"success":true})");
    EXPECT_EQ(xpath(""), xpath("/"));

    // Operation names are case-sensitive. With both content and xpath absent, content is the one
    // reported. Data that is not an object counts as missing.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({})", "missing required input: operation"},
        {R"({"operation": "Parse", "content": "<a/>"})", "invalid input 'operation': expected parse, generate, or xpath, got Parse"},
        {R"({"operation": "parse"})", "missing required input: content"},
        {R"({"operation": "xpath"})", "missing required input: content"},
        {R"({"operation": "xpath", "content": "<a/>"})", "missing required input: xpath"},
        {R"({"operation": "xpath", "content": "<a>", "xpath": "a"})", R"({"error":"XML parse error: unclosed tags: a","result":null,"success":false})"},
        {R"({"operation": "generate", "data": 5})", "missing required input: data"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(in))), expected) << in;
}

TEST(XmlHelpers, EscapeInsertAndRoundTrip) {
    EXPECT_EQ(xml::escape_xml("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
    // Each ampersand is escaped, even one that already begins an entity, so escaping twice changes
    // the text again.
    EXPECT_EQ(xml::escape_xml("&amp;"), "&amp;amp;");
    ValueMap m;
    // The first insert stores the plain value 1, the second turns it into the list [1, 2] and the
    // third appends to that list.
    for (int i = 1; i <= 3; ++i) xml::insert_xml_child(m, "item", Value(i));
    EXPECT_EQ(m.to_text(), R"({"item": [1, 2, 3]})");
    // A value that is already a list is extended, not wrapped in another list.
    ValueMap first{{"a", Value(ValueArray{Value(1)})}};
    xml::insert_xml_child(first, "a", Value(2));
    EXPECT_EQ(first.to_text(), R"({"a": [1, 2]})");

    // What generate writes, parse reads back.
    const char* data = R"({"doc": {"@v": "a&b<c", "#text": "x > y", "k": ["1", "2"], "e": null}})";
    auto node = testing::make_node(*make_xml_parser_factory());
    core::NodeResult written = testing::run_node(*node, inputs_of(std::string(R"({"operation": "generate", "data": )") + data + "}"));
    ASSERT_TRUE(written);
    auto back = xml::xml_to_value(written->find("result")->as_string());
    ASSERT_TRUE(back) << back.error();
    // The data is chosen to survive the trip. Its leaves are strings or null, because parse
    // returns numbers as text, and k has two items, because a single one would come back as a
    // plain string.
    EXPECT_EQ(base::json::to_json(*back), base::json::to_json(Value(inputs_of(data))));
}

TEST(XmlHelpers, ParsesOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (std::size_t t = 0; t < ok.size(); ++t) {
        // t is captured by value because the loop goes on changing it. Each thread writes only its
        // own element of ok, so the counters need no lock, and they are read after the joins.
        threads.emplace_back([&ok, t] {
            for (int i = 0; i < 200; ++i) {
                // One i with text and one self-closed i make a list of two. The broken document in
                // the same round must fail without disturbing the good one.
                auto v = xml::xml_to_value("<r><i>" + std::to_string(i) + "</i><i/></r>");
                auto bad = xml::xml_to_value("<r><i></r>");
                if (v && v->as_object().find("r")->as_object().find("i")->as_array().size() == 2 && !bad) ++ok[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int n : ok) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace vantiro::nodes
