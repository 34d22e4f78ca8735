// Feeds arbitrary text as a token to the verifiers (HS256 configuration, the
// token service's own HS256 rules) and as a header to the header reader. A
// token never verifies under a key it was not signed with; what the claims
// reader accepts writes back to text it reads the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/jwt/jwt_config.hpp"
#include "auth/jwt/token.hpp"
#include "enterprise/token/jwt_payload.hpp"

using namespace vantiro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto config = auth::jwt::JwtConfig::create("fuzz-secret-fuzz-secret-fuzz-secret!");

    if (auto c = auth::jwt::verify_jwt_at(text, config, 1'800'000'000)) std::abort();  // forged
    (void)auth::jwt::decode_header(text);
    if (auto h = auth::jwt::read_header_json(text); h && auth::jwt::algorithm_name(h->alg).empty()) std::abort();

    static const std::string secret = "fuzz-secret-fuzz-secret-fuzz-secret!";
    const auto key = std::span{reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()};
    (void)enterprise::verify_hs256(text, key);

    if (auto claims = auth::jwt::read_claims(text)) {
        std::string once;
        auth::jwt::write_claims(once, *claims);
        auto again = auth::jwt::read_claims(once);
        if (!again || !(*again == *claims)) std::abort();
    }
    if (auto p = enterprise::read_jwt_payload(text)) {
        const std::string once = enterprise::write_jwt_payload(*p);
        auto again = enterprise::read_jwt_payload(once);
        if (!again || enterprise::write_jwt_payload(*again) != once) std::abort();
    }
    return 0;
}
