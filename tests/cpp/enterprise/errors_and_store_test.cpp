/*
 * Checks the text of enterprise errors, the key checks used for tokens, and an in-memory token
 * store. The store tests follow records through storing, expiry changes, revocation and cleanup,
 * where records and revocations are separate sets of data behind separate locks. Many steps depend
 * on the ones before them, because duplicates, expiry times and revocations build up in one store.
 * The last test breaks each lock in turn and fixes what every call answers then.
 */
#include <gtest/gtest.h>

#include <set>

#include "enterprise/errors.hpp"
#include "enterprise/token/key_checks.hpp"
#include "enterprise/token/token_store.hpp"
#include "support/key_fixtures.hpp"

namespace vantiro::enterprise {
namespace {

using vantiro::testing::read_key_fixture;
using K = EnterpriseError::Kind;

TEST(EnterpriseErrors, MessagesAndConversion) {
    EXPECT_EQ(EnterpriseError::of(K::TenantNotFound, "").to_string(), "Tenant not found: ");
    EXPECT_EQ(EnterpriseError::policy_version_not_found("p1", "3").to_string(), "Policy version not found: policy=p1, version=3");
    // Braces and the newline must come through unchanged, so the reason is inserted as data and
    // never treated as a format string.
    EXPECT_EQ(EnterpriseError::access_denied("u", "r", "why: {x}\n").to_string(), "Access denied for u on r: why: {x}\n");
    EXPECT_EQ(EnterpriseError::of(K::AuditChainInvalid, "e9").to_string(), "Audit chain invalid: first invalid event = e9");
    EXPECT_EQ(EnterpriseError::token_store("x").to_string(), "Token store error: x");
    EXPECT_EQ(SsoError(SsoError::Kind::ProviderUnavailable, "down").to_string(), "SSO provider unavailable: down");
    // The conversion keeps the auth error's own text and puts the SSO prefix before it.
    EXPECT_EQ(SsoError::from_auth(auth::AuthError::jwks("JWKS contains no keys")).to_string(),
              "SSO token error: JWKS contains no keys");
    EXPECT_EQ(SsoError::from_auth(auth::AuthError::of(auth::AuthError::Kind::RateLimitExceeded)).to_string(),
              "SSO token error: rate limit exceeded");
}

TEST(KeyChecks, SameKeysAsTheAuthChecksWithTokenErrors) {
    EXPECT_TRUE(check_es256_public_key(read_key_fixture("p256.pub")));
    // The compressed form of a P-256 point is accepted as well as the usual one.
    EXPECT_TRUE(check_es256_public_key(read_key_fixture("p256_compressed.pub")));
    // Another curve, an RSA key and an Ed25519 key all give the same message, so callers cannot
    // tell from it which kind of key was supplied.
    for (const char* f : {"p384.pub", "rsa2048.pub", "ed25519.pub"}) {
        EXPECT_EQ(check_es256_public_key(read_key_fixture(f)).error().to_string(),
                  "Token error: invalid key material: ES256 requires a P-256 key");
    }
    EXPECT_FALSE(check_es256_public_key(""));
    EXPECT_EQ(check_rs256_public_key(read_key_fixture("rsa1024.pub")).error().to_string(),
              "Token error: invalid key material: RSA key 1024 bits below 2048-bit floor");
    EXPECT_TRUE(check_rs256_public_key(read_key_fixture("rsa2048.pub")));
    EXPECT_TRUE(check_rs256_public_key(read_key_fixture("rsa4096.pub")));
    // The 8192-bit RSA key is refused in the same words as an elliptic-curve key, while the
    // 4096-bit key above is accepted.
    for (const char* f : {"rsa8192.pub", "p256.pub"}) {
        EXPECT_EQ(check_rs256_public_key(read_key_fixture(f)).error().to_string(),
                  "Token error: invalid key material: PEM parse failed");
    }
    // A set drops repeats, so twenty entries after twenty calls means no token came up twice. Each
    // token is 64 hex digits, which is 32 bytes.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string t = random_hex_token();
        EXPECT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 20u);
}

// Passing nullopt for the expiry makes a record that does not expire.
TokenData record(std::string value, std::optional<DateTime> expires) {
    TokenData d;
    d.value = std::move(value);
    d.claims.subject = "s";
    d.created_at = utc_now();
    d.expires_at = expires;
    return d;
}

// Negative values give a time in the past, which lets tests create expired records without
// waiting.
DateTime in_secs(std::int64_t s) {
    DateTime t = utc_now();
    t.secs += s;
    return t;
}

TEST(InMemoryTokenStore, RecordsRevocationsAndExpiry) {
    InMemoryTokenStore st;
    EXPECT_EQ(st.cleanup_expired(), 0u);
    auto older = record("dup", in_secs(100));
    older.claims.subject = "first";
    // Storing the same value twice keeps both records. The subject "first" marks the older one,
    // which is the one get returns.
    ASSERT_TRUE(st.store(older));
    ASSERT_TRUE(st.store(record("dup", in_secs(200))));
    ASSERT_TRUE(st.store(record("forever", std::nullopt)));
    ASSERT_TRUE(st.store(record("now", utc_now())));
    EXPECT_EQ(st.get("dup")->claims.subject, "first");
    EXPECT_EQ(st.list_active().size(), 3u);  // both "dup" and "forever"; "now" expired at this instant

    // Just the older "dup" is changed, which leaves one expired and one live record under the same
    // value.
    ASSERT_TRUE(st.update_expiry("dup", in_secs(-5)));
    EXPECT_EQ(st.get("dup")->expires_at->secs, in_secs(-5).secs);
    EXPECT_EQ(st.update_expiry("nope", utc_now()).error().to_string(),
              "Token store error: token not found for expiry update");

    // Revocation works on the token value and needs no stored record.
    ASSERT_TRUE(st.revoke("never-stored"));
    EXPECT_TRUE(st.is_revoked("never-stored"));
    ASSERT_TRUE(st.revoke("forever"));
    EXPECT_TRUE(st.get("forever"));  // revoking keeps the record
    // The older "dup" and "now" have expired and "forever" is revoked, so the newer "dup" is the
    // one record left.
    auto active = st.list_active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].value, "dup");
    EXPECT_EQ(st.cleanup_expired(), 2u);  // the older "dup" and "now"
    // With the older record cleaned up, get falls through to the newer "dup", whose expiry was
    // never changed.
    EXPECT_EQ(st.get("dup")->expires_at->secs, in_secs(200).secs);
    EXPECT_TRUE(st.get("forever"));
}

