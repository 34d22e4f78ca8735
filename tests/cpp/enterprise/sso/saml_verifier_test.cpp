// The SAML response verifier against responses signed by xmlsec1 (see
// tests/fixtures/saml/make_fixtures.py): good fixtures verify here and under
// `xmlsec1 --verify`; each refusal is a small edit of a good fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "enterprise/sso/saml_verifier.hpp"

namespace vantiro::enterprise::sso {
namespace {

// Feeds verify_saml_response with fixture files and small edits of them, and turns each result
// into "<ok>" or its error text, so that a table row can name the exact refusal. fixture and
// replace_once record a failure when a file is empty or the text to edit is absent, which keeps a
// case from passing unnoticed on an unedited document. Good files are also put to the xmlsec1 tool
// as a second opinion. The last three tests go below the verifier, to its base64 decoder and its
// XML reader. The tests share no state.
std::string fixture_path(std::string_view name) { return std::string(VANTIRO_TEST_FIXTURES) + "/saml/" + std::string(name); }

// Binary mode keeps the bytes as they were signed. A missing file reads as an empty string, which
// is reported here while the test carries on.
std::string fixture(std::string_view name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

std::string outcome(std::string_view response, std::string_view cert) {
    auto r = verify_saml_response(response, cert);
    return r ? "<ok>" : r.error().to_string();
}

// Only the first match changes, so the search text has to be specific: the NameID edits include
// the closing tag, to avoid hitting the same address elsewhere in the response.
std::string replace_once(std::string s, std::string_view from, std::string_view to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Without a DTD, xmlsec1 does not know which attribute is an ID, so --id-attr names it for the
// assertion; otherwise the "#..." reference could not be resolved. A missing xmlsec1 also gives
// false, and so fails the test that calls this.
bool xmlsec1_accepts(std::string_view file, std::string_view cert) {
    const std::string cmd = "xmlsec1 --verify --pubkey-cert-pem '" + fixture_path(cert) +
                            "' --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion '" + fixture_path(file) +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST(SamlVerifier, GoodFixturesVerifyHereAndUnderXmlsec1) {
    struct Case {
        const char* file;
        const char* cert;
        const char* name_id;
    };
    for (const Case& c : {Case{"response_rsa.xml", "idp_rsa_cert.pem", "alice@example.com"},
                          Case{"response_ecdsa.xml", "idp_ec_cert.pem", "alice@example.com"},
                          Case{"response_free_prefixes.xml", "idp_rsa_cert.pem", "bob@example.com"},
                          Case{"response_bench.xml", "idp_rsa_cert.pem", "alice@example.com"}}) {
        SCOPED_TRACE(c.file);
        auto r = verify_saml_response(fixture(c.file), fixture(c.cert));
        // ASSERT leaves the whole test function, so after a refusal the remaining files are not
        // tried.
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->name_id, c.name_id);
        EXPECT_EQ(r->issuer, "https://idp.test/metadata");
        EXPECT_TRUE(xmlsec1_accepts(c.file, c.cert));
    }
}

TEST(SamlVerifier, ExtractsTheSignedAssertion) {
    auto r = verify_saml_response(fixture("response_rsa.xml"), fixture("idp_rsa_cert.pem"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->assertion_id, "_a1b2c3");
    EXPECT_EQ(r->name_id_format, "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");
    EXPECT_EQ(r->audiences, std::vector<std::string>{"https://sp.test/metadata"});
    // Both bounds are compared as text here, while the SamlAssertion used by the provider tests
    // takes DateTime values. The wide window keeps the fixture usable in tests that do check the
    // time.
    EXPECT_EQ(r->not_before, "2020-01-01T00:00:00Z");
    EXPECT_EQ(r->not_on_or_after, "2120-01-01T00:00:00Z");
    EXPECT_EQ(r->session_index, "_session-1");
    EXPECT_EQ(r->issue_instant, "2024-01-01T00:00:00Z");
    // Values come back decoded, since XML cannot hold a bare ampersand, and the comparison also
    // fixes their order.
    EXPECT_EQ(r->attributes.at("groups"), (std::vector<std::string>{"admin", "ops & dev"}));
    auto free = verify_saml_response(fixture("response_free_prefixes.xml"), fixture("idp_rsa_cert.pem"));
    ASSERT_TRUE(free) << free.error().to_string();
    EXPECT_EQ(free->attributes.at("role"), (std::vector<std::string>{"admin", "user"}));
    // An absent session index is an empty optional, not an empty string.
    EXPECT_FALSE(free->session_index);
}

TEST(SamlVerifier, CommentInsideTheSignedNameIdStillVerifiesAndJoinsTheName) {
    // Comments are not part of the canonical form; the text on both sides of
    // one is the whole NameID, never only its first half.
    const std::string doc = replace_once(fixture("response_rsa.xml"), "alice@example.com</saml:NameID>",
                                         "alice@example.com<!---->.evil.test</saml:NameID>");
    EXPECT_EQ(outcome(doc, fixture("idp_rsa_cert.pem")),
              "reference digest mismatch (assertion content was altered after signing)");
    // Here the comment only splits the signed text. Once it is dropped the canonical bytes are the
    // same as before, so the digest and signature still hold.
    const std::string split = replace_once(fixture("response_rsa.xml"), "alice@example.com</saml:NameID>",
                                           "alice@<!-- a comment -->example.com</saml:NameID>");
    auto r = verify_saml_response(split, fixture("idp_rsa_cert.pem"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->name_id, "alice@example.com");
}

TEST(SamlVerifier, RefusalTable) {
    const std::string rsa = fixture("response_rsa.xml");
    const std::string cert = fixture("idp_rsa_cert.pem");
    const std::string wrap = "signature reference does not cover the consumed assertion (possible signature-wrapping): ";
    // It carries no signature and does not declare the saml prefix, so it depends on the document
    // around it for that binding.
    const std::string unsigned_assertion =
        R"(<saml:Assertion ID="_evil"><saml:Subject><saml:NameID>mallory</saml:NameID></saml:Subject></saml:Assertion>)";
    struct Case {
        const char* name;
        std::string doc;
        std::string cert;
        std::string expected;
    };
    // Several rows fix the order of checks. An assertion nested inside the signed one also breaks
    // the digest, yet the count is what gets reported. A changed character under an expired
    // certificate reports the digest, so the digest comes before the certificate dates. The
    // oversized input is all spaces and is refused for its size, 1048576 + 1 bytes, not as bad
    // XML.
    const std::vector<Case> cases = {
        {"second assertion beside", replace_once(rsa, "</samlp:Response>", unsigned_assertion + "</samlp:Response>"), cert,
         "expected exactly one SAML assertion, found 2"},
        {"second assertion nested", replace_once(rsa, "</saml:AttributeStatement>", "</saml:AttributeStatement>" + unsigned_assertion),
         cert, "expected exactly one SAML assertion, found 2"},
        {"second assertion in another namespace",
         replace_once(rsa, "</samlp:Response>",
                      R"(<x:Extensions xmlns:x="urn:evil">)" + unsigned_assertion + "</x:Extensions></samlp:Response>"),
         cert, "expected exactly one SAML assertion, found 2"},
        {"no assertion", "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"/>", cert,
         "expected exactly one SAML assertion, found 0"},
        {"signed Response around an unsigned assertion", fixture("response_signed_outer.xml"), cert,
         "assertion is not signed (no enveloped <ds:Signature> child)"},
        {"URI naming another ID", replace_once(rsa, R"(URI="#_a1b2c3")", R"(URI="#_resp1")"), cert,
         wrap + "URI #_resp1 does not match consumed assertion ID _a1b2c3"},
        {"empty URI", replace_once(rsa, R"(URI="#_a1b2c3")", R"(URI="")"), cert,
         wrap + "URI \"\" is not a same-document #id reference"},
        {"two references",
         replace_once(rsa, "</ds:SignedInfo>", R"(<ds:Reference URI="#_a1b2c3"></ds:Reference></ds:SignedInfo>)"), cert,
         "malformed XML signature: expected exactly one <ds:Reference>"},
        {"RSA-SHA1",
         replace_once(rsa, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "http://www.w3.org/2000/09/xmldsig#rsa-sha1"),
         cert, "disallowed algorithm: SignatureMethod http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
        {"canonicalisation with comments",
         replace_once(rsa, R"(<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#")",
                      R"(<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#WithComments")"),
         cert, "disallowed algorithm: CanonicalizationMethod http://www.w3.org/2001/10/xml-exc-c14n#WithComments"},
        {"other transform",
         replace_once(rsa, R"(<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)",
                      R"(<ds:Transform Algorithm="http://www.w3.org/TR/1999/REC-xpath-19991116"/>)"),
         cert, "disallowed algorithm: Transform http://www.w3.org/TR/1999/REC-xpath-19991116"},
        {"DOCTYPE", replace_once(rsa, "<samlp:Response", "<!DOCTYPE r [<!ENTITY e \"x\">]><samlp:Response"), cert,
         "malformed SAML XML: DOCTYPE/DTD is not permitted in SAML responses"},
        {"one changed character", replace_once(rsa, "alice@example.com</saml:NameID>", "alicf@example.com</saml:NameID>"),
         cert, "reference digest mismatch (assertion content was altered after signing)"},
        {"changed character under an expired certificate",
         replace_once(rsa, "alice@example.com</saml:NameID>", "alicf@example.com</saml:NameID>"),
         fixture("idp_rsa_expired_cert.pem"), "reference digest mismatch (assertion content was altered after signing)"},
        {"DER ECDSA value", fixture("response_ecdsa_der.xml"), fixture("idp_ec_cert.pem"), "signature verification failed"},
        {"expired certificate", rsa, fixture("idp_rsa_expired_cert.pem"), "IdP certificate is expired or not yet valid"},
        {"certificate not yet valid", rsa, fixture("idp_rsa_future_cert.pem"),
         "IdP certificate is expired or not yet valid"},
        {"other key", rsa, fixture("idp_ec_cert.pem"), "signature verification failed"},
        {"P-384 key with ECDSA-SHA256", fixture("response_ecdsa.xml"), fixture("idp_p384_cert.pem"),
         "signature verification failed"},
        {"bare base64 certificate", rsa, "MIIBkTCB+w==", "IdP certificate parse error: Parsing Error: MissingHeader"},
        {"blank certificate", rsa, " \n\t ", "no IdP certificate configured; SAML signature cannot be verified"},
        {"digest without padding", replace_once(rsa, "=</ds:DigestValue>", "</ds:DigestValue>"), cert,
         "malformed XML signature: base64: Invalid input length: 43"},
        {"1024-bit RSA key", rsa, fixture("idp_rsa1024_cert.pem"), "signature verification failed"},
        {"too large", std::string(1'048'577, ' '), cert,
         "SAML payload too large: 1048577 bytes exceeds the 1048576-byte limit"},
    };
    // Two rows rest on encodings. A SHA-256 digest is 32 bytes, which is 44 base64 characters with
    // one "=", so dropping the padding leaves the 43 in the message. XML signatures carry an ECDSA
    // value as the two raw numbers side by side, so a DER-wrapped one does not verify even under
    // the right key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole text is compared, not a prefix, so a new wording or a different order of
        // checks shows up here.
        EXPECT_EQ(outcome(c.doc, c.cert), c.expected);
    }
}

TEST(SamlVerifier, SignatureWrappedAcrossLinesDecodes) {
    // Signature values are often wrapped and indented, so white space is dropped first: what
    // remains is "QUJD", which decodes to the three bytes "ABC".
    EXPECT_EQ(decode_signature_base64(" QU\n JD\r\n ")->size(), 3u);
    auto fault = [](std::string_view t) {
        auto r = decode_signature_base64(t);
        return r ? std::string("<ok>") : r.error().to_string();
    };
    // The symbol is given as its byte value and its index from zero: "*" is 42 and stands at
    // offset 3.
    EXPECT_EQ(fault("QUJ*"), "malformed XML signature: base64: Invalid symbol 42, offset 3.");
    EXPECT_EQ(fault("QUJ"), "malformed XML signature: base64: Invalid input length: 3");
    EXPECT_EQ(fault("QUJE"), "<ok>");
    // With two padding signs only one byte is encoded, so the low four bits of the second
    // character must be zero. "R" has the value 17, binary 010001, which leaves a stray bit;
    // "QQ==" would be the accepted spelling. 82 is the byte value of "R".
    EXPECT_EQ(fault("QR=="), "malformed XML signature: base64: Invalid last symbol 82, offset 1.");
}

TEST(SamlDocument, ReaderLimitsAndRoots) {
    // Folds the two possible results into one string, so that a success reads "root " plus the
    // local name and cannot be mistaken for an error message.
    auto parse = [](std::string_view t) -> std::string {
        auto r = parse_saml_document(t);
        if (auto* e = std::get_if<XmlElement>(&r)) return "root " + e->local_name;
        return std::get<XmlParseError>(r).message;
    };
    // A second top-level element is not XML; the reader refuses it.
    EXPECT_EQ(parse("<a/><b/>"), "Extra content at the end of the document at line 1 column 5");
    // Only the refusal is fixed here, not the wording for an element left open.
    EXPECT_FALSE(parse("<a><b/>").starts_with("root"));
    EXPECT_EQ(parse("<!DOCTYPE r><r/>"), "DOCTYPE/DTD is not permitted in SAML responses");
    // An undefined entity is an error and is not silently dropped from the text.
    EXPECT_NE(parse("<r>&ext;</r>").find("Entity 'ext' not defined"), std::string::npos);
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "<e>";
    // One hundred open elements may still hold an empty leaf, which is the accepted side of the
    // limit.
    std::string ok = deep + "<leaf/>";
    for (int i = 0; i < 100; ++i) ok += "</e>";
    EXPECT_EQ(parse(ok), "root e");
    // None of these elements is closed, yet the depth is what gets reported, so reading stops at
    // the limit before the missing end tags matter.
    EXPECT_EQ(parse(deep + "<e>"), "element nesting exceeds depth 100");
}

TEST(SamlDocument, NamesAttributesAndText) {
    // The escapes are in an ordinary string literal, so the reader sees a real tab and a real CR
    // LF inside the attribute value.
    auto r = parse_saml_document(
        "<p:a xmlns:p='urn:p' xmlns='urn:d'><b saml:ID='1' ID='2' v='\tb\r\nc'>x&amp;y<![CDATA[<z>]]><c/> </b>"
        "<p:c xmlns:p='urn:q'/><q:d/></p:a>");
    ASSERT_TRUE(std::holds_alternative<XmlElement>(r)) << std::get<XmlParseError>(r).message;
    // root refers into r, and b below points into root, so r has to stay alive and unchanged for
    // the rest of the test.
    const auto& root = std::get<XmlElement>(r);
    EXPECT_TRUE(root.is_named("urn:p", "a"));
    // b has no prefix, so it takes the default namespace declared on the root.
    const XmlElement* b = first_child_named(root, "urn:d", "b");
    ASSERT_NE(b, nullptr);
    // The lookup goes by local name and takes the first match in document order: saml:ID comes
    // before ID, so "1" is returned and not "2".
    EXPECT_EQ(*attribute_value(*b, "ID"), "1");
    // XML normalises attribute values: the tab becomes a space, and CR LF becomes one line feed
    // and then one space.
    EXPECT_EQ(*attribute_value(*b, "v"), " b c");
    // The decoded entity and the CDATA section join into one text, and the space after the empty c
    // element is not in the result.
    EXPECT_EQ(text_content(*b), "x&y<z>");
    EXPECT_EQ(first_child_named(root, "urn:p", "c"), nullptr);  // rebound deeper down
    EXPECT_NE(first_child_named(root, "urn:q", "c"), nullptr);
    EXPECT_TRUE(child_elements_named(root, "", "d").empty());  // undeclared prefix matches nothing
}

}  // namespace
}  // namespace vantiro::enterprise::sso
