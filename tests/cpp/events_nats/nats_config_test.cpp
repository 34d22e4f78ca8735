// The NATS connection string.
#include <gtest/gtest.h>

#include "core/credential_decode.hpp"
#include "events_nats/nats_config.hpp"

namespace {

using namespace vantiro;
using events_nats::NatsEventBusConfig;
using events_nats::parse_connection_string;

// TLS is not demanded by default, so tls_required then shows what the URL's schemes ask for. A
// parse failure is recorded and an empty result returned, letting the caller's checks run on.
events_nats::ParsedConnectionString ok(std::string url, bool require_tls = false) {
    auto parsed = parse_connection_string(NatsEventBusConfig{.url = std::move(url), .require_tls = require_tls});
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().to_string());
    return parsed ? *parsed : events_nats::ParsedConnectionString{};
}

std::string fails(std::string url) {
    auto parsed = parse_connection_string(NatsEventBusConfig{.url = std::move(url)});
    EXPECT_FALSE(parsed);
    return parsed ? "" : parsed.error().to_string();
}

TEST(NatsConnectionString, ServersAndTls) {
    // Spaces around a segment are trimmed, a missing port becomes 4222, and a single tls segment
    // demands TLS for the whole connection.
    auto p = ok(" nats://a:4222 ,tls://b");
    EXPECT_EQ(p.servers, (std::vector<std::string>{"a:4222", "b:4222"}));
    EXPECT_TRUE(p.tls_required);
    EXPECT_FALSE(ok("nats://a").tls_required);
    EXPECT_TRUE(ok("nats://a", true).tls_required);
    // A port that is the scheme's own default, 443 for wss or 80 for ws, is treated as absent and
    // replaced by 4222. For nats, 80 is an ordinary port and stays.
    EXPECT_EQ(ok("wss://h:443,ws://h:80,nats://h:80,nats://[::1]:5").servers,
              (std::vector<std::string>{"h:4222", "h:4222", "h:80", "[::1]:5"}));
}

TEST(NatsConnectionString, Credentials) {
    // Credentials come from the first segment, and the password keeps its escapes: "%41" is not
    // turned into "A" here.
    auto p = ok("nats://user:pa%41ss@a,nats://x:y@b");
    EXPECT_EQ(p.user, "user");
    EXPECT_EQ(p.password, "pa%41ss");
    auto no_user = ok("nats://:secret@a");
    EXPECT_FALSE(no_user.user);
    EXPECT_EQ(no_user.password, "secret");
    EXPECT_FALSE(ok("nats://user@a").password);
    const std::string nul_text =
        "backend unavailable: NATS password contains a NUL byte (literal or %00) after percent-decoding; rejected to "
        "prevent credential truncation";
    EXPECT_EQ(fails("nats://u:a%00b@a"), nul_text);
    EXPECT_EQ(fails("nats://:a%00b@a"), nul_text);
    EXPECT_EQ(ok("nats://a,nats://u:a%00b@b").servers.size(), 2u);  // later segments are not looked at
}

TEST(NatsConnectionString, Faults) {
    EXPECT_EQ(fails(""), "backend unavailable: NATS connection string is empty");
    // A trailing comma leaves an empty segment, which is refused rather than skipped. Segments are
    // numbered from 0.
    EXPECT_EQ(fails("nats://a,"), "backend unavailable: NATS connection string segment 1 is not a valid URL: "
                                  "relative URL without a base");
    // The text before the first colon is read as the scheme, so a bare host and port does not
    // pass.
    EXPECT_EQ(fails("localhost:4222"),
              "backend unavailable: NATS connection string segment 0 has unsupported scheme \"localhost\"; expected "
              "one of: nats, tls, ws, wss");
    EXPECT_EQ(fails("nats:a"), "backend unavailable: NATS connection string segment 0 has scheme \"nats\" but no host");
}

TEST(CredentialDecode, NulDetectionAndDecoding) {
    EXPECT_TRUE(core::contains_encoded_nul("a%00b"));
    // The length is passed because construction from a plain C string would stop at the NUL.
    EXPECT_TRUE(core::contains_encoded_nul(std::string("a\0b", 3)));
    // An encoded NUL followed by the digit 0.
    EXPECT_TRUE(core::contains_encoded_nul("a%000"));
    EXPECT_FALSE(core::contains_encoded_nul("a%0"));
    EXPECT_FALSE(core::contains_encoded_nul("%0a"));
    EXPECT_FALSE(core::contains_encoded_nul(""));
    // A plus sign becomes a space, and incomplete or non-hex escapes stay as written.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"a+b%20c", "a b c"}, {"%41%6a", "Aj"}, {"100%", "100%"}, {"%zz1", "%zz1"}, {"%2", "%2"},
                 {"%c3%a9", "\xc3\xa9"}, {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(core::decode_credential_component(c.in).value(), c.out) << c.in;
    EXPECT_EQ(core::decode_credential_component("x%00y").error(), core::CredentialDecodeError::NulByte);
    // The byte 0xff cannot occur in UTF-8, so the check applies to the decoded bytes.
    EXPECT_EQ(core::decode_credential_component("%ff").error(), core::CredentialDecodeError::InvalidUtf8);
}

}  // namespace