TEST(InMemoryTokenStore, CleanupDropsRevocationsOfLongExpiredRecords) {
    InMemoryTokenStore st;
    ASSERT_TRUE(st.store(record("old", in_secs(-120))));
    ASSERT_TRUE(st.store(record("recent", in_secs(-10))));
    ASSERT_TRUE(st.store(record("live", in_secs(600))));
    for (const char* v : {"old", "recent", "live", "unknown"}) ASSERT_TRUE(st.revoke(v));
    // Both expired records go, whatever happens to their revocations: "old" lies 120 seconds in
    // the past and "recent" 10, and that difference decides which revocation survives.
    EXPECT_EQ(st.cleanup_expired(), 2u);
    // "old" expired beyond any verifier's leeway: its revocation goes. A token
    // that expired moments ago stays revoked for now, as do live and unknown values.
    EXPECT_FALSE(st.is_revoked("old"));
    EXPECT_TRUE(st.is_revoked("recent"));
    EXPECT_TRUE(st.is_revoked("live"));
    EXPECT_TRUE(st.is_revoked("unknown"));
    // Four values were revoked and one entry was dropped, which leaves three.
    EXPECT_EQ(st.revoked_count_for_testing(), 3u);
}

TEST(InMemoryTokenStore, BrokenLocksFailClosed) {
    const std::string poisoned = "Token store error: lock poisoned: poisoned lock: another task failed inside";
    InMemoryTokenStore a;
    ASSERT_TRUE(a.store(record("v", std::nullopt)));
    // Just the revocation lock is broken here. Calls that need it fail or answer on the strict
    // side, while get reads the records alone and still works.
    a.break_revoked_lock_for_testing();
    EXPECT_TRUE(a.is_revoked("v"));  // cannot tell: treated as revoked
    EXPECT_EQ(a.revoke("v").error().to_string(), poisoned);
    EXPECT_TRUE(a.list_active().empty());
    EXPECT_TRUE(a.get("v"));

    InMemoryTokenStore b;
    ASSERT_TRUE(b.store(record("v", in_secs(-1))));
    // With the records lock broken, calls that can return an error do so, and the others give an
    // empty answer: the expired "v" is there, yet cleanup reports 0.
    b.break_records_lock_for_testing();
    EXPECT_EQ(b.store(record("w", std::nullopt)).error().to_string(), poisoned);
    EXPECT_FALSE(b.get("v"));
    EXPECT_TRUE(b.list_active().empty());
    EXPECT_EQ(b.cleanup_expired(), 0u);
    EXPECT_EQ(b.update_expiry("v", utc_now()).error().to_string(), poisoned);
    EXPECT_FALSE(b.find_for_validation("v"));
}

}  // namespace
}  // namespace vantiro::enterprise
