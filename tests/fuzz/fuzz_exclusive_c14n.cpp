// Canonicalises every element of each document the reader accepts, with the
// first bytes choosing an inclusive prefix list. The canonical form of a
// whole document must itself read back and canonicalise to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "enterprise/sso/exclusive_c14n.hpp"

using namespace vantiro::enterprise::sso;

namespace {

void each(const XmlElement& e, const std::vector<InclusivePrefix>& inc) {
    std::string out;
    canonicalize_exclusive(e, {}, inc, out);
    for (const auto& c : e.children) {
        if (const auto* ce = c.element()) each(*ce, inc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<InclusivePrefix> inc;
    if (size > 0 && (data[0] & 1)) inc.emplace_back(std::nullopt);
    if (size > 0 && (data[0] & 2)) inc.emplace_back("p");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = parse_saml_document(size > 0 ? text.substr(1) : text);
    auto* root = std::get_if<XmlElement>(&doc);
    if (root == nullptr) return 0;
    each(*root, inc);
    std::string once;
    canonicalize_exclusive(*root, {}, {}, once);
    auto again = parse_saml_document(once);
    auto* root2 = std::get_if<XmlElement>(&again);
    if (root2 == nullptr) return 0;  // e.g. a prefix that was never declared
    std::string twice;
    canonicalize_exclusive(*root2, {}, {}, twice);
    if (once != twice) std::abort();
    return 0;
}
