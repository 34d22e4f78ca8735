// The security family's text and record analysers: masking, compliance,
// threat detection, behaviour analysis, input sanitisation and
// certificates.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "nodes/security/security_family.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::security {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;

ValueMap map(std::initializer_list<std::pair<std::string_view, Value>> entries) { return testing::map_of(entries); }
Value strings(std::initializer_list<std::string_view> items) { return testing::strings_of(items); }

core::NodeResult run(const SecurityNodeType& type, ValueMap inputs, ValueMap config = {}) {
    const auto factory = make_security_factory(type);
    const core::NodePtr node = testing::make_node(*factory, std::move(config));
    return testing::run_node(*node, std::move(inputs));
}
std::string error_of(const core::NodeResult& r) { return testing::error_text(r); }
std::string json_of(const Value& v) {
    std::string s;
    core::write_value_json(s, v);
    return s;
}

TEST(DataMaskingNode, PatternsStrategiesAndOrder) {
    struct Case {
        std::string data;
        ValueMap extra;
        std::string masked;
        std::string fields;
        std::int64_t count;
    };
    const std::vector<Case> cases = {
        {"pay 4111 1111 1111 1111 now", {}, "pay 4111*************** now", R"(["credit_card"])", 1},
        {"pay 4111 1111 1111 1111 now", map({{"masking_strategy", Value("full")}}), "pay ******************* now",
         R"(["credit_card"])", 1},
        {"ssn 123-45-6789 and 987-65-4321", {}, "ssn 123-******* and 987-*******", R"(["ssn"])", 2},
        {"call 555-123-4567", {}, "call 555*********", R"(["phone"])", 1},
        {"n 12345678901", {}, "n 12345******", R"(["phone"])", 1},
        {"ip 999.999.999.999", {}, "ip 999.***********", R"(["ip_address"])", 1},
        {"mail jo.doe@example.com", {}, "mail jo.d**************", R"(["email"])", 1},
        {"k sk-abcdefghijklmnop1 Bearer abcdefghijklmnopq", {}, "k sk-a**************** Bearer abcdefghijklmnopq",
         R"(["api_key"])", 1},
        {"t bearer abcdefghijklmnopq", {}, "t bear********************", R"(["api_key"])", 1},
        // Unicode digits count for \d; partial masking keeps whole characters.
        {"x ١٢٣-٤٥-٦٧٨٩", {}, "x ١٢****************", R"(["ssn"])", 1},
        {"ssn 123-45-6789", map({{"patterns", Value(ValueArray{})}}), "ssn 123-45-6789", "[]", 0},
        {"ssn 123-45-6789 k key_abcdefghijklmnop", map({{"patterns", strings({"api_key", "ssn", "unknown"})}}),
         "ssn 123-******* k key_****************", R"(["ssn","api_key"])", 2},
        {"ssn 123-45-6789", map({{"patterns", Value("email")}}), "ssn 123-*******", R"(["ssn"])", 1},
        {"", {}, "", "[]", 0},
    };
    for (const Case& c : cases) {
        ValueMap in = c.extra;
        in.insert_or_assign(std::string_view("data"), Value(c.data));
        const auto r = run(data_masking_node_type(), std::move(in));
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->find("masked_data")->as_string(), c.masked) << c.data;
        EXPECT_EQ(json_of(*r->find("fields_masked")), c.fields) << c.data;
        EXPECT_EQ(r->find("mask_count")->as_int(), c.count) << c.data;
    }
    const auto hashed = run(data_masking_node_type(), map({{"data", Value("a 123-45-6789 b 123-45-6789")},
                                                           {"masking_strategy", Value("hash")}}));
    const std::string_view text = hashed->find("masked_data")->as_string();
    ASSERT_EQ(text.size(), std::string_view("a  b ").size() + 30);
    EXPECT_EQ(text.substr(2, 15), text.substr(20, 15));
    EXPECT_TRUE(text.substr(2).starts_with("[HASH:"));
    EXPECT_EQ(error_of(run(data_masking_node_type(), map({{"data", Value("x")}, {"masking_strategy", Value("PARTIAL")}}))),
              "invalid input 'masking_strategy': expected full, partial, or hash, got PARTIAL");
    EXPECT_EQ(error_of(run(data_masking_node_type(), map({{"data", Value(std::int64_t{1})}}))), "missing required input: data");
}

