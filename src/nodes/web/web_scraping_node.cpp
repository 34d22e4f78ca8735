// WebScrapingNode: content of the elements of an HTML page that match a CSS
// selector (their text, inner HTML or one attribute). The page comes from
// the `html` input or from one guarded GET of `url`. Everything but the two
// missing inputs is reported in the outputs (`success` false, `error`), so a
// workflow can branch on it.
#include <string>

#include <fmt/format.h>

#include "base/async/shared_runtime.hpp"
#include "base/text/utf8.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/web/css_selector.hpp"
#include "nodes/web/html_document.hpp"
#include "nodes/web/outbound_hook.hpp"
#include "nodes/web/web_nodes.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "WebScrapingNode";
// The page is held whole in memory; larger bodies fail the fetch.
constexpr std::size_t kMaxPageBytes = 64u << 20;

std::vector<core::ParamDef> inputs() {
    // Only the selector is marked as required here. That either url or html must be given cannot
    // be expressed per port, so execute checks it at run time.
    return {port("url", ParamType::of(ParamKind::String), false, {}, "URL to fetch HTML from"),
            port("html", ParamType::of(ParamKind::String), false, {}, "Raw HTML string to scrape"),
            port("selector", ParamType::of(ParamKind::String), true, {}, "CSS selector to match elements"),
            port("extract", ParamType::of(ParamKind::String), false, {},
                 "What to extract: text, html, or attribute name"),
            port("limit", ParamType::of(ParamKind::Integer), false, {}, "Maximum number of results (0 = unlimited)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("results", ParamType::array_of(ParamKind::String), false, {},
                 "Extracted content from matching elements"),
            port("count", ParamType::of(ParamKind::Integer), false, {}, "Number of matching elements"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Whether the operation succeeded"),
            port("error", ParamType::of(ParamKind::String), false, {}, "Error message if operation failed")};
}

// Fills every output, so a workflow can read results and count after a failure too. The map of a
// successful run has no error entry.
ValueMap failed(std::string error) {
    ValueMap out;
    out.insert_or_assign(std::string_view("results"), Value(ValueArray{}));
    out.insert_or_assign(std::string_view("count"), Value(std::int64_t{0}));
    out.insert_or_assign(std::string_view("success"), Value(false));
    out.insert_or_assign(std::string_view("error"), Value(std::move(error)));
    return out;
}

// The page text, or the failure map.
boost::asio::awaitable<base::Result<std::string, ValueMap>> fetch(std::string url) {
    auto fail = [](std::string message) { return base::unexpected(failed(std::move(message))); };
    auto policy = web::web_outbound_policy();
    // A policy that cannot be read ends the fetch before any connection is made, instead of
    // falling back to a default policy.
    if (!policy) co_return fail("Failed to build HTTP client: " + policy.error());
    auto runtime = async::infra_shared_runtime();
    if (!runtime) co_return fail("Failed to build HTTP client: " + runtime.error().message);
    base::http::HttpClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.follow_redirects = true;
    options.max_redirects = 10;
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
    options.max_response_bytes = kMaxPageBytes;
    options.policy = std::move(*policy);
    options.user_agent = "vantiro-scraper/0.1";
    auto client = base::http::HttpClient::create(std::move(*runtime), std::move(options));
    if (!client) co_return fail("Failed to build HTTP client: " + client.error());
    base::http::HttpRequest request;
    // Copied rather than moved, because the status message further down still names the URL.
    request.url = url;
    request.headers = {{"Accept", "*/*"}, {"User-Agent", "vantiro-scraper/0.1"}};
    auto sent = (*client)->send(std::move(request));
    auto response = co_await std::move(sent);
    if (!response) {
        // Exceeding the size limit happens while the body is being read, so it is worded as a read
        // failure; every other kind counts as a failed request.
        if (response.error().kind == base::http::HttpError::Kind::TooLarge) {
            co_return fail("Failed to read response body: " + response.error().message);
        }
        co_return fail("HTTP request failed: " + response.error().message);
    }
    // Any status outside 200 to 299 fails, including a 3xx that the client hands back as the final
    // response. A 404 gives "HTTP 404 Not Found from" followed by the URL as it was given, not the
    // target of a redirect.
    if (response->status < 200 || response->status > 299) {
        co_return fail(fmt::format("HTTP {} {} from {}", response->status, web::status_reason(response->status), url));
    }
    // The charset a response names is not consulted: the page is UTF-8, and
    // what is not becomes U+FFFD.
    co_return base::utf8_lossy(response->body);
}

// Parses the selector first, so an invalid one is reported without building a tree. The document
// lives only within this call; the extracted values are therefore stored as strings of their own,
// not as views into the tree.
ValueMap scrape(std::string_view html, std::string_view selector_text, std::string_view extract, std::uint64_t limit) {
    auto selector = web::SelectorList::parse(selector_text);
    if (!selector) return failed("Invalid CSS selector: " + selector.error());
    const web::HtmlDocument document(html);
    ValueArray results;
    document.for_each_element([&](const GumboNode* element) {
        // Returning true here means "go on": an element that does not match is passed over, but
        // its descendants are still visited.
        if (element->parent == nullptr || !selector->matches(element)) return true;
        if (extract == "text") {
            results.emplace_back(web::text_content(element));
        } else if (extract == "html") {
            results.emplace_back(web::inner_html(element));
        } else {
            // Any other extract value is taken as an exact attribute name, such as href. A
            // matching element without that attribute still adds an empty string, so results keeps
            // one entry per match and lines up with other extractions by the same selector.
            results.emplace_back(std::string(web::attribute_value(element, extract).value_or("")));
        }
        // Tested after the append, so a limit of 2 ends the walk right at the second match. A
        // limit of -1 arrives as 18446744073709551615, which the list cannot reach.
        return limit == 0 || results.size() < limit;
    });
    ValueMap out;
    // Taken before results is moved into the map, since the moved-from array no longer has a
    // dependable size. When a limit stopped the walk, this is the capped number and not the total
    // of matches.
    const auto count = static_cast<std::int64_t>(results.size());
    out.insert_or_assign(std::string_view("results"), Value(std::move(results)));
    out.insert_or_assign(std::string_view("count"), Value(count));
    out.insert_or_assign(std::string_view("success"), Value(true));
    return out;
}

// Problems leave by two ways: a missing input is returned as a node error, while fetch and
// selector failures come back as an ordinary output map. The inputs are taken by value because the
// coroutine may suspend during the fetch and needs them in its own frame.
core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) {
    auto selector = get_required_string(in, "selector");
    if (!selector) co_return base::unexpected(std::move(selector.error()));
    const std::string extract = get_optional_string(in, "extract").value_or("text");
    // Compared as an unsigned count: 0 and negative limits never stop.
    const auto limit = static_cast<std::uint64_t>(get_optional_integer(in, "limit").value_or(0));
    std::string html;
    if (auto given = get_optional_string(in, "html")) {
        // Given HTML wins over a URL: when both are present, nothing is fetched.
        html = std::move(*given);
    } else if (auto url = get_optional_string(in, "url")) {
        auto fetching = fetch(std::move(*url));
        auto page = co_await std::move(fetching);
        // The error of fetch is already a complete output map, so it is returned as the node's
        // normal result and not wrapped as unexpected.
        if (!page) co_return std::move(page.error());
        html = std::move(*page);
    } else {
        co_return base::unexpected(NodeError::missing_input("url or html"));
    }
    co_return scrape(html, *selector, extract, limit);
}

}  // namespace

std::unique_ptr<core::NodeFactory> make_web_scraping_factory() {
    // execute keeps nothing between runs: each execution parses its selector and page anew, and a
    // fetch creates its own client.
    return core::nodes::make_stateless_node_factory(core::nodes::StatelessNodeType{
        .type_name = std::string(kTypeName),
        .description = "Extract content from HTML using CSS selectors",
        .category = "http",
        .tags = {"web", "scraping", "html", "css", "extraction"},
        .inputs = inputs(),
        .outputs = outputs(),
        .execute = execute,
    });
}

void register_web_scraping(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_web_scraping_factory());
}

}  // namespace vantiro::nodes
