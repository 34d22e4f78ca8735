// Single sign-on benchmarks, each beside its peer from the same run:
// - verification of a 10 KB RSA-2048 SAML response (tests/fixtures/saml/
//   response_bench.xml) against libxmlsec1 verifying the same bytes (parse,
//   ID registration, signature check), when its headers are installed;
// - RS256 ID-token verification (signature and claims) against PyJWT's
//   jwt.decode of the same token, timed by /usr/bin/python3.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "enterprise/sso/saml_verifier.hpp"
#include "enterprise/sso/sso_provider.hpp"
#include "enterprise/utc_clock.hpp"

#ifdef VANTIRO_HAVE_XMLSEC
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>
#endif

using namespace vantiro;

namespace {

// Ends with a slash, so file names are appended directly.
const std::string k_fixtures = std::string(VANTIRO_SOURCE_DIR) + "/tests/fixtures/saml/";

using bench::read_file;
using bench::compare;
using bench::seconds_per_op;

#ifdef VANTIRO_HAVE_XMLSEC
struct Xmlsec {
    xmlSecKeysMngrPtr mngr = nullptr;
    // Prepares the library and a key manager holding the identity provider's key. The library must
    // be set up before any manager or key is made. Here cert is the path of a PEM file, whereas
    // verify_saml_response takes the PEM text.
    bool init(const std::string& cert) {
        if (xmlSecInit() < 0 || xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0) return false;
        mngr = xmlSecKeysMngrCreate();
        if (mngr == nullptr || xmlSecCryptoAppDefaultKeysMngrInit(mngr) < 0) return false;
        xmlSecKeyPtr key = xmlSecCryptoAppKeyLoad(cert.c_str(), xmlSecKeyDataFormatCertPem, nullptr, nullptr, nullptr);
        // On success the manager owns the key, so it is not freed here.
        return key != nullptr && xmlSecCryptoAppDefaultKeysMngrAdoptKey(mngr, key) >= 0;
    }
    // Parse, register the assertion's ID, verify the enveloped signature.
    bool verify(const std::string& text) const {
        // XML_PARSE_NONET keeps the parser from fetching anything over the network.
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
        if (doc == nullptr) return false;
        bool ok = false;
        xmlNodePtr assertion = xmlSecFindNode(xmlDocGetRootElement(doc), BAD_CAST "Assertion",
                                              BAD_CAST "urn:oasis:names:tc:SAML:2.0:assertion");
        if (assertion != nullptr) {
            // Without a DTD the parser sees ID as a plain attribute. The signature's reference
            // names the assertion by that ID, so it has to be registered in the document before
            // verification, or the reference finds no node.
            xmlAttrPtr id = xmlHasProp(assertion, BAD_CAST "ID");
            xmlChar* value = xmlNodeListGetString(doc, id->children, 1);
            xmlAddID(nullptr, doc, value, id);
            xmlFree(value);
            // The search starts at the assertion, so a signature placed elsewhere in the response
            // is not picked up.
            xmlNodePtr sig = xmlSecFindNode(assertion, xmlSecNodeSignature, xmlSecDSigNs);
            xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(mngr);
            // A result of zero or more only says that the check ran to its end; whether the
            // signature matches is told by status, so both are needed.
            ok = sig != nullptr && ctx != nullptr && xmlSecDSigCtxVerify(ctx, sig) >= 0 &&
                 ctx->status == xmlSecDSigStatusSucceeded;
            // Released before the document, whose nodes the context has worked on.
            xmlSecDSigCtxDestroy(ctx);
        }
        xmlFreeDoc(doc);
        return ok;
    }
};
#endif

void saml_benchmark() {
    const std::string response = read_file(k_fixtures + "response_bench.xml");
    const std::string cert = read_file(k_fixtures + "idp_rsa_cert.pem");
    // Verified once before timing: the timed loops drop their results, and a response that is
    // refused early would give a figure for the wrong work.
    if (!enterprise::sso::verify_saml_response(response, cert)) {
        std::puts("saml: the fixture does not verify; skipped");
        return;
    }
    auto ours = [&] { auto r = enterprise::sso::verify_saml_response(response, cert); (void)r; };
#ifdef VANTIRO_HAVE_XMLSEC
    Xmlsec peer;
    if (!peer.init(k_fixtures + "idp_rsa_cert.pem") || !peer.verify(response)) {
        std::puts("saml: libxmlsec1 could not verify the fixture; peer skipped");
        return;
    }
    // The two sides alternate in nine short rounds and the best of each is kept. The values are
    // seconds per call, so a ratio above 1 means ours is faster: 200 us against 300 us prints
    // 1.50x.
    const auto [a, b] = compare(ours, [&] { (void)peer.verify(response); });
    fmt::print("SAML response verify ({} bytes, RSA-2048): ours {:.1f} us, libxmlsec1 {:.1f} us ({:.2f}x)\n",
               response.size(), a * 1e6, b * 1e6, b / a);
#else
    fmt::print("SAML response verify ({} bytes, RSA-2048): ours {:.1f} us (libxmlsec1 headers not installed)\n",
               response.size(), seconds_per_op(ours, 0.5) * 1e6);
#endif
}

void id_token_benchmark() {
    const std::string f = k_fixtures;
    const auto now = enterprise::utc_now().secs;
    // The tokens are minted on each run, with the current UTC second handed to the script. Its
    // output is read to the end before pclose, one name, tab and value per line.
    FILE* p = popen(("/usr/bin/python3 '" + std::string(VANTIRO_SOURCE_DIR) + "/tests/peers/python/mint_id_tokens.py' " +
                     std::to_string(now) + " '" + f + "idp_rsa_key.pem' '" + f + "idp_ec_key.pem'").c_str(), "r");
    if (p == nullptr) return;
    std::string all;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    pclose(p);
    // Gives the text between "name<tab>" and the end of that line, or an empty string when the
    // name is absent. For a last line without a newline, find returns npos and substr cuts the
    // huge length to what is left.
    auto line = [&](std::string_view name) {
        auto at = all.find(std::string(name) + "\t");
        if (at == std::string::npos) return std::string();
        at += name.size() + 1;
        return all.substr(at, all.find('\n', at) - at);
    };
    const std::string jwks = line("jwks"), token = line("good_rs256");
    // Either one is empty when the script could not run or printed something else.
    if (jwks.empty() || token.empty()) {
        std::puts("id token: PyJWT peer unavailable; skipped");
        return;
    }
    enterprise::sso::SsoConfig c;
    // Client id and issuer must equal the audience and issuer that the Python code below gives to
    // jwt.decode, so both sides check the same claims.
    c.client_id = "client-1";
    c.issuer = "https://idp.test";
    enterprise::sso::OidcHandler h(c);
    // The keys have to be set before the first verify_id_token, which needs them for the
    // signature.
    h.set_jwks(*auth::jwt::parse_jwks(jwks));
    if (!h.verify_id_token(token)) {
        std::puts("id token: does not verify; skipped");
        return;
    }
    // Timed over one budget of at least 0.5 s, whereas the Python side reports the best of three
    // such runs.
    const double ours = seconds_per_op([&] { auto r = h.verify_id_token(token); (void)r; }, 0.5);
    // The key is loaded once, outside the timed loop, and only its public half is used. Each run
    // returns the mean seconds per decode.
    const std::string script =
        "import jwt,sys,time\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "key=serialization.load_pem_private_key(open(sys.argv[1],'rb').read(),None).public_key()\n"
        "tok=sys.argv[2]\n"
        "def run():\n"
        "  n=0;s=time.perf_counter()\n"
        "  while True:\n"
        "    jwt.decode(tok,key,algorithms=['RS256'],audience='client-1',issuer='https://idp.test');n+=1\n"
        "    e=time.perf_counter()-s\n"
        "    if e>0.5: return e/n\n"
        "print(min(run() for _ in range(3)))\n";
    // The stream is a temporary that is destroyed at the end of this statement, so the script is
    // flushed and closed before Python opens it.
    std::ofstream("/tmp/vantiro_bench_sso_pyjwt.py") << script;
    FILE* py = popen(("/usr/bin/python3 /tmp/vantiro_bench_sso_pyjwt.py '" + f + "idp_rsa_key.pem' '" + token + "'").c_str(), "r");
    double peer = 0;
    if (py != nullptr) {
        // A peer that prints no number leaves 0, which shows up as 0.0 us and a ratio of 0.00x
        // instead of ending the benchmark.
        if (std::fscanf(py, "%lf", &peer) != 1) peer = 0;
        pclose(py);
    }
    std::remove("/tmp/vantiro_bench_sso_pyjwt.py");
    fmt::print("RS256 ID token verify: ours {:.1f} us, PyJWT {:.1f} us ({:.2f}x)\n", ours * 1e6, peer * 1e6,
               ours > 0 ? peer / ours : 0.0);
}

}  // namespace

int main() {
    saml_benchmark();
    id_token_benchmark();
    return 0;
}
