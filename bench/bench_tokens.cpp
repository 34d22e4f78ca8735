// Token benchmarks, each beside its baseline from the same run:
// - JWT verification (HS256, RS256, ES256) against the bare OpenSSL work on
//   the same token (HMAC plus the claims read; the signature check alone),
//   with PyJWT's jwt.decode of the same tokens timed by /usr/bin/python3;
// - opaque-token validation with 100,000 stored tokens through the digest
//   index, against the store contract's scan of the active list;
// - rate-limiter checks per second on 16 threads.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "auth/jwt/jwt_config.hpp"
#include "auth/jwt/token.hpp"
#include "auth/rate_limiter.hpp"
#include "base/crypto/base64url.hpp"
#include "base/crypto/public_key_check.hpp"
#include "bench_support.hpp"
#include "enterprise/token/token_service.hpp"

using namespace vantiro;
using Clock = std::chrono::steady_clock;

namespace {

// The path is built from a compile-time macro, so the benchmark finds the keys from whatever
// directory it is started in.
const std::string k_keys = std::string(VANTIRO_SOURCE_DIR) + "/tests/fixtures/keys/";

using bench::read_file;
using bench::compare;
using bench::seconds_per_op;

// Seconds per jwt.decode for each token, from PyJWT in the same run.
std::vector<double> pyjwt_times(const std::vector<std::tuple<std::string, std::string, std::string>>& cases) {
    // For each input line the script repeats the decode until half a second has passed, takes the
    // mean, and prints the lowest of three such means. PEM keys are loaded before the timing
    // starts, so only jwt.decode is measured.
    std::string script =
        "import jwt,sys,time\n"
        "def run(f):\n"
        "  n=0;s=time.perf_counter()\n"
        "  while True:\n"
        "    f();n+=1;e=time.perf_counter()-s\n"
        "    if e>0.5: return e/n\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "for line in sys.stdin:\n"
        "  alg,key,tok=line.rstrip('\\n').split('\\t')\n"
        "  key=key.replace('\\\\n','\\n')\n"
        "  if not alg.startswith('HS'): key=serialization.load_pem_public_key(key.encode())\n"
        "  print(min(run(lambda: jwt.decode(tok,key,algorithms=[alg])) for _ in range(3)),flush=True)\n";
    const std::string script_path = "/tmp/vantiro_bench_pyjwt.py";
    // The temporary stream is closed at the end of the statement, so the script is on disk before
    // popen starts Python. The input file below relies on the same thing.
    std::ofstream(script_path) << script;
    std::string input;
    for (const auto& [alg, key, tok] : cases) {
        std::string k;
        // A case must fit on one tab-separated line, but a PEM key spans several. Its line breaks
        // are written as a backslash and an n, which the script turns back.
        for (char c : key) k += c == '\n' ? std::string("\\n") : std::string(1, c);
        input += alg + "\t" + k + "\t" + tok + "\n";
    }
    const std::string in_path = "/tmp/vantiro_bench_pyjwt.in";
    std::ofstream(in_path) << input;
    std::vector<double> out;
    FILE* p = popen(("/usr/bin/python3 " + script_path + " < " + in_path).c_str(), "r");
    // popen starts a shell, so a missing interpreter or module doesn't show up here but as too few
    // numbers read. The caller therefore has to check the size of the result.
    if (!p) return out;
    double v;
    while (std::fscanf(p, "%lf", &v) == 1) out.push_back(v);
    // pclose waits for the child to end, so the files aren't removed while it may still be reading
    // them.
    pclose(p);
    std::remove(script_path.c_str());
    std::remove(in_path.c_str());
    return out;
}

// signed_text is the header and payload with the dot between them, exactly the bytes the signature
// covers; sig is already decoded from base64url.
struct Split {
    std::string signed_text, payload_b64;
    std::vector<std::uint8_t> sig;
};
Split split(const std::string& token) {
    // For aa.bbb.cc, last is 6 and mid is 2, which gives aa.bbb as the signed text, bbb as the
    // payload and cc to decode. The token must have both dots and a valid signature part, as
    // nothing here checks for them.
    const auto last = token.rfind('.');
    const auto mid = token.rfind('.', last - 1);
    return {token.substr(0, last), token.substr(mid + 1, last - mid - 1),
            *base::crypto::base64url_decode(token.substr(last + 1))};
}

void jwt_benchmarks() {
    // The same instant is passed to every verify_jwt_at call, so our checks don't depend on how
    // long the benchmark runs. PyJWT goes by the real clock, and the hour added below keeps the
    // tokens unexpired for it.
    const std::uint64_t now = auth::jwt::unix_now();
    auth::jwt::JwtClaims claims = auth::jwt::JwtClaims::create("user-1").with_role("admin").with_tenant_id("acme");
    claims.exp = now + 3600;
    claims.permissions = std::vector<std::string>{"users.read", "users.write"};

    const std::string secret = "0123456789abcdef0123456789abcdef";
    auto hs = auth::jwt::JwtConfig::create(secret);
    auto rs = *auth::jwt::JwtConfig::with_rs256_keys(read_file(k_keys + "rsa2048.key"), read_file(k_keys + "rsa2048.pub"));
    auto es = *auth::jwt::JwtConfig::with_es256_keys(read_file(k_keys + "p256.key"), read_file(k_keys + "p256.pub"));
    const std::string hs_tok = *auth::jwt::sign_jwt(claims, hs);
    const std::string rs_tok = *auth::jwt::sign_jwt(claims, rs);
    const std::string es_tok = *auth::jwt::sign_jwt(claims, es);

    // HS256: ours against HMAC + base64 + the claims read.
    const Split hs_parts = split(hs_tok);
    // The digest is fetched once, outside the timed code, so the bare side doesn't repeat the
    // algorithm lookup on each call.
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const auto [ours_hs, bare_hs] = compare([&] { auto r = auth::jwt::verify_jwt_at(hs_tok, hs, now); (void)r; }, [&] {
        unsigned char tag[32];
        unsigned len = 0;
        HMAC(sha256, secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(hs_parts.signed_text.data()), hs_parts.signed_text.size(), tag, &len);
        auto payload = base::crypto::base64url_decode(hs_parts.payload_b64);
        auto c = auth::jwt::read_claims(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
        (void)c;
    });

    // RS256 / ES256: ours against the bare EVP verification of the same signature.
    auto bare_verify = [&](const auth::jwt::JwtConfig& cfg, const std::string& tok, bool ecdsa) {
        // Splitting, decoding and the conversion below happen once, when bare_verify is called.
        // Only the closure it returns is timed.
        Split s = split(tok);
        std::vector<std::uint8_t> sig = s.sig;
        // A JWT carries an ES256 signature as two 32-byte numbers, r then s, while
        // EVP_DigestVerify expects them in a DER structure.
        if (ecdsa) {
            ECDSA_SIG* es_sig = ECDSA_SIG_new();
            // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them too.
            ECDSA_SIG_set0(es_sig, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
            // The first call, with a null output, only returns the encoded length. The second
            // writes the bytes and advances the pointer it is given, hence the separate p.
            sig.assign(static_cast<std::size_t>(i2d_ECDSA_SIG(es_sig, nullptr)), 0);
            unsigned char* p = sig.data();
            i2d_ECDSA_SIG(es_sig, &p);
            ECDSA_SIG_free(es_sig);
        }
        // The pointer is borrowed from cfg, so the config must outlive the closure. rs and es do,
        // being locals of the enclosing function.
        EVP_PKEY* key = cfg.verifying_key->raw();
        // Capturing by copy is needed because s and sig are gone once bare_verify returns.
        return [=] {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
            const int ok = EVP_DigestVerify(ctx, sig.data(), sig.size(),
                                            reinterpret_cast<const unsigned char*>(s.signed_text.data()), s.signed_text.size());
            EVP_MD_CTX_free(ctx);
            // Only 1 means the signature is valid; 0 and negative values are failures. Stopping
            // here keeps a rejected signature from being timed as if it had been verified.
            if (ok != 1) std::abort();
        };
    };
    const auto [ours_rs, bare_rs] =
        compare([&] { auto r = auth::jwt::verify_jwt_at(rs_tok, rs, now); (void)r; }, bare_verify(rs, rs_tok, false));
    const auto [ours_es, bare_es] =
        compare([&] { auto r = auth::jwt::verify_jwt_at(es_tok, es, now); (void)r; }, bare_verify(es, es_tok, true));

    // The order has to match names, ours and bare below, since the results are paired by index
    // alone.
    const auto py = pyjwt_times({{"HS256", secret, hs_tok},
                                 {"RS256", read_file(k_keys + "rsa2048.pub"), rs_tok},
                                 {"ES256", read_file(k_keys + "p256.pub"), es_tok}});
    fmt::print("JWT verify (same token; bare = the OpenSSL work alone; PyJWT = jwt.decode)\n");
    const char* names[] = {"HS256", "RS256", "ES256"};
    const double ours[] = {ours_hs, ours_rs, ours_es};
    const double bare[] = {bare_hs, bare_rs, bare_es};
    const char* bare_what[] = {"HMAC+claims read", "EVP verify", "EVP verify"};
    for (int i = 0; i < 3; ++i) {
        fmt::print("  {}  ours {:>8.2f} us   {:<16} {:>8.2f} us  ratio {:.2f}x", names[i], ours[i] * 1e6, bare_what[i],
                   bare[i] * 1e6, ours[i] / bare[i]);
        // With fewer than three results there is no telling which case failed, so the PyJWT column
        // is left out altogether.
        if (py.size() == 3) fmt::print("   PyJWT {:>8.2f} us ({:.1f}x ours)", py[static_cast<std::size_t>(i)] * 1e6,
                                       py[static_cast<std::size_t>(i)] / ours[i]);
        fmt::print("\n");
    }
}

// The store contract's own lookup (scan of the active list), for comparison.
class ScanningStore final : public enterprise::TokenStore {
public:
    // Both services work on the one store behind this wrapper, so the tokens are created only
    // once. A virtual method of TokenStore that isn't forwarded here keeps the base class's
    // behaviour; forwarding the indexed lookup as well would remove the difference being measured.
    explicit ScanningStore(std::shared_ptr<enterprise::InMemoryTokenStore> s) : s_(std::move(s)) {}
    enterprise::EnterpriseResult<enterprise::Unit> store(const enterprise::TokenData& r) override { return s_->store(r); }
    std::optional<enterprise::TokenData> get(std::string_view v) override { return s_->get(v); }
    enterprise::EnterpriseResult<enterprise::Unit> revoke(std::string_view v) override { return s_->revoke(v); }
    bool is_revoked(std::string_view v) override { return s_->is_revoked(v); }
    std::vector<enterprise::TokenData> list_active() override { return s_->list_active(); }
    std::size_t cleanup_expired() override { return s_->cleanup_expired(); }
    enterprise::EnterpriseResult<enterprise::Unit> update_expiry(std::string_view v, enterprise::DateTime t) override {
        return s_->update_expiry(v, t);
    }

private:
    std::shared_ptr<enterprise::InMemoryTokenStore> s_;
};

void opaque_benchmark() {
    auto store = std::make_shared<enterprise::InMemoryTokenStore>();
    enterprise::TokenService svc(*enterprise::TokenConfig::with_shared_secret("0123456789abcdef0123456789abcdef"), store);
    enterprise::TokenClaims c;
    c.subject = "s";
    std::vector<std::string> values;
    for (int i = 0; i < 100'000; ++i) values.push_back(svc.create_opaque(c)->value);
    std::size_t i = 0;
    const double indexed = seconds_per_op([&] {
        // 7919 shares no factor with 100,000, so the steps reach every token once before any
        // repeats, in scattered order: 0, 7919, 15838, and at i = 13 index 2947.
        auto v = svc.validate(values[(i++ * 7919) % values.size()]);
        if (v.status != enterprise::TokenValidation::Status::Valid) std::abort();
    });
    // The secret and the stored tokens are the same as for svc, which leaves the way a token is
    // looked up as the difference.
    enterprise::TokenService scanning(*enterprise::TokenConfig::with_shared_secret("0123456789abcdef0123456789abcdef"),
                                      std::make_shared<ScanningStore>(store));
    const auto start = Clock::now();
    int n = 0;
    // The loop is bounded by time and not by count, as a single scan may be slow. A call begun
    // before the second is up still finishes and is counted.
    while (std::chrono::duration<double>(Clock::now() - start).count() < 1.0) {
        auto v = scanning.validate(values[(i++ * 7919) % values.size()]);
        (void)v;
        ++n;
    }
    // The clock is read again so that the last call's full time is included in the average.
    const double scan = std::chrono::duration<double>(Clock::now() - start).count() / n;
    fmt::print("Opaque-token validation, 100,000 stored tokens\n  digest index {:>10.2f} us   active-list scan {:>10.2f} us  "
               "({:.0f}x faster)\n",
               indexed * 1e6, scan * 1e6, scan / indexed);
}

void rate_limiter_benchmark() {
    auto run = [](bool shared_key) {
        // Each run gets a new limiter, so no counts carry over from one key pattern to the other.
        auth::RateLimiter rl(auth::AuthRateLimitConfig{});
        constexpr int kThreads = 16;
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> total{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop changes it while threads start. The rest can be held by
            // reference, since every thread is joined before run returns.
            threads.emplace_back([&, t] {
                const std::string key = shared_key ? "user:shared" : fmt::format("user:{}", t);
                std::uint64_t n = 0;
                // Relaxed order is enough: the flag only ends the loop, and no other data is
                // handed over through it.
                while (!stop.load(std::memory_order_relaxed)) {
                    (void)rl.check(key, 1'000'000'000, 60);
                    ++n;
                }
                // Each thread counts locally and adds its sum once at the end; a shared counter
                // updated on every check would itself become the bottleneck.
                total += n;
            });
        }
        // The total is reported as a rate without dividing, which holds only while this pause is
        // one second.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stop = true;
        for (auto& th : threads) th.join();
        return static_cast<double>(total.load());
    };
    // The two runs are arguments of one call, so C++ doesn't fix which goes first; with separate
    // limiters the order doesn't matter.
    fmt::print("Rate limiter, 16 threads: {:.2f} M checks/s on one key per thread, {:.2f} M checks/s on one shared key\n",
               run(false) / 1e6, run(true) / 1e6);
}

}  // namespace

// The benchmarks run one after another so that they don't compete for the processor, and none
// depends on what another leaves behind.
int main() {
    jwt_benchmarks();
    opaque_benchmark();
    rate_limiter_benchmark();
    return 0;
}
