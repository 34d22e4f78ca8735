// The enterprise helpers and nodes: exact refusals, the audit signing
// input and what changes a signature, lineage walks, retention, GDPR and
// tenant assignments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "core/value_json.hpp"
#include "nodes/common/item_tasks.hpp"
#include "nodes/enterprise/audit_entry.hpp"
#include "nodes/enterprise/enterprise_helpers.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::enterprise {
namespace {

using core::Value;
using core::ValueMap;
using vantiro::testing::inputs_of;

// Runs the enterprise helpers directly and the nodes through a factory, a node and a run whose
// inputs are parsed from JSON text, then compares results or error texts as strings. The lineage,
// tenant, consent and service tests are sequences: what one run records, later runs in the same
// test read, so their statements can't be reordered. Those tests build ids from a fresh random
// UUID, which keeps a record left by another test from changing a list or a count. Retention gets
// its records with each call and depends on the clock instead. The function here turns a value
// into JSON text, so nested results compare in one assertion.
std::string json(const Value& v) {
    std::string out;
    core::write_value_json(out, v);
    return out;
}

// Covers three helpers without a node: the retention lookup with its exemption check, the
// conversion of batch items into plain JSON values, and the length-prefixed framing that the audit
// signing input also uses.
TEST(EnterpriseHelpers, RetentionLookupsAndNetstrings) {
    const ValueMap pii = inputs_of(R"({"category": "pii", "id": "r2"})");
    // The record's category is looked up first, so 30 wins over the general 90. Without a matching
    // category the policy's retention_days applies, and an empty policy falls back to 365 days.
    EXPECT_EQ(retention_days_for(pii, inputs_of(R"({"categories": {"pii": 30}, "retention_days": 90})")), 30);
    EXPECT_EQ(retention_days_for(pii, inputs_of(R"({"retention_days": 90})")), 90);
    EXPECT_EQ(retention_days_for(pii, {}), 365);
    // A category limit has to be an integer: 30.0 is a floating-point value, so it is passed over
    // and the general limit of 7 is used.
    EXPECT_EQ(retention_days_for(pii, inputs_of(R"({"categories": {"pii": 30.0}, "retention_days": 7})")), 7);
    EXPECT_EQ(retention_days_for(inputs_of("{}"), inputs_of(R"({"retention_days": 7})")), 7);
    const ValueMap policy = inputs_of(R"({"exemptions": ["r1", "r2"]})");
    EXPECT_TRUE(is_exempt(pii, policy));
    // The record's id is the number 2, which matches neither of the listed strings.
    EXPECT_FALSE(is_exempt(inputs_of(R"({"id": 2})"), policy));

    EXPECT_EQ(json(*process_batch_item(Value(std::int64_t{5}))), R"({"item":5,"status":"processed"})");
    const std::uint8_t raw[] = {'a', 'b', 'c'};
    // JSON has no byte type, so raw bytes become base64 text: the three bytes of abc give YWJj.
    EXPECT_EQ(json(*process_batch_item(Value::from_bytes(raw))), R"({"item":"YWJj","status":"processed"})");
    // Infinity can't be written as a JSON number and turns into null. The item still counts as
    // processed, unlike an item that is null on input, which is refused further down.
    EXPECT_EQ(json(*process_batch_item(Value(1.0 / 0.0))), R"({"item":null,"status":"processed"})");
    EXPECT_EQ(json(*process_batch_item(Value(inputs_of(R"({"a": [1, 2.5, "x"]})")))),
              R"({"item":{"a":[1,2.5,"x"]},"status":"processed"})");
    ValueMap nested;
    // Puts bytes and a NaN inside an array inside an object, to show that the conversion goes down
    // through both kinds of container.
    nested.insert_or_assign("b", Value(core::ValueArray{Value::from_bytes(raw), Value(0.0 / 0.0)}));
    EXPECT_EQ(json(*process_batch_item(Value(nested))), R"({"item":{"b":["YWJj",null]},"status":"processed"})");
    // JSON text alone doesn't tell whether the bytes were converted in the value or only while
    // being written. Looking at the stored element shows that the returned value itself already
    // holds a string.
    EXPECT_TRUE(process_batch_item(Value(nested))->as_object().find("item")->as_object().find("b")->as_array()[0]
                    .is_string());
    EXPECT_EQ(process_batch_item(Value()).error(), "cannot process null item");

    std::string buf;
    append_netstring(buf, "abc");
    append_netstring(buf, "");
    // Each piece is its length, a colon, the bytes and a comma, added to what the buffer already
    // holds. An empty string still leaves a visible 0:, so it can't be mistaken for an absent
    // piece.
    EXPECT_EQ(buf, "3:abc,0:,");
}

// Builds a new factory and node for each call, so audit tests share no node. The key goes into the
// node's config rather than its inputs, because it is needed when the node is created.
core::NodeResult log(std::string_view inputs, std::string_view key = "k3y") {
    ValueMap config;
    config.insert_or_assign("signing_key", Value(key));
    const auto factory = make_audit_logger_factory();
    const auto node = vantiro::testing::make_node(*factory, std::move(config));
    return vantiro::testing::run_node(*node, inputs_of(inputs));
}

// The key is demanded at creation, before there are any inputs: a missing key, a blank one and a
// number are each refused with the same two pieces of text.
TEST(AuditLogger, WithoutASigningKeyTheNodeIsNotCreated) {
    const auto factory = make_audit_logger_factory();
    for (std::string_view config : {R"({})", R"({"signing_key": "  "})", R"({"signing_key": 5})"}) {
        auto created = factory->create(inputs_of(config));
        // Must be an ASSERT, since the next lines read the error, which exists only if creation
        // failed.
        ASSERT_FALSE(created) << config;
        EXPECT_NE(created.error().to_string().find("invalid input 'signing_key'"), std::string::npos);
        EXPECT_NE(created.error().to_string().find("there is deliberately no default"), std::string::npos);
    }
}

// Each case leaves the other required fields valid, so exactly one problem decides the text. A
// required field of the wrong type, such as event_type 5, is reported as missing. For
// regulatory_scope the text names the zero-based position of the bad element, so the blank second
// entry is element 1.
TEST(AuditLogger, RefusesBadInputsWithExactTexts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"actor_id": "u", "action": "a"})", "missing required input: event_type"},
        {R"({"event_type": 5, "actor_id": "u", "action": "a"})", "missing required input: event_type"},
        {R"({"event_type": "e", "action": "a"})", "missing required input: actor_id"},
        {R"({"event_type": "e", "actor_id": "u"})", "missing required input: action"},
        {R"({"event_type": "e", "actor_id": "u", "action": "a", "regulatory_scope": "gdpr"})",
         "invalid input 'regulatory_scope': expected an array of non-empty strings, got a string (not an array)"},
        {R"({"event_type": "e", "actor_id": "u", "action": "a", "regulatory_scope": ["gdpr", null]})",
         "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 1 is null"},
        {R"({"event_type": "e", "actor_id": "u", "action": "a", "regulatory_scope": [3]})",
         "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 0 is an integer"},
        {R"({"event_type": "e", "actor_id": "u", "action": "a", "regulatory_scope": ["a", "  "]})",
         "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 1 is blank"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(log(in).error().to_string(), expected) << in;
}

