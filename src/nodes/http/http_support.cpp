/*
 * Turns node settings and inputs into the parts of an HTTP request, builds the clients that send
 * it, and turns the response back into node values. Header objects are checked and lower-cased by
 * build_header_map, merged by set_headers, and then completed by apply_http_auth. On the way back,
 * read_http_response filters the headers and decides whether the body becomes parsed JSON or text.
 * The state kept between calls is the client cached by alert_http_client, under its mutex, and a
 * fixed table of header names.
 */
#include "nodes/http/http_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/async/shared_runtime.hpp"
#include "base/json/codec.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number_text.hpp"
#include "base/text/utf8.hpp"
#include "core/value_json.hpp"
#include "nodes/common/outbound_policy.hpp"

namespace vantiro::nodes::http {

namespace {

// Changes only A to Z, independent of the locale; bytes of multi-byte characters pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The sizes are compared first, which also keeps std::equal from reading past the end of `b`.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Tab and the bytes 32 to 126 count as visible; an empty value passes.
bool is_visible_text(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == 9 || (b >= 32 && b <= 126);
    });
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b&é" is written as
// "a+b%26%C3%A9". The unsigned conversion keeps the index into kHex within 0 to 15 for bytes above
// 127.
void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
            b == '.' || b == '_') {
            out += c;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
}

}  // namespace

// Three spellings select the API key kind, the only one that needs a header name. The error for an
// unknown type shows the lower-cased text, not the original spelling.
NodeOutcome<HttpAuth> parse_http_auth(std::string_view auth_type, const std::optional<std::string>& auth_header_name) {
    const std::string kind = unicode_lower(auth_type);
    if (kind == "api_key" || kind == "api-key" || kind == "apikey") {
        if (auth_header_name && !auth_header_name->empty()) return HttpAuth(ApiKeyAuth{*auth_header_name});
        return base::unexpected(NodeError::invalid_input("auth_header_name", "non-empty header name for api_key auth",
                                                         "empty or missing"));
    }
    if (kind == "bearer") return HttpAuth(BearerAuth{});
    if (kind == "basic") return HttpAuth(BasicAuth{});
    return base::unexpected(NodeError::invalid_input("auth_type", "one of: basic, bearer, api_key", kind));
}

void apply_http_auth(HeaderList& headers, const HttpAuth& auth, std::string_view credentials) {
    if (std::holds_alternative<BasicAuth>(auth)) {
        std::string pair(credentials);
        // Basic authentication encodes a user and password joined by a colon, so credentials
        // without one are taken as a user with an empty password: "user" is encoded as "user:".
        if (pair.find(':') == std::string::npos) pair += ':';
        const auto* p = reinterpret_cast<const std::uint8_t*>(pair.data());
        headers.emplace_back("authorization", "Basic " + base::base64_encode({p, pair.size()}));
    } else if (std::holds_alternative<BearerAuth>(auth)) {
        headers.emplace_back("authorization", "Bearer " + std::string(credentials));
    } else {
        headers.emplace_back(std::get<ApiKeyAuth>(auth).header_name, std::string(credentials));
    }
}

// Accepts the token characters HTTP allows in a field name: "X-Id" passes, while "X Id" and an
// empty name fail.
bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Refuses control characters other than tab, so a value cannot contain a line break and start
// another header. Empty values and bytes above 127 pass, though read_http_response drops response
// values holding such bytes.
bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == 127 || (b < 32 && b != 9);
    });
}