TEST(ComplianceCheckNode, RulesTriggersAndScores) {
    struct Case {
        ValueMap data;
        Value regulations;
        std::size_t violations;
        double score;
    };
    const Value email = Value("a@b.c");
    const std::vector<Case> cases = {
        {map({{"email", email}}), strings({}), 0, 1.0},
        {map({{"email", email}}), strings({"gdpr"}), 3, 0.0},
        {map({{"email", email}, {"consent", Value(false)}, {"purpose", Value()}, {"expires_at", Value(std::int64_t{1})}}),
         strings({"gdpr"}), 0, 1.0},
        {map({{"other", email}}), strings({"gdpr"}), 0, 1.0},
        {map({{"revenue", Value(std::int64_t{1})}}), strings({"sox"}), 2, 1.0 / 3},
        {map({{"email", email}, {"revenue", Value(std::int64_t{1})}}), strings({"gdpr", "sox"}), 5, 1.0 / 6},
        {map({{"email", email}}), strings({"gdpr", "gdpr"}), 6, 0.0},
        {map({{"n", Value(map({{"card", Value("4111-1111-1111-1111")}}))}}), strings({"pci_dss"}), 1, 2.0 / 3},
        {map({{"n", Value(std::int64_t{4111111111111111})}}), strings({"pci_dss"}), 1, 2.0 / 3},
        {map({{"n", Value::from_bytes(text_bytes("4111 1111 1111 1111"))}}), strings({"pci_dss"}), 1, 2.0 / 3},
        {map({{"n", Value("4111 1111 1111 111")}, {"m", Value("41111111111111111")}}), strings({"pci_dss"}), 0, 1.0},
        {map({{"card_number", Value("on file")}, {"encryption", Value("aes")}}), strings({"pci_dss"}), 0, 1.0},
        {map({{"card_number", Value("x")}, {"cvv", Value("123")}}), strings({"pci_dss"}), 2, 1.0 / 3},
        {map({{"ssn", Value("x")}}), strings({"hipaa"}), 3, 0.0},
    };
    for (const Case& c : cases) {
        const auto r = run(compliance_check_node_type(), map({{"data", Value(c.data)}, {"regulations", c.regulations}}));
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->find("violations")->as_array().size(), c.violations) << json_of(Value(c.data));
        EXPECT_EQ(r->find("recommendations")->as_array().size(), c.violations);
        EXPECT_NEAR(r->find("compliance_score")->as_float(), c.score, 1e-12) << json_of(Value(c.data));
        EXPECT_EQ(r->find("compliant")->as_bool(), c.violations == 0);
    }
    const auto gdpr = run(compliance_check_node_type(), map({{"data", Value(map({{"email", email}}))}, {"regulations", strings({"gdpr"})}}));
    EXPECT_EQ(gdpr->find("violations")->as_array()[0].as_string(), "GDPR Art. 6: PII data present without consent tracking");
    EXPECT_EQ(error_of(run(compliance_check_node_type(), map({{"data", Value(ValueMap{})}, {"regulations", strings({"gdpr", "GDPR"})}}))),
              "invalid input 'regulations': expected gdpr, pci_dss, hipaa, or sox, got GDPR");
    EXPECT_EQ(error_of(run(compliance_check_node_type(),
                           map({{"data", Value(ValueMap{})}, {"regulations", Value(ValueArray{Value(std::int64_t{1})})}}))),
              "invalid input 'regulations': expected gdpr, pci_dss, hipaa, or sox, got ");
    EXPECT_EQ(error_of(run(compliance_check_node_type(), map({{"data", Value("x")}}))), "missing required input: data");
}