// Fixes the signed bytes by hand-filling an entry, with no node involved. Changing the order, the
// framing or the leading tag changes the signature of the same entry, so signatures made before
// such a change would no longer match.
TEST(AuditLogger, SigningInputFramesEveryField) {
    AuditEntry e;
    e.audit_id = "id";
    e.event_type = "login";
    e.actor_id = "u:1";
    e.actor_role = "";
    e.resource = Value(ValueMap{});
    e.action = "read";
    e.outcome = "unknown";
    e.tenant_id = "default";
    e.metadata = Value();
    // The spaces around gdpr are deliberate: the signing input keeps them, giving a length of 6
    // and not 4.
    e.regulatory_scope = {" gdpr ", "sox"};
    e.timestamp = "2026-01-02T03:04:05+00:00";
    // Values are framed as their JSON text, so the empty object is 2:{} and the null metadata
    // 4:null. The list is preceded by its own element count, 1:2 for two scopes, which marks where
    // the scopes stop and the timestamp starts.
    EXPECT_EQ(audit_signing_input(e), std::string("22:vantiro.audit-entry.v2,2:id,5:login,3:u:1,0:,2:{},4:read,"
                                                  "7:unknown,7:default,4:null,1:2,6: gdpr ,3:sox,"
                                                  "25:2026-01-02T03:04:05+00:00,"));
    // Whitespace around the key signs as the trimmed key; each field counts.
    const std::string base = sign_audit_entry(e, "key");
    EXPECT_EQ(base.size(), 64u);
    AuditEntry swapped = e;
    // The order of scopes is part of what is signed: the same two names the other way round give
    // 3:sox, before 6: gdpr , and thus another signature.
    std::swap(swapped.regulatory_scope[0], swapped.regulatory_scope[1]);
    EXPECT_NE(sign_audit_entry(swapped, "key"), base);
    AuditEntry moved = e;  // the same bytes split differently between fields
    // The two fields now frame as 6:login3,1:1, where the base entry has 5:login,3:u:1, so the
    // length prefixes change along with the text.
    moved.event_type = "login3";
    moved.actor_id = "1";
    EXPECT_NE(sign_audit_entry(moved, "key"), base);
}

