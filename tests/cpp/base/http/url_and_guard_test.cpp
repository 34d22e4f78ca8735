#include <gtest/gtest.h>

#include "base/http/address_guard.hpp"
#include "base/http/url.hpp"

namespace vantiro::base::http {
namespace {

TEST(Url, ParsesAndSerialisesAbsoluteUrls) {
    struct Case {
        const char* in;
        const char* href;
        const char* host;
    } cases[] = {
        {"HTTPS://Example.COM:443/a/./b/../c?q=1 2#f g", "https://example.com/a/c?q=1%202#f%20g", "example.com"},
        {"http://user:p@ss@host:8080", "http://user:p%40ss@host:8080/", "host"},
        {"http:\\\\ex.com\\x\\y", "http://ex.com/x/y", "ex.com"},
        {"http:////ex.com/", "http://ex.com/", "ex.com"},
        {"  http://ex.com/\t\n ", "http://ex.com/", "ex.com"},
        {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
        {"http://[0:0::1]:81/", "http://[::1]:81/", "[::1]"},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
        {"http://b\xc3\xbc" "cher.de/", "http://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        {"http://%6c%6f%63%61%6c%68%6f%73%74/", "http://localhost/", "localhost"},
        {"https://ex.com:/p", "https://ex.com/p", "ex.com"},
        {"mailto:a@b", "mailto:a@b", ""},
        {"foo://h/p?x", "foo://h/p?x", "h"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.in;
        EXPECT_EQ(u->host, c.host) << c.in;
    }
    EXPECT_EQ(parse_url("http://ex.com:8080/")->port, 8080);
    EXPECT_EQ(parse_url("http://ex.com:80/")->port, std::nullopt);
}

TEST(Url, RefusalTexts) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {"/relative", "relative URL without a base"},
        {"no scheme", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://u@/", "empty host"},
        {"foo://u:p@:8/x", "empty host"},
        {"foo://:8/", "empty host"},
        {"http://ex.com:99999/", "invalid port number"},
        {"http://ex.com:8a/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://a<b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"http://xn--a.xn--/", "invalid international domain name"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_FALSE(u) << c.in << " -> " << u->href();
        EXPECT_EQ(u.error(), c.error) << c.in;
    }
}

TEST(AddressGuard, ClassifierTable) {
    struct Case {
        const char* ip;
        bool blocked;
        bool blocked_allowing_loopback;
    } cases[] = {
        {"127.0.0.1", true, false},        {"::1", true, false},
        {"::ffff:127.0.0.1", true, false}, {"::127.0.0.1", true, true},
        {"100.63.255.255", false, false},  {"100.64.0.0", true, true},
        {"100.127.255.255", true, true},   {"100.128.0.0", false, false},
        {"172.15.0.1", false, false},      {"172.16.0.1", true, true},
        {"172.32.0.1", false, false},      {"198.17.0.1", false, false},
        {"198.19.255.255", true, true},    {"198.20.0.1", false, false},
        {"239.255.255.255", true, true},   {"240.0.0.1", false, false},
        {"255.255.255.254", false, false}, {"255.255.255.255", true, true},
        {"0.1.2.3", true, true},           {"169.254.169.254", true, true},
        {"203.0.113.10", false, false},    {"8.8.8.8", false, false},
        {"::ffff:10.0.0.1", true, true},   {"64:ff9b::10.0.0.1", true, true},
        {"::ffff:0:10.0.0.1", true, true}, {"64:ff9b::8.8.8.8", false, false},
        {"64:ff9b::127.0.0.1", true, false}, {"64:ff9b:1::1", false, false},
        {"fc00::1", true, true},           {"fdff::1", true, true},
        {"fe80::1", true, true},           {"febf::1", true, true},
        {"fec0::1", false, false},         {"ff02::1", true, true},
        {"2001:db8::1", false, false},     {"::", true, true},
    };
    for (const auto& c : cases) {
        auto ip = parse_host_ip(c.ip);
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(is_private_or_reserved_ip(*ip, false), c.blocked) << c.ip;
        EXPECT_EQ(is_private_or_reserved_ip(*ip, true), c.blocked_allowing_loopback) << c.ip;
    }
}

TEST(AddressGuard, HostTexts) {
    EXPECT_EQ(parse_host_ip("[::1]"), parse_host_ip("::1"));
    EXPECT_EQ(parse_host_ip("[[::1]]"), parse_host_ip("::1"));
    for (const char* none : {"::1%eth0", "127.0.0.1:80", "010.0.0.1", "1.2.3", "example.com", "", "1.2.3.4 "}) {
        EXPECT_FALSE(parse_host_ip(none)) << none;
    }
    // Every spelling the resolver would connect to loopback is blocked.
    for (const char* host : {"127.0.0.1", "2130706433", "0x7f.1", "0177.0.0.1", "127.1", "0x7f000001", "127.0.0.1.",
                             "localhost", "localhost.", "LocalHost", "api.localhost", "[::1]", "0", "10.1"}) {
        EXPECT_TRUE(is_blocked_host(host)) << host;
    }
    for (const char* host : {"mylocalhost", "example.com", "8.8.8.8", "134744072", "203.0.113.10"}) {
        EXPECT_FALSE(is_blocked_host(host)) << host;
    }
    EXPECT_FALSE(is_blocked_host_allowing_loopback("localhost"));
    EXPECT_FALSE(is_blocked_host_allowing_loopback("2130706433"));
    EXPECT_FALSE(is_blocked_host_allowing_loopback("any.name"));
    EXPECT_TRUE(is_blocked_host_allowing_loopback("10.0.0.1"));
    EXPECT_TRUE(is_blocked_host_allowing_loopback("012.1"));
    EXPECT_FALSE(is_localhost_name(""));
}

TEST(IpAddress, TextForms) {
    EXPECT_EQ(parse_ipv6("1:0:0:2:0:0:0:3")->to_string(), "1:0:0:2::3");
    EXPECT_EQ(parse_ipv6("1:0:0:2:0:0:3:4")->to_string(), "1::2:0:0:3:4");
    EXPECT_EQ(parse_ipv6("::")->to_string(), "::");
    EXPECT_EQ(parse_ipv6("1::")->to_string(), "1::");
    EXPECT_EQ(parse_ipv6("1:2:3:4:5:6:7:8")->to_string(), "1:2:3:4:5:6:7:8");
    EXPECT_EQ(parse_ipv4_any_form("1.2.3")->to_string(), "1.2.0.3");
    EXPECT_EQ(parse_ipv4_any_form("0.0.0.0")->to_string(), "0.0.0.0");
    EXPECT_EQ(parse_ipv4_any_form("255.255.255.255")->to_string(), "255.255.255.255");
    EXPECT_EQ(parse_ipv4_any_form("10.100.99.109")->to_string(), "10.100.99.109");
    EXPECT_FALSE(parse_ipv4_any_form("1.2.3.4.5"));
    EXPECT_FALSE(parse_ipv4_any_form("08"));
}

}  // namespace
}  // namespace vantiro::base::http
