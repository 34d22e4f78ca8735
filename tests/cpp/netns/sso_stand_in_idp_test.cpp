// OpenID Connect against a stand-in identity provider (tests/peers/python/
// stand_in_idp.py) at https://idp.test inside the test namespace, where
// idp.test is 203.0.113.10 on the loopback device. The provider's CA (made
// with the openssl CLI) is trusted through SSL_CERT_FILE; the outbound
// guard runs unchanged.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/jwt/jwks.hpp"
#include "base/async/block_on.hpp"
#include "enterprise/sso/sso_provider.hpp"

extern char** environ;

namespace vantiro::enterprise::sso {
namespace {

const std::string k_client_id = "sso-client";
const std::string k_client_secret = "a-client-secret-of-at-least-32-bytes!";

// Runs a shell command and returns its standard output; standard error is included only if the
// command redirects it. A non-zero exit status marks the test as failed but the output is still
// returned, and a failed popen gives an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
    return out;
}

// The CA and the server certificate for idp.test, and the running IdP.
class StandInIdp {
public:
    // The steps depend on each other: the certificates must exist before the server is started
    // with their paths, and the constructor returns only after the server has reported that it is
    // ready or its output has ended.
    StandInIdp() {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("vantiro-idp-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        const std::string d = dir_.string();
        // Makes a self-signed CA, then a key and signing request for idp.test, then signs that
        // request with the CA. The extension file adds the host as a subjectAltName, the field TLS
        // clients match the host name against. The && chain stops at the first failing step, and
        // run then reports it.
        run("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=stand-in-ca 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout idp.key -out idp.csr "
            "-subj /CN=idp.test 2>&1 && printf 'subjectAltName=DNS:idp.test\\n' > ext.cnf && openssl x509 -req "
            "-in idp.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out idp.pem -days 2 -extfile ext.cnf 2>&1");
        // Set before a test makes its first HTTPS request, so that the certificate signed by this
        // CA verifies. The last argument replaces a value that is already there.
        setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        const std::string script = std::string(VANTIRO_TEST_FIXTURES) + "/../peers/python/stand_in_idp.py";
        const std::string signing = std::string(VANTIRO_TEST_FIXTURES) + "/saml/idp_rsa_key.pem";
        // The interpreter comes first because it doubles as argv[0]. The script then gets the
        // listening address and port, the TLS certificate and key, the key from the SAML fixtures,
        // and the client credentials that provider() also uses.
        std::vector<std::string> args{"/usr/bin/python3", script,        "0.0.0.0",       "443",
                                      d + "/idp.pem",      d + "/idp.key", signing,        k_client_id,
                                      k_client_secret};
        std::vector<char*> argv;
        // argv holds pointers into the strings of args, so args must stay alive and unchanged
        // until posix_spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output becomes the write end of the pipe, which is how its ready
        // line reaches this process.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent has to drop its own copy of the write end. Otherwise a child that dies early
        // would leave the read below waiting forever instead of seeing end of file.
        close(fds[1]);
        // Reads one byte at a time up to the newline, the end of the stream or 16 characters. This
        // blocks until the server reports, so no test connects too early, and a crashed server
        // shows up as a line other than "ready".
        std::string line;
        char ch = 0;
        while (line.size() < 16 && read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
        close(fds[0]);
        EXPECT_EQ(line, "ready");
    }
    ~StandInIdp() {
        // The check matters because pid_ starts at -1, and kill with -1 signals every process the
        // caller may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waits for the child to end, so that no zombie is left and the directory is removed
            // only once the server no longer runs.
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    // Connections accepted and key-set fetches served so far.
    std::pair<int, int> stats() {
        // Asks the server through a separate Python process with its own CA context, so the query
        // does not pass through the client under test. It is itself a connection to the server,
        // which matters when connections are counted.
        const std::string s = run("/usr/bin/python3 -c \"import json,ssl,urllib.request as u;"
                                  "c=ssl.create_default_context(cafile='" + dir_.string() + "/ca.pem');"
                                  "d=json.load(u.urlopen('https://idp.test/stats',context=c));"
                                  "print(d['connections'],d['jwks_fetches'])\"");
        // Output that holds no numbers leaves both counts at 0; run has already recorded the
        // failure if the command itself failed.
        std::istringstream in(s);
        int c = 0, j = 0;
        in >> c >> j;
        return {c, j};
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// Builds the discovery document in memory, so no test has to fetch one. Tests replace the key-set
// URL or the token endpoint to steer the provider to another address.
OidcDiscovery discovery(std::string jwks_uri = "https://idp.test/jwks") {
    OidcDiscovery d;
    d.issuer = "https://idp.test";
    d.authorization_endpoint = "https://idp.test/authorize";
    d.token_endpoint = "https://idp.test/token";
    d.jwks_uri = std::move(jwks_uri);
    d.id_token_signing_alg_values_supported = {"RS256"};
    return d;
}

std::unique_ptr<SsoProvider> provider() {
    SsoConfig c;
    c.protocol = SsoProtocol::Oidc;
    c.provider_name = "stand-in";
    c.client_id = k_client_id;
    c.client_secret = k_client_secret;
    // The space is deliberate input: it is not allowed raw in a URL, so the value must be encoded
    // wherever it is sent.
    c.redirect_uri = "https://app.test/callback with space";
    c.issuer = "https://idp.test";
    // Roles are read from the "groups" claim, which is where the admin and ops roles expected
    // after a login come from.
    c.attribute_mapping = SsoAttributeMapping::make("sub", "email").with_name("name").with_roles("groups");
    auto p = SsoProvider::create(std::move(c));
    EXPECT_TRUE(p) << p.error().to_string();
    (*p)->set_oidc_discovery(discovery());
    return std::move(*p);
}

// Fixture that gives each test a fresh identity provider process, so its connection and fetch
// counts start anew. idp is declared after rt and is therefore destroyed before it.
class StandInIdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VANTIRO_NETNS") == nullptr) GTEST_SKIP() << "runs only inside run_in_netns.sh";
        async::RuntimeOptions o;
        o.worker_threads = 2;
        rt = *async::Runtime::create(o);
        idp = std::make_unique<StandInIdp>();
    }
    // Plays the browser's return from the provider. The state in the data equals the expected
    // "st-1", so the outcome depends on the code, the nonce and the verifier. The code is pasted
    // into the JSON unescaped and must not contain quotes or backslashes.
    SsoResult<SsoSession> callback(const SsoProvider& p, const std::string& code, std::optional<std::string> nonce = {},
                                   std::optional<std::string> verifier = {}) {
        const std::string data = R"({"code":")" + code + R"(","state":"st-1"})";
        return async::block_on(*rt, p.handle_callback_async(rt, data, "st-1", std::move(nonce), std::move(verifier),
                                                            std::chrono::seconds(10)));
    }
    // Folds a result into one string, so that success and each error text can be compared with the
    // same EXPECT_EQ.
    static std::string text(const SsoResult<SsoSession>& r) { return r ? "<ok>" : r.error().to_string(); }

    std::shared_ptr<async::Runtime> rt;
    std::unique_ptr<StandInIdp> idp;
};

TEST_F(StandInIdpTest, CodeExchangeWithPkceAndNonceThenRefresh) {
    auto p = provider();
    auto login = p->login_url_with_pkce_and_nonce();
    ASSERT_TRUE(login) << login.error().to_string();
    // Recomputes the challenge from the verifier, which stays with the caller, to check that the
    // login URL carries the matching S256 value.
    const std::string challenge = pkce_s256_challenge(*login->code_verifier);
    EXPECT_NE(login->url.find("&code_challenge=" + challenge + "&code_challenge_method=S256&nonce=" + *login->nonce),
              std::string::npos);

    auto s = callback(*p, "ok." + *login->nonce + "." + challenge, login->nonce, login->code_verifier);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->user.user_id, "user-42");
    EXPECT_EQ(s->user.email, "carol@example.com");
    EXPECT_EQ(s->user.roles, (std::vector<std::string>{"admin", "ops"}));
    EXPECT_EQ(s->token, "access-1");
    EXPECT_EQ(s->idp_session_id, login->nonce);
    EXPECT_EQ(s->refresh_token, "refresh-token-1");
    ASSERT_TRUE(s->id_token);

    // A wrong verifier is refused by the IdP; a wrong nonce by us.
    EXPECT_EQ(text(callback(*p, "ok." + *login->nonce + "." + challenge, login->nonce, std::string("wrong"))),
              "SSO authentication failed: token endpoint returned OAuth2 error 'invalid_grant': PKCE");
    EXPECT_EQ(text(callback(*p, "ok.other.-", login->nonce)),
              "SSO authentication failed: OIDC nonce mismatch: ID token nonce does not match the expected per-login "
              "nonce (possible id_token replay/injection); rejecting callback");

    // The answer carries no refresh token: the session keeps its own.
    auto r = async::block_on(*rt, p->refresh_session_async(rt, *s, std::chrono::seconds(10)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->token, "access-2");
    EXPECT_EQ(r->refresh_token, "refresh-token-1");
}

TEST_F(StandInIdpTest, OneKeySetFetchServesLoginsAndANewDiscoveryDocumentIsNotServedTheOldKeys) {
    auto p = provider();
    // All three logins go through one provider object. The signing keys are fetched for the first
    // login and reused for the next two, which gives the count of 1 below.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(text(callback(*p, "ok.-.-")), "<ok>") << i;
    EXPECT_EQ(idp->stats().second, 1);
    // Another key-set URL (same keys behind it here) is fetched afresh.
    p->set_oidc_discovery(discovery("https://idp.test/jwks?rotated=1"));
    ASSERT_EQ(text(callback(*p, "ok.-.-")), "<ok>");
    // One fetch for the first URL plus one for the second. A count of 1 would mean that the old
    // document's keys were still used.
    EXPECT_EQ(idp->stats().second, 2);
}

// The code selects the kind of answer. An OAuth2 error is reported as failed authentication, an
// unexpected HTTP status as an unavailable provider, and an oversized body as a token error.
TEST_F(StandInIdpTest, TokenEndpointErrorAnswers) {
    auto p = provider();
    EXPECT_EQ(text(callback(*p, "invalid")),
              "SSO authentication failed: token endpoint returned OAuth2 error 'invalid_grant': no description");
    EXPECT_EQ(text(callback(*p, "bad-gateway")),
              "SSO provider unavailable: token endpoint 'https://idp.test/token' returned HTTP 502");
    // The 302 is reported as the final status, so the token request, which carries the client
    // secret, is not sent on to a redirect target.
    EXPECT_EQ(text(callback(*p, "moved")),
              "SSO provider unavailable: token endpoint 'https://idp.test/token' returned HTTP 302");
    // The cap is 1024 * 1024 bytes. A larger body is an error and is not cut to size and parsed.
    EXPECT_EQ(text(callback(*p, "big")), "SSO token error: token response body exceeds the 1048576-byte cap");
    EXPECT_EQ(text(callback(*p, "exact")), "<ok>");
}

TEST_F(StandInIdpTest, KeySetAndTokenEndpointRefusalsReachNoServer) {
    // Baseline for the closing check, which compares a difference: 9 cases plus 1 gives 10
    // connections.
    const auto before = idp->stats().first;
    const std::string prefix = "SSO configuration error: refusing JWKS auto-fetch: ";
    struct Case {
        std::string uri;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"http://idp.test/jwks", prefix + "jwks_uri scheme 'http' is not allowed (HTTPS required)"},
        {"https://10.1.2.3/jwks",
         prefix + "jwks_uri host '10.1.2.3' is a private, loopback, link-local, or cloud-metadata address (SSRF blocked)"},
        {"https://169.254.169.254/latest", prefix + "jwks_uri host '169.254.169.254' is a private, loopback, "
                                                    "link-local, or cloud-metadata address (SSRF blocked)"},
        {"https://idp.test/jwks?x=100.100.100.200",
         prefix + "jwks_uri 'https://idp.test/jwks?x=100.100.100.200' targets a known cloud-metadata endpoint (SSRF blocked)"},
        {"https://[::ffff:127.0.0.1]/jwks", prefix + "jwks_uri host '[::ffff:7f00:1]' is a private, loopback, "
                                                     "link-local, or cloud-metadata address (SSRF blocked)"},
        {"https://2130706433/jwks", prefix + "jwks_uri host '127.0.0.1' is a private, loopback, link-local, or "
                                             "cloud-metadata address (SSRF blocked)"},
        {"https://0177.0.0.1/jwks", prefix + "jwks_uri host '127.0.0.1' is a private, loopback, link-local, or "
                                             "cloud-metadata address (SSRF blocked)"},
        {"https://localhost/jwks", prefix + "jwks_uri host 'localhost' is a loopback hostname (SSRF blocked)"},
        {"https://loop.test/jwks",
         "SSO provider unavailable: JWKS fetch from 'https://loop.test/jwks' failed: DNS resolution for 'loop.test' "
         "returned only private/blocked IP addresses (SSRF blocked)"},
    };
    // A new provider for each case means no keys are held from an earlier one. The token request
    // to idp.test succeeds first and only then are the keys needed, so every case costs one
    // connection before its refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto p = provider();
        p->set_oidc_discovery(discovery(c.uri));
        EXPECT_EQ(text(callback(*p, "ok.-.-")), c.expected);
    }
    // The token endpoint a discovery document names passes the same guard.
    auto p = provider();
    auto d = discovery();
    d.token_endpoint = "https://loop.test/token";
    p->set_oidc_discovery(d);
    // With this endpoint the login ends at the token request, so the key set is not reached,
    // although its URL is a valid one.
    EXPECT_EQ(text(callback(*p, "ok.-.-")),
              "SSO provider unavailable: token request to 'https://loop.test/token' failed: DNS resolution for "
              "'loop.test' returned only private/blocked IP addresses (SSRF blocked)");
    // Same host as the working endpoint, so only the scheme can cause this refusal. It is a
    // configuration error, whereas a name that resolves badly counts as an unavailable provider.
    d.token_endpoint = "http://idp.test/token";
    p->set_oidc_discovery(d);
    EXPECT_EQ(text(callback(*p, "ok.-.-")),
              "SSO configuration error: refusing token request: token_endpoint scheme 'http' is not allowed (HTTPS "
              "required)");
    // One connection per case (its allowed token request) and the first
    // stats request: the refused addresses saw none.
    EXPECT_EQ(idp->stats().first - before, static_cast<int>(cases.size()) + 1);
}

}  // namespace
}  // namespace vantiro::enterprise::sso