// Two runs with identical inputs must not produce identical entries. The audit id is new each time
// and is part of the signing input, so the signatures differ even if both timestamps fall on the
// same instant.
TEST(AuditLogger, EachEntryIsFreshAndDefaultsAreRecorded) {
    // The blank outcome is accepted, in contrast to a blank regulatory_scope element, which is
    // refused.
    const std::string_view in = R"({"event_type": "e", "actor_id": "u", "action": "a", "outcome": "   "})";
    const auto first = log(in);
    const auto second = log(in);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first->find("audit_id")->as_string(), second->find("audit_id")->as_string());
    EXPECT_NE(first->find("signature")->as_string(), second->find("signature")->as_string());
    EXPECT_EQ(json(*first->find("stored")), "true");
    const std::string ts(first->find("timestamp")->as_string());
    // The offset is written as +00:00 and not as Z. The timestamp is signed as text, so the
    // spelling matters as much as the time.
    EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
}

}  // namespace
}  // namespace vantiro::nodes::enterprise

namespace vantiro::nodes::enterprise {
namespace {

// Keeps one node alive over a whole test, so that records made by earlier runs can be queried by
// later ones.
class Lineage {
public:
    core::NodeResult run(const std::string& json) { return vantiro::testing::run_node(*node_, inputs_of(json)); }
    // Returns the error text in place of the member when the run is refused, which lets one string
    // comparison serve both outcomes. On a refusal the key is never looked up, so refusal checks
    // may pass any name; on success it has to exist.
    std::string member(const std::string& json_in, std::string_view key) {
        auto r = run(json_in);
        if (!r) return r.error().to_string();
        return json(*r->find(key));
    }

private:
    // Has to stay above node_: members are initialised in declaration order, and node_ is made
    // from this factory. Destruction runs the other way, so the node goes first.
    std::unique_ptr<core::NodeFactory> factory_ = make_data_lineage_factory();
    core::NodePtr node_ = vantiro::testing::make_node(*factory_);
};

// Builds the chain A to B to C, reads it from both ends, then closes a loop between X and Y.
// Doubled braces in the format strings stand for single ones in the JSON.
TEST(DataLineage, ChainsCyclesAndRefusals) {
    Lineage l;
    const std::string p = base::Uuid::v4().to_string();  // keeps ids apart from other tests
    auto id = [&](std::string_view name) { return p + std::string(name); };
    ASSERT_TRUE(l.run(fmt::format(R"({{"operation":"record_source","data_id":"{}"}})", id("A"))));
    // Mixes in two odd sources: the number 3 is dropped, while the empty string stays in the
    // recorded source_ids, as the transform_chain check shows.
    ASSERT_TRUE(l.run(fmt::format(R"({{"operation":"record_transform","data_id":"{}","source_ids":["{}",3,""],"transform_type":"clean"}})",
                                  id("B"), id("A"))));
    ASSERT_TRUE(l.run(fmt::format(R"({{"operation":"record_transform","data_id":"{}","source_ids":["{}"]}})", id("C"),
                                  id("B"))));
    // Nearest ancestor first: B is C's direct source and A is reached through B. The empty source
    // recorded for B doesn't appear in the ancestry.
    EXPECT_EQ(l.member(fmt::format(R"({{"operation":"get_lineage","data_id":"{}"}})", id("C")), "ancestry"),
              fmt::format(R"(["{}","{}"])", id("B"), id("A")));
    // Unlike the ancestry, the chain begins with the queried id itself. C was recorded without a
    // transform_type and shows unknown, and a record_source entry appears as type source with no
    // sources.
    EXPECT_EQ(l.member(fmt::format(R"({{"operation":"get_lineage","data_id":"{}"}})", id("C")), "transform_chain"),
              fmt::format(R"([{{"data_id":"{0}C","source_ids":["{0}B"],"transform_type":"unknown"}},)"
                          R"({{"data_id":"{0}B","source_ids":["{0}A",""],"transform_type":"clean"}},)"
                          R"({{"data_id":"{0}A","source_ids":[],"transform_type":"source"}}])",
                          p));
    // The same links walked forwards: B uses A directly and C uses B, so B is listed before C.
    EXPECT_EQ(l.member(fmt::format(R"({{"operation":"get_impact","data_id":"{}"}})", id("A")), "descendants"),
              fmt::format(R"(["{}","{}"])", id("B"), id("C")));

    // A cycle ends; the start is never its own ancestor.
    ASSERT_TRUE(l.run(fmt::format(R"({{"operation":"record_transform","data_id":"{}","source_ids":["{}"]}})", id("X"),
                                  id("Y"))));
    // When X was recorded, its source Y did not exist yet, which is accepted. This record closes
    // the loop, so a walk that didn't remember visited ids would go from X to Y and back without
    // end.
    ASSERT_TRUE(l.run(fmt::format(R"({{"operation":"record_transform","data_id":"{}","source_ids":["{}"]}})", id("Y"),
                                  id("X"))));
    EXPECT_EQ(l.member(fmt::format(R"({{"operation":"get_lineage","data_id":"{}"}})", id("X")), "ancestry"),
              fmt::format(R"(["{}"])", id("Y")));
    EXPECT_EQ(l.member(fmt::format(R"({{"operation":"get_impact","data_id":"{}"}})", id("X")), "descendants"),
              fmt::format(R"(["{}"])", id("Y")));

    // The array is not empty as sent, but its only element is no string. The emptiness check comes
    // after such elements are dropped, hence the text about an empty array.
    EXPECT_EQ(l.member(R"({"operation":"record_transform","data_id":"q","source_ids":[3]})", "x"),
              "invalid input 'source_ids': expected non-empty array of source IDs, got empty array");
    // Operation names are matched with exact case, and the refusal repeats the name as it was
    // given.
    EXPECT_EQ(l.member(R"({"operation":"Get_lineage"})", "x"),
              "invalid input 'operation': expected record_transform, record_source, get_lineage, or get_impact, got "
              "Get_lineage");
    EXPECT_EQ(l.member(R"({})", "x"), "missing required input: operation");
    // A query without a data_id is no error: it gives an empty ancestry.
    EXPECT_EQ(l.member(R"({"operation":"get_lineage"})", "ancestry"), "[]");
}

}  // namespace
}  // namespace vantiro::nodes::enterprise