TEST(ThreatDetectionNode, ChecksScoresAndLevels) {
    struct Case {
        ValueMap request;
        std::optional<Value> checks;
        double score;
        std::string level, action;
    };
    const std::vector<Case> cases = {
        {map({{"ip", Value("8.8.8.8")}}), strings({}), 0.0, "none", "allow"},
        {map({}), strings({"ip_reputation", "attack_patterns", "geo_anomaly"}), 0.2, "low", "monitor"},
        {map({{"path", Value("/q?id=1' OR '1'='1")}}), strings({"ip_reputation", "attack_patterns"}), 0.5, "high", "block"},
        {map({{"body", Value("UNION SELECT <script>alert(1)</script>")}}), strings({"ip_reputation", "attack_patterns"}), 0.8,
         "critical", "ban"},
        {map({{"ip", Value("203.0.113.9")}}), strings({"ip_reputation", "geo_anomaly"}), 0.35, "medium", "challenge"},
        {map({{"ip", Value("198.51.100.1")}}), strings({"geo_anomaly", "geo_anomaly"}), 0.3, "medium", "challenge"},
        {map({{"ip", Value("1.2.3.4")}, {"body", Value("../etc/passwd; ls $( ' or 1=1 <script>")}}), strings({"attack_patterns"}),
         1.0, "critical", "ban"},
        {map({{"ip", Value("8.8.8.8")}}), strings({"IP_REPUTATION", "geo-anomaly"}), 0.0, "none", "allow"},
    };
    for (const Case& c : cases) {
        ValueMap in = map({{"request_data", Value(c.request)}});
        if (c.checks) in.insert_or_assign(std::string_view("check_types"), *c.checks);
        const auto r = run(threat_detection_node_type(), std::move(in));
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_NEAR(r->find("score")->as_float(), c.score, 1e-12) << json_of(Value(c.request));
        EXPECT_EQ(r->find("threat_level")->as_string(), c.level);
        EXPECT_EQ(r->find("recommended_action")->as_string(), c.action);
    }
    const auto named = run(threat_detection_node_type(), map({{"request_data", Value(map({{"path", Value("/q?id=1' OR '1'='1")}}))},
                                                              {"check_types", strings({"attack_patterns"})}}));
    EXPECT_EQ(json_of(*named->find("indicators")),
              R"([{"category":"sql_injection","description":"SQL injection pattern detected: 1' or '1'='1","severity":0.3}])");
    EXPECT_EQ(error_of(run(threat_detection_node_type(), map({{"request_data", Value("x")}}))),
              "missing required input: request_data");
}

TEST(ThreatDetectionNode, RateIsCountedPerAddressAcrossNodes) {
    const auto once = [](std::string ip, ValueMap config) {
        const auto r = run(threat_detection_node_type(),
                           map({{"request_data", Value(map({{"ip", Value(ip)}}))}, {"check_types", strings({"rate_analysis"})}}),
                           std::move(config));
        return r->find("indicators")->as_array().size();
    };
    const ValueMap three = map({{"rate_threshold", Value(std::int64_t{3})}});
    std::vector<std::size_t> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(once("10.9.9.1", three));
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 0, 1}));
    EXPECT_EQ(once("10.9.9.2", map({{"rate_threshold", Value(std::int64_t{0})}})), 1u);
    EXPECT_EQ(once("10.9.9.1", map({{"rate_threshold", Value(std::int64_t{-1})}})), 0u);
    // Many addresses stay bounded: the table keeps working past its cap.
    const auto factory = make_security_factory(threat_detection_node_type());
    const core::NodePtr node = testing::make_node(*factory, three);
    for (int i = 0; i < 70000; ++i) {
        const std::string ip = "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        (void)testing::run_node(*node, map({{"request_data", Value(map({{"ip", Value(ip)}}))},
                                            {"check_types", strings({"rate_analysis"})}}));
    }
    EXPECT_EQ(once("10.9.9.3", three), 0u);
}

TEST(BehaviorAnalysisNode, RulesAndThreshold) {
    const auto actions = [](int n, std::string_view name) {
        ValueArray a;
        for (int i = 0; i < n; ++i) a.emplace_back(Value(name));
        return Value(std::move(a));
    };
    struct Case {
        ValueMap session;
        std::optional<ValueMap> baseline;
        double score;
        std::vector<std::string> anomalies;
    };
    const std::vector<Case> cases = {
        {map({}), std::nullopt, 0.0, {}},
        {map({{"actions", actions(41, "view")}}), std::nullopt, 0.2, {"High action frequency: 41 actions (baseline avg: 20)"}},
        {map({{"actions", actions(40, "view")}}), std::nullopt, 0.0, {}},
        {map({{"actions", actions(21, "view")}}), map({{"avg_actions", Value(10.0)}}), 0.2,
         {"High action frequency: 21 actions (baseline avg: 10)"}},
        {map({{"actions", actions(21, "view")}}), map({{"avg_actions", Value(std::int64_t{10})}}), 0.0, {}},
        {map({{"user_id", Value("u")}, {"ip_addresses", strings({"a", "a", "b"})}}), std::nullopt, 0.25,
         {"Multiple IPs in session: 2 unique IPs detected for user u"}},
        {map({{"timestamps", Value(ValueArray{Value("x"), Value(std::int64_t{1700000000})})}}), map({}), 0.15,
         {"Activity outside normal hours (hour 22, normal: 8-20)"}},
        {map({{"timestamps", Value(ValueArray{Value(std::int64_t{1700000000})})}}), std::nullopt, 0.0, {}},
        {map({{"actions", strings({"drop_table"})}, {"role", Value("Admin")}}), std::nullopt, 0.3,
         {"Non-admin user (Admin) performed 1 admin action(s)"}},
        {map({{"actions", strings({"drop_table"})}, {"role", Value("superadmin")}}), std::nullopt, 0.0, {}},
        {map({{"actions", strings({"export_data", "x_download", "bulk_read_all"})}}), std::nullopt, 0.3,
         {"Non-admin user (user) performed 1 admin action(s)"}},
    };
    for (const Case& c : cases) {
        ValueMap in = map({{"session_data", Value(c.session)}});
        if (c.baseline) in.insert_or_assign(std::string_view("baseline"), Value(*c.baseline));
        const auto r = run(behavior_analysis_node_type(), std::move(in));
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_NEAR(r->find("risk_score")->as_float(), c.score, 1e-12) << json_of(Value(c.session));
        std::vector<std::string> got;
        for (const Value& a : r->find("anomalies")->as_array()) got.emplace_back(a.as_string());
        EXPECT_EQ(got, c.anomalies);
    }
    const ValueMap rule4 = map({{"session_data", Value(map({{"actions", strings({"drop_table"})}}))}});
    EXPECT_FALSE(run(behavior_analysis_node_type(), rule4, map({{"anomaly_threshold", Value(0.3)}}))->find("is_anomalous")->as_bool());
    EXPECT_TRUE(run(behavior_analysis_node_type(), rule4, map({{"anomaly_threshold", Value(0.25)}}))->find("is_anomalous")->as_bool());
    const auto profile = run(behavior_analysis_node_type(), map({{"session_data", Value(ValueMap{})}}));
    EXPECT_EQ(json_of(*profile->find("behavior_profile")),
              R"({"admin_actions":0,"anomaly_count":0,"data_access_actions":0,"total_actions":0,"unique_ips":0,"user_id":"unknown"})");
}

