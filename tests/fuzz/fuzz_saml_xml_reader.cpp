// Feeds arbitrary bytes to the SAML document reader and, for every document
// it accepts, to the whole signature verifier (which must refuse it without
// crashing: no fuzzed text carries a valid signature).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enterprise/sso/saml_verifier.hpp"

using namespace vantiro::enterprise::sso;

namespace {
constexpr std::string_view k_cert =
    "-----BEGIN CERTIFICATE-----\nMIIBkTCB+wIJAKHHIG\n-----END CERTIFICATE-----\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = parse_saml_document(text);
    if (auto* root = std::get_if<XmlElement>(&doc)) {
        (void)text_content(*root);
        (void)attribute_value(*root, "ID");
    }
    if (verify_saml_response(text, k_cert)) std::abort();
    return 0;
}