namespace vantiro::nodes::enterprise {
namespace {

// Follows assignments through assign, lookup, replacement and revocation on one node, then checks
// the refusals.
TEST(TenantAssignment, PairsNeverCollideAndRevokeReports) {
    const auto factory = make_tenant_assignment_factory();
    const auto node = vantiro::testing::make_node(*factory);
    auto run = [&](const std::string& in) { return vantiro::testing::run_node(*node, inputs_of(in)); };
    // Gives the whole outcome as JSON, or the error text, so a comparison also notices a member
    // that was added or lost.
    auto shown = [&](const std::string& in) {
        auto r = run(in);
        return r ? vantiro::testing::outcome_json(r) : r.error().to_string();
    };
    const std::string u = base::Uuid::v4().to_string();
    // ("u:a", "b") and ("u", "a:b") are two assignments.
    ASSERT_TRUE(run(fmt::format(R"({{"operation":"assign","user_id":"{}:a","tenant_id":"b","role_in_tenant":""}})", u)));
    // Joined with a colon, both pairs would read u:a:b. Asking for the second while only the first
    // is assigned must find nothing, which fails if the store joins the two parts that way.
    EXPECT_EQ(shown(fmt::format(R"({{"operation":"get_tenant","user_id":"{}","tenant_id":"a:b"}})", u)),
              R"({"assigned":false,"isolation_valid":false,"tenant":null,"user_tenants":[]})");
    ASSERT_TRUE(run(fmt::format(R"({{"operation":"assign","user_id":"{}","tenant_id":"a:b"}})", u)));
    // Assigning the same pair again replaces the entry. The list below therefore has one element,
    // with the later role admin, and not two.
    ASSERT_TRUE(run(fmt::format(R"({{"operation":"assign","user_id":"{}","tenant_id":"a:b","role_in_tenant":"admin"}})", u)));
    auto listed = run(fmt::format(R"({{"operation":"list_tenants","user_id":"{}"}})", u));
    ASSERT_TRUE(listed);
    // Stops the test on a wrong size, because the next line indexes the first element.
    ASSERT_EQ(listed->find("user_tenants")->as_array().size(), 1u);
    EXPECT_EQ(json(*listed->find("user_tenants")->as_array()[0].as_object().find("role")), R"("admin")");
    auto other = run(fmt::format(R"({{"operation":"get_tenant","user_id":"{}:a","tenant_id":"b"}})", u));
    // The explicitly empty role is kept as an empty string. It also shows that the assignments
    // made for the other user left this one alone.
    EXPECT_EQ(json(*other->find("tenant")->as_object().find("role")), R"("")");

    EXPECT_EQ(shown(fmt::format(R"({{"operation":"revoke","user_id":"{}","tenant_id":"a:b"}})", u)),
              fmt::format(R"({{"assigned":false,"isolation_valid":false,"tenant":{{"revoked":true,"tenant_id":"a:b","user_id":"{}"}},"user_tenants":[]}})", u));
    // Revoking a pair that is already gone succeeds. In the two revoke answers assigned is the
    // opposite of revoked: false with true the first time, true with false now. Don't read it
    // there as a sign that an assignment exists.
    EXPECT_EQ(shown(fmt::format(R"({{"operation":"revoke","user_id":"{}","tenant_id":"a:b"}})", u)),
              fmt::format(R"({{"assigned":true,"isolation_valid":false,"tenant":{{"revoked":false,"tenant_id":"a:b","user_id":"{}"}},"user_tenants":[]}})", u));
    // Needs a resource and a tenant but no user. For a resource that was never assigned, the
    // answer repeats both ids and reports the isolation as not valid.
    EXPECT_EQ(shown(R"({"operation":"check_isolation","resource_id":"r","tenant_id":"t"})"),
              R"({"assigned":false,"isolation_valid":false,"tenant":{"resource_id":"r","tenant_id":"t"},"user_tenants":[]})");

    const std::pair<std::string, std::string> refusals[] = {
        {R"({"operation":"Assign","user_id":"u","tenant_id":"t"})",
         "invalid input 'operation': expected assign, revoke, get_tenant, list_tenants, or check_isolation, got Assign"},
        {R"({"operation":"assign","user_id":"","tenant_id":"t"})", "missing required input: user_id"},
        {R"({"operation":"assign","user_id":"u"})", "missing required input: tenant_id"},
        {R"({"operation":"check_isolation","tenant_id":"t"})", "missing required input: resource_id"},
        {R"({})", "missing required input: operation"},
    };
    for (const auto& [in, expected] : refusals) EXPECT_EQ(shown(in), expected) << in;
}

}  // namespace
}  // namespace vantiro::nodes::enterprise

