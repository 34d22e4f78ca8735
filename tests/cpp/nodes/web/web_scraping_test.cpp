/*
 * Runs the scraping node on fixed HTML and on pages from a local server, and compares its output
 * as JSON text. Selector and parser behaviour is checked against answers from a Python script, so
 * that test needs python3 and the script's libraries; the other expectations are written by hand.
 * The fetch test first shows that loopback addresses are refused, then lists one of them and goes
 * through redirects, encodings and error statuses. Problems with the selector or the fetch are
 * expected in a successful output with success set to false, whereas missing inputs make the node
 * itself fail.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/web/outbound_hook.hpp"
#include "nodes/web/web_nodes.hpp"
#include "support/node_runner.hpp"
#include "support/tiny_http_server.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using testing::outcome_json;

// Makes a new node for each call, so no case can depend on an earlier one.
core::NodeResult scrape(ValueMap inputs) {
    auto node = testing::make_node(*make_web_scraping_factory());
    return testing::run_node(*node, std::move(inputs));
}

// Sets html, selector and extract in each map. Cases that need one of them missing or of another
// kind build their own map.
ValueMap page(std::string_view html, std::string_view selector, std::string_view extract = "text") {
    return ValueMap{{"html", Value(html)}, {"selector", Value(selector)}, {"extract", Value(extract)}};
}

// Holds input that parsers easily disagree on: a paragraph and tags closed in the wrong order,
// comments inside list items, markup inside a script, entities in text and attributes, and SVG
// names in mixed case. The selectors in the next test refer to these ids, classes and positions,
// so a change here changes what they cover.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><title>Shop &amp; more</title><style>p { color: red }</style></head>
<body>
<div id="main" class="content wide" data-x="a-b">
  <h1 lang="en-GB">Items</h1>
  <ul class="items">
    <li class="item first"><a href="/a" title="A">Apple</a> <span>1.20</span></li>
    <li class="item"><a href="/b">Banana</a><!-- cheap --> <span>0.50</span></li>
    <li class="item special"><a href="https://x.test/c?q=1&amp;r=2">Cherry <b>red</b></a></li>
    <li class="item"><a>Date</a></li>
    <li class="item last" data-price="3">Elderberry</li>
  </ul>
  <p>Para one <i>it</i>.</p>
  <p class="note">Para two<br>line</p>
  <table><tr><td>c1</td><td>c2</td></tr></table>
  <p>Unclosed <b>bold <i>mixed</b> tail</p>
  <script>var s = "<b>x</b>";</script>
  <svg viewBox="0 0 1 1"><circle r="1"></circle><foreignObject><p>in svg</p></foreignObject></svg>
  <input type="text" name="q" value="a &quot;b&quot;">
  <div class="empty"></div><div class="empty"><!-- c --></div>
</div>
<footer><p>Foot</p></footer>
</body></html>)";

// Our answers against Beautiful Soup's over html5lib on the same page.
TEST(WebScraping, MatchesTheReferenceParserAndSelectors) {
    struct Case {
        const char* selector;
        const char* extract;
    };
    // No answer is written here, because the script supplies them. LI.ITEM and the attribute name
    // Class test letter case, and the star with lang reaches many elements that lack the
    // attribute.
    const std::vector<Case> cases = {
        {"li", "text"}, {"li.item", "html"}, {"ul > li:first-child a", "href"}, {"li:nth-child(2n+1)", "text"},
        {"li:nth-child(odd)", "class"}, {"li:nth-last-child(2)", "text"}, {"li:not(.special) > a", "text"},
        {"a[href^=\"/\"]", "href"}, {"a[href$='2']", "text"}, {"a[href*=\"x.test\"]", "html"},
        {"[data-x|=a]", "id"}, {"[class~=wide]", "data-x"}, {"h1[lang|=en]", "text"}, {"li + li", "text"},
        {"h1 ~ p", "text"}, {"#main > p.note", "html"}, {"td:last-child", "text"}, {"p", "text"}, {"p", "html"},
        {"title", "text"}, {"style", "text"}, {"script", "html"}, {"script", "text"}, {"b", "html"},
        {"a:only-child", "text"}, {"span:first-of-type", "text"}, {"li:nth-of-type(3)", "text"},
        {"div.empty:empty", "class"}, {":root > body > footer p", "text"}, {"LI.ITEM", "text"},
        {"li.item", "Class"}, {"input", "value"}, {"a", "title"}, {"*", "lang"}, {"ul li, p.note", "text"},
        {"foreignObject p", "text"}, {"circle", "r"}, {"li:is(.first, .last)", "text"}, {"body", "text"},
        {"tr", "html"}, {"li[data-price]", "data-price"}, {"a[title=a i]", "text"}, {"li:last-of-type", "html"},
    };
    std::string file = ::testing::TempDir() + "scrape_cases.json";
    {
        // The stream lives in its own block so that it is closed, and its data written out, before
        // the script opens the file.
        std::ofstream out(file);
        out << "[";
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Each case carries the whole page, so the script needs nothing but this file.
            ValueMap c{{"html", Value(kPage)}, {"selector", Value(cases[i].selector)}, {"extract", Value(cases[i].extract)}};
            out << (i ? "," : "") << base::json::to_json(c);
        }
        out << "]";
    }
    std::string answers;
    // VANTIRO_SOURCE_DIR is a string literal that the compiler joins with its neighbours. The pipe
    // carries the script's standard output only; its error output goes to that of the test.
    FILE* p = ::popen(("/usr/bin/python3 " VANTIRO_SOURCE_DIR "/tests/support/scrape_oracle.py " + file).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) answers.append(buf, n);
    // The pipe was read to its end first, so the script cannot be blocked on a full pipe while
    // this waits. A status other than 0 means the script failed, and what it printed is shown.
    ASSERT_EQ(::pclose(p), 0) << answers;
    auto expected = base::json::from_json<Value>(answers);
    ASSERT_TRUE(expected && expected->is_array()) << answers;
    // Answers are matched to cases by index, so a missing one would shift all those after it.
    ASSERT_EQ(expected->as_array().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = scrape(page(kPage, cases[i].selector, cases[i].extract));
        ASSERT_TRUE(r) << r.error().to_string();
        // Comparing JSON text covers the kind as well as the value of each result, and a failure
        // prints both lists.
        EXPECT_EQ(base::json::to_json(*r->find("results")), base::json::to_json(expected->as_array()[i]))
            << cases[i].selector << " / " << cases[i].extract;
        // The count must agree with the length of the script's list, which also ties it to the
        // results compared above.
        EXPECT_EQ(r->find("count")->as_int(), static_cast<std::int64_t>(expected->as_array()[i].as_array().size()));
    }
}

TEST(WebScraping, InputsAndOutputs) {
    // A selector of the wrong kind, here the number 5, is reported as missing. An attribute that
    // an element lacks gives an empty string and still counts, so two paragraphs give two empty
    // results. The html mode returns inner markup written out anew: special characters are escaped
    // again, the unquoted src gets quotes, and img and br have no closing tags.
    const std::vector<std::pair<ValueMap, std::string>> cases = {
        // html wins over url, even when empty; nothing is fetched.
        {ValueMap{{"html", Value("")}, {"url", Value("http://127.0.0.1:1/")}, {"selector", Value("p")}},
         R"({"count":0,"results":[],"success":true})"},
        {ValueMap{{"html", Value("<p>x</p>")}, {"selector", Value(5)}}, "missing required input: selector"},
        {ValueMap{{"selector", Value("p")}}, "missing required input: url or html"},
        {ValueMap{{"html", Value(" ")}, {"url", Value(1)}, {"selector", Value("p")}},
         R"({"count":0,"results":[],"success":true})"},
        // Text keeps every space and joins text nodes without a separator.
        {page("<p> a <b>b</b> </p>", "p"), R"({"count":1,"results":[" a b "],"success":true})"},
        {page("<div><span>s</span></div>", "div", "html"),
         R"({"count":1,"results":["<span>s</span>"],"success":true})"},
        // Other letter case is an attribute name.
        {page("<p>x</p><p>y</p>", "p", "HTML"), R"({"count":2,"results":["",""],"success":true})"},
        {page("<a>x</a>", "a", "href"), R"({"count":1,"results":[""],"success":true})"},
        {page("<p>a&nbsp;&lt;&amp;&gt;</p><p title='&quot;&amp;'>t</p>", "p", "html"),
         R"({"count":2,"results":["a&nbsp;&lt;&amp;&gt;","t"],"success":true})"},
        {page("<ul><li><img src=x><br></li></ul>", "li", "html"),
         R"({"count":1,"results":["<img src=\"x\"><br>"],"success":true})"},
    };
    // outcome_json gives the output as JSON or the error as text, so both kinds of case fit one
    // table.
    for (const auto& [in, expected] : cases) EXPECT_EQ(outcome_json(scrape(in)), expected) << base::json::to_json(in);
}

TEST(WebScraping, Limits) {
    const std::string five = "<i>1</i><i>2</i><i>3</i><i>4</i><i>5</i>";
    // Takes a Value and not an integer, so limits of the wrong kind can be passed too.
    auto with_limit = [&](Value limit) {
        ValueMap in = page(five, "i");
        in.insert_or_assign(std::string_view("limit"), std::move(limit));
        return outcome_json(scrape(std::move(in)));
    };
    EXPECT_EQ(with_limit(Value(2)), R"({"count":2,"results":["1","2"],"success":true})");
    // None of these limits anything: zero, a negative number, a float and a string all return the
    // five matches. Just a positive integer cuts the list, as the 2 above does.
    for (Value v : {Value(0), Value(-1), Value(2.0), Value("2")}) {
        EXPECT_EQ(with_limit(v), R"({"count":5,"results":["1","2","3","4","5"],"success":true})");
    }
}

TEST(WebScraping, InvalidSelectorsAreReportedInTheOutput) {
    for (const char* selector : {"", "p[", "p[title", "a >", "::before", ":bogus", "p:nth-child(x)", "p,", "p)"}) {
        auto r = scrape(page("<p>x</p>", selector));
        // The run itself must succeed even though the selector cannot be used; the failure is told
        // by the fields checked below.
        ASSERT_TRUE(r) << selector;
        EXPECT_FALSE(r->find("success")->as_bool());
        EXPECT_EQ(r->find("count")->as_int(), 0);
        // Only the prefix is fixed, since the rest depends on the selector.
        EXPECT_TRUE(r->find("error")->as_string().starts_with("Invalid CSS selector: "))
            << selector << ": " << r->find("error")->as_string();
    }
}

base::Result<base::http::AddressPolicy, std::string> loopback_listed() {
    base::http::AddressPolicy p;
    p.allowed.push_back(base::http::IpAddress::v4_of(0x7F000001));
    return p;
}

// Sets the policy source for one scope. The destructor puts it back to null even when an assertion
// leaves the test early, so later tests do not inherit the permission.
struct PolicyScope {
    explicit PolicyScope(web::OutboundPolicySource s) { web::set_outbound_policy_source(s); }
    ~PolicyScope() { web::set_outbound_policy_source(nullptr); }
};

TEST(WebScraping, FetchesThroughTheGuardedClient) {
    int port = 0;
    // The handler takes port by reference because the number is known only once the server exists.
    // It is assigned before the first request, so the redirect is built with the real value.
    testing::TinyHttpServer server([&port](const std::string& path) -> std::string {
        if (path == "/away") return testing::redirect_response("http://127.0.0.2:" + std::to_string(port) + "/page");
        if (path == "/page") return testing::ok_response("<ul><li>a</li><li>b</li></ul>");
        if (path == "/moved") return testing::redirect_response("/page");
        // The byte E9 is an accented e in Latin-1 but not valid UTF-8 by itself.
        if (path == "/latin1") return testing::ok_response("<p>caf\xE9</p>");
        return "404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    port = server.port();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto fetch = [&](const std::string& url, const char* selector = "li") {
        return outcome_json(scrape(ValueMap{{"url", Value(url)}, {"selector", Value(selector)}}));
    };
    {
        // Loopback is refused unless listed, also behind the name localhost.
        for (const std::string& url : {base + "/page", "http://localhost:" + std::to_string(server.port()) + "/page"}) {
            // The policy is not set yet, and that order matters: these checks would fail below the
            // PolicyScope line.
            const std::string out = fetch(url);
            EXPECT_NE(out.find("HTTP request failed: "), std::string::npos) << out;
            EXPECT_NE(out.find("SSRF blocked"), std::string::npos) << out;
            EXPECT_NE(out.find("\"success\":false"), std::string::npos) << out;
        }
    }
    PolicyScope listed(loopback_listed);
    EXPECT_EQ(fetch(base + "/page"), R"({"count":2,"results":["a","b"],"success":true})");
    EXPECT_EQ(fetch(base + "/moved"), R"({"count":2,"results":["a","b"],"success":true})");
    // Every redirect passes the guard: an unlisted loopback address is refused.
    const std::string away = fetch(base + "/away");
    EXPECT_NE(away.find("refused by the outbound address guard"), std::string::npos) << away;
    // EF BF BD is the UTF-8 form of the replacement character U+FFFD. The stray byte becomes that
    // instead of failing the fetch.
    EXPECT_EQ(fetch(base + "/latin1", "p"), "{\"count\":1,\"results\":[\"caf\xEF\xBF\xBD\"],\"success\":true}");
    // The raw string is cut in two so that the base address with its changing port can go in
    // between.
    EXPECT_EQ(fetch(base + "/missing"),
              R"({"count":0,"error":"HTTP 404 Not Found from )" + base + R"(/missing","results":[],"success":false})");
    // A fetch failure comes before a selector error; a good fetch still parses the selector.
    EXPECT_NE(fetch(base + "/page", "p[").find("Invalid CSS selector: "), std::string::npos);
    // Text that cannot be used as an address is reported in the same way as a refused connection.
    EXPECT_NE(fetch("not a url").find("HTTP request failed: "), std::string::npos);
}

TEST(WebScraping, Metadata) {
    // Kept in a local, since m below refers into it.
    const auto factory = make_web_scraping_factory();
    const auto& m = factory->metadata();
    EXPECT_EQ(m.type_name, "WebScrapingNode");
    EXPECT_EQ(m.category, "http");
    EXPECT_EQ(m.tags, (std::vector<std::string>{"web", "scraping", "html", "css", "extraction"}));
    ASSERT_EQ(m.inputs.size(), 5u);
    // The position matters as well: the third input must be the required one.
    EXPECT_TRUE(m.inputs[2].required);
    EXPECT_FALSE(m.inputs[2].description.has_value());
}

}  // namespace
}  // namespace vantiro::nodes