TEST(InputSanitizationNode, Modes) {
    struct Case {
        std::string mode, input;
        std::optional<Value> allow;
        std::string sanitized;
        std::vector<std::string> removed;
    };
    const std::vector<Case> cases = {
        {"html", "", std::nullopt, "", {}},
        {"html", "plain text", std::nullopt, "plain text", {}},
        {"html", "a & b", std::nullopt, "a &amp; b", {"HTML tags stripped or modified"}},
        {"html", "<SCRIPT>alert(1)</SCRIPT>hello", std::nullopt, "hello", {"removed dangerous pattern: <script"}},
        {"html", "<img src=\"a.png\" onerror=\"x()\">", std::nullopt, "<img src=\"a.png\">",
         {"removed dangerous pattern: onerror="}},
        {"html", "<a href=\"javascript:x()\">l</a>", std::nullopt, "<a rel=\"noopener noreferrer\">l</a>",
         {"removed dangerous pattern: javascript:"}},
        {"html", "<a href=\"https://e.x/\">l</a><!-- c -->", std::nullopt,
         "<a href=\"https://e.x/\" rel=\"noopener noreferrer\">l</a>", {"HTML tags stripped or modified"}},
        {"html", "<b>x</b><i>y</i>", strings({"b"}), "<b>x</b>y", {"HTML tags stripped or modified"}},
        {"html", "<b>x</b><i>y</i>", Value(ValueArray{Value(std::int64_t{1})}), "<b>x</b><i>y</i>", {}},
        {"html", "<script>x</script><b>y</b>", strings({"script", "b"}), "<b>y</b>", {"removed dangerous pattern: <script"}},
        {"sql_safe", "it's; DROP TABLE x", std::nullopt, "it''s DROP TABLE x",
         {"single quote escaped", "semicolons removed", "SQL injection pattern detected: drop table"}},
        {"sql_safe", "50%_a%", std::nullopt, "50\\%\\_a\\%", {"'%' escaped", "'_' escaped"}},
        {"sql_safe", "--a", std::nullopt, "--a", {}},
        {"sql_safe", "-- a", std::nullopt, "-- a", {"SQL injection pattern detected: -- "}},
        {"filename", "../../etc/passwd", std::nullopt, "etcpasswd",
         {"path traversal sequences removed", "path separators removed"}},
        {"filename", " .name. ", std::nullopt, "name", {}},
        {"filename", "a...", std::nullopt, "a", {"path traversal sequences removed"}},
        {"filename", "a<b>|c", std::nullopt, "abc", {"illegal filename characters removed"}},
        {"url", "abc123", std::nullopt, "abc123", {}},
        {"url", "a b/c", std::nullopt, "a%20b%2Fc", {"unsafe URL characters encoded"}},
        {"url", "JAVASCRIPT:alert(1)", std::nullopt, "", {"dangerous URL scheme blocked: JAVASCRIPT"}},
        {"url", " javascript:x", std::nullopt, "%20javascript%3Ax", {"unsafe URL characters encoded"}},
    };
    for (const Case& c : cases) {
        ValueMap in = map({{"input", Value(c.input)}, {"sanitization_type", Value(c.mode)}});
        if (c.allow) in.insert_or_assign(std::string_view("allow_tags"), *c.allow);
        const auto r = run(input_sanitization_node_type(), std::move(in));
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->find("sanitized")->as_string(), c.sanitized) << c.mode << " " << c.input;
        EXPECT_EQ(r->find("changes_made")->as_bool(), c.sanitized != c.input) << c.input;
        std::vector<std::string> got;
        for (const Value& a : r->find("removed_elements")->as_array()) got.emplace_back(a.as_string());
        EXPECT_EQ(got, c.removed) << c.mode << " " << c.input;
    }
    EXPECT_EQ(error_of(run(input_sanitization_node_type(), map({{"input", Value("x")}, {"sanitization_type", Value("HTML")}}))),
              "invalid input 'sanitization_type': expected html, sql_safe, filename, or url, got HTML");
    EXPECT_EQ(error_of(run(input_sanitization_node_type(), map({}))), "missing required input: input");
}