namespace vantiro::nodes::enterprise {
namespace {

// Passes the same records and policy to all three operations, so their counts can be compared with
// each other.
TEST(DataRetention, EvaluateEnforceAndReport) {
    const auto factory = make_data_retention_factory();
    const auto node = vantiro::testing::make_node(*factory);
    auto shown = [&](const std::string& in) {
        auto r = vantiro::testing::run_node(*node, inputs_of(in));
        return r ? vantiro::testing::outcome_json(r) : r.error().to_string();
    };
    // Creation times are computed back from the current time in whole seconds, so the ages hold
    // whenever the test runs.
    const std::int64_t now = static_cast<std::int64_t>(unix_now_secs());
    // Ages: a 40 days (pii: 30 days), b 10 days, c never dated, d exempt,
    // e just under a day under a 1-day policy is kept, 7 is no record.
    const std::string records = fmt::format(
        R"([{{"id":"a","created_at":{},"category":"pii"}},{{"id":"b","created_at":{}.9}},{{"created_at":"2020"}},)"
        R"({{"id":"d","created_at":0}},{{"id":"e","created_at":{},"category":"day"}},7,{{"id":42,"created_at":0}}])",
        now - 40 * 86400, now - 10 * 86400, now - 86400 + 60);
    // The exemption "42" is a string while the record's id is the number 42, so that record is not
    // exempt. No record belongs to the category other, and it is absent from the report below.
    const std::string policy =
        R"({"retention_days":20,"categories":{"pii":30,"day":1,"other":2.0},"exemptions":["d","42"]})";
    // Six records are counted, as the bare 7 is skipped. Expired are a, the undated one and the
    // one with the numeric id; the last two are listed as unknown because neither has a string id.
    // Retained are b, under the general 20 days, d by exemption, and e.
    EXPECT_EQ(shown(fmt::format(R"({{"operation":"evaluate","records":{},"policy":{}}})", records, policy)),
              R"({"expired_count":3,"report":{},"result":{"expired_ids":["a","unknown","unknown"],)"
              R"("retained_ids":["b","d","e"]},"retained_count":3})");
    const std::string enforced =
        shown(fmt::format(R"({{"operation":"enforce","records":{},"policy":{}}})", records, policy));
    // Enforcing counts 1 where evaluating counted 3: the two expired records without a usable id
    // are not put up for deletion. The retained count stays 3, so here the two counts don't add up
    // to the six records.
    EXPECT_NE(enforced.find(R"("expired_count":1)"), std::string::npos) << enforced;
    EXPECT_NE(enforced.find(R"("ids_to_delete":["a"])"), std::string::npos) << enforced;
    EXPECT_NE(enforced.find(R"("retained_count":3)"), std::string::npos) << enforced;
    // Uncategorized holds the undated and the numeric-id record as expired, and b and d as
    // retained. The rate is retained over total, 3 / 6 = 0.5.
    EXPECT_EQ(shown(fmt::format(R"({{"operation":"report","records":{},"policy":{}}})", records, policy)),
              R"({"expired_count":3,"report":{"categories":{"day":{"expired":0,"retained":1},)"
              R"("pii":{"expired":1,"retained":0},"uncategorized":{"expired":2,"retained":2}},)"
              R"("compliance_rate":0.5,"total_expired":3,"total_records":6,"total_retained":3},)"
              R"("result":{"action":"report"},"retained_count":3})");
    // With no records the rate is defined as 1.0, where the plain division would be 0 / 0. The
    // policy may be left out as well.
    EXPECT_EQ(shown(R"({"operation":"report","records":[]})"),
              R"({"expired_count":0,"report":{"categories":{},"compliance_rate":1.0,"total_expired":0,)"
              R"("total_records":0,"total_retained":0},"result":{"action":"report"},"retained_count":0})");
    // Both inputs are wrong here, and the missing records are reported first. The unknown
    // operation is named only once records are present.
    EXPECT_EQ(shown(R"({"operation":"purge"})"), "missing required input: records");
    EXPECT_EQ(shown(R"({"operation":"purge","records":[]})"),
              "invalid input 'operation': expected evaluate, enforce, or report, got purge");
}

}  // namespace
}  // namespace vantiro::nodes::enterprise

