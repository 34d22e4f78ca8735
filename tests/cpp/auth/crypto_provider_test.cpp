// The provider slot is process-wide and filled once, so each case runs in a
// child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "auth/jwt/crypto_provider.hpp"
#include "auth/jwt/jwt_config.hpp"

namespace vantiro::auth::jwt {
namespace {

// Fails in one chosen step and hands the rest to the OpenSSL provider, so an error in a test can
// be traced to that step. Works fails nowhere and stands for a usable foreign provider.
struct FakeProvider : CryptoProvider {
    enum Mode { Throws, RefusesSign, RefusesVerify, Works } mode;
    explicit FakeProvider(Mode m) : mode(m) {}
    std::string_view name() const override { return "fake"; }
    base::Result<std::vector<std::uint8_t>, JwtError> sign(Algorithm a, const EncodingKey& k,
                                                           std::string_view m) const override {
        // The probe has to catch this and turn it into an error result; the text "boom" does not
        // appear in the message the test expects.
        if (mode == Throws) throw std::runtime_error("boom");
        if (mode == RefusesSign) return base::unexpected(JwtError(JwtError::Kind::Signing, "no HS256 here"));
        return openssl_provider()->sign(a, k, m);
    }
    base::Result<bool, JwtError> verify(Algorithm a, const DecodingKey& k, std::string_view m,
                                        std::span<const std::uint8_t> s) const override {
        if (mode == RefusesVerify) return base::unexpected(JwtError(JwtError::Kind::CustomProvider, "cannot"));
        return openssl_provider()->verify(a, k, m, s);
    }
};

// Exits 0 when the probe's result text equals `expected` ("" for success).
[[noreturn]] void probe_expecting(const char* expected) {
    // Runs inside the death test's child and must end it by exiting, since EXPECT_EXIT judges the
    // exit status.
    auto r = ensure_crypto_provider();
    const std::string got = r ? "" : r.error().to_string();
    // Goes to stderr because that is the stream EXPECT_EXIT matches its pattern against.
    std::fprintf(stderr, "probe: [%s]\n", got.c_str());
    std::exit(got == expected ? 0 : 1);
}

TEST(CryptoProviderDeathTest, FreshProcessInstallsOursSilentlyThenProbesTheHeldOne) {
    // Exit codes 2 and 3 tell which install call went wrong. The second call must be refused and
    // log the warning matched here, and the probe must then accept the provider already held.
    EXPECT_EXIT(
        {
            if (!install_crypto_provider()) std::exit(2);
            if (install_crypto_provider()) std::exit(3);
            probe_expecting("");
        },
        ::testing::ExitedWithCode(0), "another JWT crypto provider already holds the process default");
    // The pattern demands an empty stderr, so this child exits by itself instead of through
    // probe_expecting, which prints.
    EXPECT_EXIT(
        {
            auto r = ensure_crypto_provider();  // stores ours: no warning
            std::exit(r ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST(CryptoProviderDeathTest, ForeignProvidersAreProbed) {
    struct Case {
        FakeProvider::Mode mode;
        const char* text;
    } cases[] = {
        {FakeProvider::Throws, "the installed provider panicked during a sign/verify round trip"},
        {FakeProvider::RefusesSign, "provider could not sign a probe token: Signing failed: no HS256 here"},
        {FakeProvider::RefusesVerify, "provider could not verify a probe token: Custom provider error: cannot"},
        {FakeProvider::Works, ""},
    };
    for (const auto& c : cases) {
        // The fake takes the slot first, so install_crypto_provider must report false; exit code 2
        // means it did not. The "probe:" pattern just shows that the probe was reached, while the
        // exit code carries the comparison of the texts.
        EXPECT_EXIT(
            {
                install_default_provider(std::make_shared<FakeProvider>(c.mode));
                if (install_crypto_provider()) std::exit(2);
                probe_expecting(c.text);
            },
            ::testing::ExitedWithCode(0), "probe:")
            << c.text;
    }
}

TEST(CryptoProviderDeathTest, SigningGoesThroughTheInstalledProvider) {
    // The refusal text exists only in the fake, so seeing it in the result of sign_jwt proves the
    // call went to the installed provider. The empty pattern accepts any stderr output.
    EXPECT_EXIT(
        {
            install_default_provider(std::make_shared<FakeProvider>(FakeProvider::RefusesSign));
            JwtClaims c = JwtClaims::create("u");
            auto r = sign_jwt(c, JwtConfig::create(std::string(32, 'k')));
            std::exit(!r && r.error().to_string() == "JWT validation failed: Signing failed: no HS256 here" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantiro::auth::jwt