// All replaced names are erased before the layer is appended in one piece, so a name occurring
// twice within `layer` keeps both values. `layer` must not be the same list as `headers`, since
// the loop erases from one while walking the other.
void set_headers(HeaderList& headers, const HeaderList& layer) {
    for (const auto& [name, value] : layer) {
        std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
    }
    headers.insert(headers.end(), layer.begin(), layer.end());
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

// One bad name or value fails the whole map, so no partial header list is returned.
NodeOutcome<HeaderList> build_header_map(const core::ValueMap& headers) {
    HeaderList out;
    for (const auto& [key, value] : headers) {
        // Skipped before the name check, so a malformed name with a number as its value raises no
        // error.
        if (!value.is_string()) continue;
        const std::string_view name = key.view();
        if (!is_header_name(name)) {
            return base::unexpected(NodeError::invalid_input(
                "headers", "valid HTTP header name",
                fmt::format("invalid header name '{}': invalid HTTP header name", name)));
        }
        if (!is_header_value(value.as_string())) {
            return base::unexpected(NodeError::invalid_input(
                "headers", "valid HTTP header value",
                fmt::format("invalid header value for '{}': failed to parse header value", name)));
        }
        const std::string lower = lower_ascii(name);
        // Names already in `out` are lower case, so a plain comparison finds duplicates. With
        // "X-A" and then "x-a" in the map, only the second value remains, at the end of the list.
        std::erase_if(out, [&](const auto& h) { return h.first == lower; });
        out.emplace_back(lower, std::string(value.as_string()));
    }
    return out;
}

// The policy and the runtime are obtained before the client is created, and a failure in any of
// the three steps returns the same "failed to build HTTP client" error with its own detail.
NodeOutcome<std::shared_ptr<net::HttpClient>> build_http_client(std::optional<std::uint64_t> timeout_ms,
                                                                bool follow_redirects, bool one_at_a_time) {
    const auto failed = [](std::string text) { return io_failure("failed to build HTTP client", std::move(text)); };
    auto policy = outbound_policy();
    if (!policy) return base::unexpected(failed(std::move(policy.error())));
    auto runtime = async::infra_shared_runtime();
    if (!runtime) return base::unexpected(failed(runtime.error().message));
    net::HttpClientOptions options;
    // libcurl takes a signed long of milliseconds; larger limits mean none.
    const std::uint64_t limit = timeout_ms.value_or(30'000);
    // Where long has 32 bits, 3,000,000,000 ms exceeds its maximum of 2,147,483,647 and becomes 0.
    // An absent time-out has already become 30 seconds.
    options.timeout = std::chrono::milliseconds(
        limit > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ? 0 : static_cast<std::int64_t>(limit));
    options.follow_redirects = follow_redirects;
    options.max_redirects = 10;
    options.on_caller_context = one_at_a_time;
    options.policy = std::move(*policy);
    auto client = net::HttpClient::create(std::move(*runtime), std::move(options));
    if (!client) return base::unexpected(failed(std::move(client.error())));
    return std::move(*client);
}

// Keeps one client with a 10 second time-out and no redirects for all callers, and replaces it
// when the allow-list variable changes. Callers still holding the old client keep it alive through
// their shared pointer.
NodeOutcome<std::shared_ptr<net::HttpClient>> alert_http_client() {
    static std::mutex guard;
    static std::shared_ptr<net::HttpClient> client;
    static std::string setting;
    const char* raw = std::getenv(std::string(kOutboundAllowVariable).c_str());
    const std::string current = raw ? raw : "";
    // Held while the client is built, so simultaneous callers wait for one build instead of each
    // making their own.
    const std::lock_guard lock(guard);
    if (client && setting == current) return client;
    auto made = build_http_client(10'000, false, false);
    // Returns before the cached client and setting are touched, so the next call tries the build
    // again.
    if (!made) return made;
    client = *made;
    setting = current;
    return client;
}

// New pairs go before the fragment, where servers can see them: "/a?x=1#f" with y=2 becomes
// "/a?x=1&y=2#f".
std::string url_with_query(std::string_view url, const core::ValueMap& params) {
    std::string pairs;
    for (const auto& [key, value] : params) {
        std::string text;
        switch (value.kind()) {
        case core::ValueKind::Bool: text = value.as_bool() ? "true" : "false"; break;
        case core::ValueKind::Integer: text = std::to_string(value.as_int()); break;
        case core::ValueKind::Float: text = base::plain_float_text(value.as_float()); break;
        case core::ValueKind::String: text = std::string(value.as_string()); break;
        // This continues the for loop, so null, arrays, objects and other kinds add neither a name
        // nor a separator.
        default: continue;
        }
        if (!pairs.empty()) pairs += '&';
        append_form_encoded(pairs, key.view());
        pairs += '=';
        append_form_encoded(pairs, text);
    }
    const std::size_t hash = url.find('#');
    std::string head(url.substr(0, hash));
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
    const std::size_t q = head.find('?');
    if (q == std::string::npos) {
        if (!pairs.empty()) head += '?' + pairs;
    } else if (q + 1 == head.size()) {
        // The URL ends in a bare "?" here: "/a?" loses it when there are no pairs and otherwise
        // takes them without a leading "&".
        if (pairs.empty()) head.pop_back();
        else head += pairs;
    } else if (!pairs.empty()) {
        head += '&' + pairs;
    }
    return head + std::string(fragment);
}

std::string request_body(const core::Value& body, bool& is_json) {
    // Reset first, so the result does not depend on what the caller passed in.
    is_json = false;
    // Sent without quotes and not marked as JSON, even if the text happens to be JSON; the caller
    // then adds no content type.
    if (body.is_string()) return std::string(body.as_string());
    if (body.is_bytes()) {
        const auto b = body.as_bytes();
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    is_json = true;
    std::string out;
    value_to_json_text(body, out);
    return out;
}

namespace {

// The names of common response headers, made once: a response's headers
// then take their keys without an allocation each.
const core::SharedText* known_header_name(std::string_view lower) {
    static const std::vector<core::SharedText> names = [] {
        std::vector<core::SharedText> out;
        for (std::string_view n :
             {"content-type", "content-length", "date", "connection", "keep-alive", "server", "cache-control",
              "etag", "last-modified", "expires", "vary", "transfer-encoding", "content-encoding", "location",
              "set-cookie", "accept-ranges", "age", "pragma", "x-powered-by", "access-control-allow-origin",
              "strict-transport-security", "x-content-type-options", "x-frame-options", "x-request-id",
              "content-disposition", "content-language", "retry-after", "www-authenticate"}) {
            out.emplace_back(n);
        }
        return out;
    }();
    // Compares exactly, so the caller must pass a lower-case name. The returned pointer stays
    // valid because the table is static and does not change once built.
    for (const auto& name : names) {
        if (name.view() == lower) return &name;
    }
    return nullptr;
}

// Finds the needle anywhere in the text, so "Application/JSON; charset=utf-8" matches
// "application/json".
bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
    if (lower_needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
        if (same_name(text.substr(i, lower_needle.size()), lower_needle)) return true;
    }
    return false;
}

}  // namespace

ResponseValues read_http_response(net::HttpResponse response, bool parse_json) {
    ResponseValues out;
    out.status = response.status;
    out.headers.reserve(response.headers.size());
    // Whether the first content type (empty when not visible text) names JSON.
    std::optional<bool> json_type;
    std::string lower;
    for (auto& [name, value] : response.headers) {
        lower.assign(name);
        for (char& c : lower) c = ascii_lower(c);
        const bool visible = is_visible_text(value);
        // Decided by the first content type, before the visibility check can skip it. A first
        // value with unprintable bytes therefore settles the body as text, even if a later content
        // type names JSON.
        if (!json_type && lower == "content-type") json_type = visible && contains_ignoring_case(value, "application/json");
        if (!visible) continue;
        if (const core::SharedText* known = known_header_name(lower)) {
            out.headers.insert_or_assign(*known, core::Value(value));
        } else {
            out.headers.insert_or_assign(std::string_view(lower), core::Value(value));
        }
    }
    // Valid text, as nearly every body is, moves in as it is.
    std::string text = base::is_valid_utf8(response.body) ? std::move(response.body) : base::utf8_lossy(response.body);
    if (parse_json && json_type.value_or(false)) {
        // A body that claims to be JSON but does not parse is no error; it falls through and is
        // returned as text.
        if (auto parsed = base::json::from_json<core::Value>(text)) {
            out.body = std::move(*parsed);
            return out;
        }
    }
    out.body = core::Value(std::move(text));
    return out;
}

std::optional<NodeError> body_read_failure(const net::HttpError& error) {
    if (error.kind != net::HttpError::Kind::TooLarge) return std::nullopt;
    return io_failure("failed to read response body", error.message);
}

std::uint64_t retry_backoff_ms(std::uint64_t base_ms, std::uint32_t attempt) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint32_t shift = attempt == 0 ? 0 : attempt - 1;
    std::uint64_t d0 = 0;
    if (base_ms != 0) {
        // The range test runs before the shift, because shifting a 64-bit value by 64 or more is
        // undefined and a smaller shift could lose high bits. For example, base 3 with shift 63
        // exceeds the limit of 1 and saturates.
        d0 = shift >= 64 || base_ms > (kMax >> shift) ? kMax : base_ms << shift;
    }
    // The cap comes before the factor, so the longest waits are 54 s on odd attempts and 66 s on
    // even ones.
    const std::uint64_t d1 = std::min<std::uint64_t>(d0, 60'000);
    const double scaled = static_cast<double>(d1) * (attempt % 2 == 1 ? 0.9 : 1.1);
    // The conversion truncates, so a base of 1 ms at attempt 1 gives 0.9, then 0, and is raised to
    // 1. A base of 0 also waits 1 ms.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(scaled));
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    if (d.count() < 0) return 0;
    // Drops the fraction: 1.9 ms counts as 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}


// Case matters here, so "get" is refused; callers must upper-case the method first.
bool is_standard_method(std::string_view method) {
    for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
        if (m == method) return true;
    }
    return false;
}

}  // namespace vantiro::nodes::http