namespace vantiro::nodes::enterprise {
namespace {

// One user's history, told in order: the counts at the end depend on every earlier call for that
// user, so adding or removing a call changes them.
TEST(GdprCompliance, ConsentRequestsErasureAndTrail) {
    const auto factory = make_gdpr_compliance_factory();
    const auto node = vantiro::testing::make_node(*factory);
    auto run = [&](const std::string& in) { return vantiro::testing::run_node(*node, inputs_of(in)); };
    auto member = [&](const std::string& in, std::string_view key) {
        auto r = run(in);
        return r ? json(*r->find(key)) : r.error().to_string();
    };
    const std::string u = base::Uuid::v4().to_string();
    const std::string check = fmt::format(R"({{"operation":"consent_check","user_id":"{}"}})", u);
    // Without a recorded consent the answer is not compliant, and asking does not create one. This
    // check also counts in the audit trail.
    EXPECT_EQ(member(check, "compliant"), "false");
    ASSERT_TRUE(run(fmt::format(R"({{"operation":"grant_consent","user_id":"{}"}})", u)));
    // Neither the grant nor the check names a consent type, and they still meet, so both fall back
    // to the same one.
    EXPECT_EQ(member(check, "compliant"), "true");
    // ("u:a", "b") is another pair than ("u", "a:b").
    ASSERT_TRUE(run(fmt::format(R"({{"operation":"grant_consent","user_id":"{}:a","consent_type":"b"}})", u)));
    EXPECT_EQ(member(fmt::format(R"({{"operation":"consent_check","user_id":"{}","consent_type":"a:b"}})", u),
                     "compliant"),
              "false");
    auto first = run(fmt::format(R"({{"operation":"data_subject_request","user_id":"{}"}})", u));
    auto second = run(fmt::format(R"({{"operation":"data_subject_request","user_id":"{}"}})", u));
    ASSERT_TRUE(first && second);
    EXPECT_NE(json(*first->find("result")->as_object().find("request_id")),
              json(*second->find("result")->as_object().find("request_id")));
    // This is the third request for the user, which the export below counts.
    EXPECT_EQ(member(fmt::format(R"({{"operation":"data_subject_request","user_id":"{}"}})", u), "actions_taken"),
              R"(["dsar_created","audit_logged"])");

    auto erased = run(fmt::format(R"({{"operation":"right_to_erasure","user_id":"{}"}})", u));
    ASSERT_TRUE(erased);
    // Only the consent granted to this user is removed. The one for the id ending in :a belongs to
    // a different user, although its id starts with the same text.
    EXPECT_EQ(json(*erased->find("result")->as_object().find("records_removed")), "1");
    EXPECT_EQ(member(check, "compliant"), "false");
    auto exported = run(fmt::format(R"({{"operation":"data_portability","user_id":"{}"}})", u));
    ASSERT_TRUE(exported);
    // A reference into the exported result, valid only while that result is alive.
    const ValueMap& data = exported->find("result")->as_object().find("data")->as_object();
    // After the erasure the consents are gone, but all three requests are still in the export.
    EXPECT_EQ(json(*data.find("consents")), "[]");
    EXPECT_EQ(data.find("data_subject_requests")->as_array().size(), 3u);

    const std::string trail = fmt::format(R"({{"operation":"audit_trail","user_id":"{}"}})", u);
    auto t1 = run(trail);
    auto t2 = run(trail);
    ASSERT_TRUE(t1 && t2);
    // check, grant, check, check of "a:b", 3 requests, erasure, check, export.
    EXPECT_EQ(json(*t1->find("result")->as_object().find("entry_count")), "10");
    // Reading the trail adds no entry to it, so the second reading gives 10 again. The grant for
    // the other user is not among them, and entries written before the erasure survive it.
    EXPECT_EQ(json(*t2->find("result")->as_object().find("entry_count")), "10");

    EXPECT_EQ(member(R"({"user_id":"x"})", "result"), "missing required input: operation");
    // The user id is checked before the operation name, so the wrongly cased operation is only
    // reported in the next case, where a user is given.
    EXPECT_EQ(member(R"({"operation":"Audit_trail"})", "result"), "missing required input: user_id");
    EXPECT_EQ(member(R"({"operation":"Audit_trail","user_id":"x"})", "result"),
              "invalid input 'operation': expected consent_check, grant_consent, data_subject_request, "
              "right_to_erasure, data_portability, or audit_trail, got Audit_trail");
}

}  // namespace
}  // namespace vantiro::nodes::enterprise