// A self-signed EC certificate with chosen times, serial and names.
std::string make_certificate(long not_before_offset, long not_after_offset, std::vector<std::uint8_t> serial,
                             bool with_san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), not_before_offset);
    X509_gmtime_adj(X509_getm_notAfter(cert), not_after_offset);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("NL"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Acme"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ops"), -1, -1, -1);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tëst"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (with_san) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "DNS:a.example, IP:127.0.0.1, email:x@y.z, URI:https://u.example/");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

TEST(CertificateNode, ReadsNamesTimesAndSerial) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string pem = make_certificate(-3600, 86400, {0x80, 0x01}, true);
    std::string first_of_two = "leading text\n" + pem + make_certificate(0, 10, {0x02}, false);
    ValueMap parsed;
    for (const char* op : {"parse", "validate", "check_expiry"}) {
        const auto r = run(certificate_node_type(), map({{"operation", Value(op)}, {"certificate", Value(first_of_two)}}));
        ASSERT_TRUE(r) << error_of(r);
        if (parsed.empty()) parsed = *r;
        EXPECT_EQ(json_of(Value(*r)), json_of(Value(parsed)));
    }
    EXPECT_EQ(parsed.find("subject")->as_string(), "C=NL, OU=Ops + O=Acme, CN=tëst");
    EXPECT_EQ(parsed.find("issuer")->as_string(), parsed.find("subject")->as_string());
    EXPECT_EQ(json_of(*parsed.find("san_entries")),
              R"X(["DNSName(a.example)","IPAddress(7f:00:00:01)","RFC822Name(x@y.z)","URI(https://u.example/)"])X");
    EXPECT_EQ(parsed.find("serial")->as_string(), "8001");
    EXPECT_NEAR(static_cast<double>(parsed.find("valid_until")->as_int()), static_cast<double>(now + 86400), 5);
    EXPECT_FALSE(parsed.find("is_expired")->as_bool());
    EXPECT_EQ(parsed.find("fingerprint")->as_string().size(), 64u);

    const auto expired = run(certificate_node_type(),
                             map({{"operation", Value("parse")}, {"certificate", Value(make_certificate(-7200, -3600, {0}, false))}}));
    EXPECT_TRUE(expired->find("is_expired")->as_bool());
    EXPECT_EQ(expired->find("serial")->as_string(), "00");
    EXPECT_EQ(json_of(*expired->find("san_entries")), "[]");
    // Before 1970: a negative Unix time.
    const auto old = run(certificate_node_type(), map({{"operation", Value("parse")},
                                                       {"certificate", Value(make_certificate(-(now + 86400), 10, {1}, false))}}));
    EXPECT_LT(old->find("valid_from")->as_int(), 0);

    EXPECT_EQ(error_of(run(certificate_node_type(), map({{"operation", Value("Parse")}, {"certificate", Value(pem)}}))),
              "invalid input 'operation': expected parse, validate, or check_expiry, got Parse");
    EXPECT_TRUE(error_of(run(certificate_node_type(), map({{"operation", Value("parse")}, {"certificate", Value("no pem")}})))
                    .starts_with("node execution failed: failed to parse PEM data: "));
    const std::string key_pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    EXPECT_TRUE(error_of(run(certificate_node_type(), map({{"operation", Value("parse")}, {"certificate", Value(key_pem)}})))
                    .starts_with("node execution failed: failed to parse X.509 DER data: "));
}

}  // namespace
}  // namespace vantiro::nodes::security