namespace vantiro::nodes::enterprise {
namespace {

// Takes two services through registration, health changes and removal. Both share a random
// capability, and discovery filters on it, so services registered elsewhere don't disturb the
// counts.
TEST(McpServiceDiscovery, RegisterDiscoverHealthAndRemove) {
    const auto factory = make_mcp_service_discovery_factory();
    const auto node = vantiro::testing::make_node(*factory);
    auto run = [&](const std::string& in) { return vantiro::testing::run_node(*node, inputs_of(in)); };
    const std::string cap = base::Uuid::v4().to_string();  // a capability no other test registers
    // Registers a service and returns its id. An ASSERT can't be used in a lambda that returns a
    // value, so a failure is recorded with EXPECT and an empty id is returned. The number among
    // the capabilities is dropped, as the best match below shows.
    auto reg = [&](std::string_view name) {
        auto r = run(fmt::format(R"({{"operation":"register","service_name":"{}","service_endpoint":"http://127.0.0.1:1/mcp",)"
                                 R"("capabilities":["{}",3,"other"]}})",
                                 name, cap));
        EXPECT_TRUE(r);
        return r ? std::string(r->find("service_id")->as_string()) : std::string();
    };
    const std::string a = reg("a");
    const std::string b = reg("b");
    const std::string discover = fmt::format(R"({{"operation":"discover","filter":{{"capability":"{}"}}}})", cap);
    EXPECT_EQ(run(discover)->find("services")->as_array().size(), 2u);
    // The health state is taken from the filter input. Setting healthy to false there marks
    // service a as unhealthy.
    auto unhealthy = run(fmt::format(R"({{"operation":"health_check","service_id":"{}","filter":{{"healthy":false}}}})", a));
    ASSERT_TRUE(unhealthy);
    auto found = run(discover);
    // Discovery leaves out unhealthy services by default, so only b remains and becomes the best
    // match. With healthy_only set to false, both are listed again.
    ASSERT_EQ(found->find("services")->as_array().size(), 1u);
    EXPECT_EQ(json(*found->find("best_match")),
              fmt::format(R"({{"capabilities":["{}","other"],"healthy":true,"service_endpoint":"http://127.0.0.1:1/mcp",)"
                          R"("service_id":"{}","service_name":"b"}})",
                          cap, b));
    EXPECT_EQ(run(fmt::format(R"({{"operation":"discover","filter":{{"capability":"{}","healthy_only":false}}}})", cap))
                  ->find("services")
                  ->as_array()
                  .size(),
              2u);
    // A health report in metadata is no report: the service is marked healthy.
    ASSERT_TRUE(run(fmt::format(R"({{"operation":"health_check","service_id":"{}","metadata":{{"healthy":false}}}})", a)));
    EXPECT_EQ(run(discover)->find("services")->as_array().size(), 2u);

    EXPECT_EQ(json(*run(fmt::format(R"({{"operation":"deregister","service_id":"{}"}})", a))->find("registered")), "false");
    // Removing a service twice is no error. The first removal answers registered false and the
    // second true, so the flag alone doesn't tell whether the service is still there; the health
    // check below does, by failing.
    EXPECT_EQ(json(*run(fmt::format(R"({{"operation":"deregister","service_id":"{}"}})", a))->find("registered")), "true");
    EXPECT_EQ(run(fmt::format(R"({{"operation":"health_check","service_id":"{}"}})", a)).error().to_string(),
              fmt::format("node execution failed: service not found: {}", a));
    // Finding nothing is a success with a null best match, so a caller has to test for null before
    // using it.
    EXPECT_EQ(json(*run(R"({"operation":"discover","filter":{"capability":"none-such"}})")->find("best_match")), "null");
    EXPECT_EQ(run(R"({"operation":"List"})").error().to_string(),
              "invalid input 'operation': expected register, deregister, discover, list, or health_check, got List");
    EXPECT_EQ(run(R"({"operation":"register","service_name":"","service_endpoint":"x"})").error().to_string(),
              "missing required input: service_name");
    (void)run(fmt::format(R"({{"operation":"deregister","service_id":"{}"}})", b));
}

}  // namespace
}  // namespace vantiro::nodes::enterprise
