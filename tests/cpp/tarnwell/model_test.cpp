// Model definitions: the structural check with its exact messages (names
// that fail the identifier rule appear only as fingerprints), and the SQL
// pieces a model derives per dialect.
#include <gtest/gtest.h>

#include <functional>

#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "tarnwell/model/registry.hpp"
#include "tarnwell/validation/record_validation.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;

namespace {

// These tests build small models in memory, pass them through the structural check, the SQL
// helpers, registration under a classification policy and record validation, and compare the
// returned text or state. The helpers at the top give a minimal valid model, which a test then
// spoils or extends in one respect. Later sections reuse it with a registry, whose stored copy
// carries the resolved classification and whose rules drive record validation. Tests that count
// warnings install a process-wide diagnostics consumer first and clear it at the end, so they must
// not overlap with other users of it.
FieldDef key(std::string name = "id", FieldType t = FieldKind::Integer) {
    FieldDef f(std::move(name), std::move(t));
    f.is_primary_key = true;
    f.is_nullable = false;
    return f;
}

// The order of the two fields is a contract: the tests reach the key as fields[0] and the text
// field as fields[1], and helpers that need more fields append them. Each call returns a new
// value, so changes made by one case do not reach the next.
ModelDefinition base_model() {
    ModelDefinition m("User", "users");
    m.fields = {key(), FieldDef("name", FieldKind::Text)};
    return m;
}

// Folds both outcomes into one string, "ok" or the full error text, so that accepted and refused
// definitions can share one table and one equality check.
std::string failure(const ModelDefinition& m) {
    auto r = m.validate();
    return r ? std::string("ok") : r.error().to_string();
}

constexpr const char* kRule = "(must match [a-zA-Z_][a-zA-Z0-9_]*)";

TEST(ModelValidation, TableOfDefinitions) {
    // The change is applied to a fresh base model, and the expected text is compared whole. The
    // label only serves to identify the row when a check fails.
    struct Case {
        const char* what;
        std::function<void(ModelDefinition&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"valid", [](ModelDefinition&) {}, "ok"},
        {"bad model name", [](ModelDefinition& m) { m.name = "Us er"; },
         fmt::format("model definition error: invalid model name ({}) {}", identifier_fingerprint("Us er"), kRule)},
        {"table name checked before fields",
         [](ModelDefinition& m) {
             // Two faults are planted at once, a bad table name and an empty field list. Only the
             // table message may come back, which pins the order of the two checks.
             m.table_name = "users;--";
             m.fields.clear();
         },
         fmt::format("model definition error: invalid table name ({}) {}", identifier_fingerprint("users;--"), kRule)},
        {"no fields", [](ModelDefinition& m) { m.fields.clear(); }, "model definition error: model has no fields"},
        {"bad field name", [](ModelDefinition& m) { m.fields[1].name = "1abc"; },
         fmt::format("model definition error: invalid field name ({}) {}", identifier_fingerprint("1abc"), kRule)},
        {"no key", [](ModelDefinition& m) { m.fields[0].is_primary_key = false; },
         "model definition error: model must have a primary key field"},
        {"two keys", [](ModelDefinition& m) { m.fields[1].is_primary_key = true; },
         "model definition error: model must have exactly one primary key"},
        {"two soft-delete markers",
         [](ModelDefinition& m) {
             // Both markers count whatever the column's type is: the first sits on the Text field,
             // the second on a Timestamp. back() is taken after push_back, so it refers to the new
             // element.
             m.fields[1].is_soft_delete = true;
             m.fields.push_back(FieldDef("gone", FieldKind::Timestamp));
             m.fields.back().is_soft_delete = true;
         },
         "model definition error: model must have at most one soft-delete column"},
        {"one soft-delete marker", [](ModelDefinition& m) { m.fields[1].is_soft_delete = true; }, "ok"},
        {"tenant column missing", [](ModelDefinition& m) { m.is_multi_tenant = true; },
         "model definition error: model \"User\" declares tenant column \"tenant_id\" but has no such field; declare it "
         "with .field(\"tenant_id\", ...) or correct the name passed to .multi_tenant_on()"},
        {"named tenant column present",
         [](ModelDefinition& m) {
             m.is_multi_tenant = true;
             m.tenant_column = "org_id";
             m.fields.push_back(FieldDef("org_id", FieldKind::Text));
         },
         "ok"},
        {"tenant column is the key",
         [](ModelDefinition& m) {
             // Renaming the key to the default tenant column name makes the lookup succeed, so the
             // existence check passes and the rule against using the key is the one that answers.
             m.is_multi_tenant = true;
             m.fields[0].name = "tenant_id";
         },
         "model definition error: model \"User\" names its primary key \"tenant_id\" as the tenant column; the tenant "
         "discriminator must be a separate field, or every row is its own tenant"},
        {"classification column missing", [](ModelDefinition& m) { m.is_row_classified = true; },
         "model definition error: model \"User\" declares row classification column \"classification_level\" but has no "
         "such field; declare it with .field(\"classification_level\", FieldType::Integer) or correct the name passed "
         "to .row_classified_on()"},
        {"classification column is the key",
         [](ModelDefinition& m) {
             // Here the column setting moves and the key stays. The key is a plain Integer, so
             // neither the existence rule nor the type rule could refuse this model; the refusal
             // has to come from the primary key rule.
             m.is_row_classified = true;
             m.row_classification_column = "id";
         },
         "model definition error: model \"User\" names its primary key \"id\" as the row classification column; the "
         "classification level must be a separate field, or every row is its own classification"},
        {"classification column not an integer",
         [](ModelDefinition& m) {
             m.is_row_classified = true;
             m.fields.push_back(FieldDef("classification_level", FieldKind::Float));
         },
         "model definition error: model \"User\" declares row classification column \"classification_level\" as "
         "Float; it must be FieldType::Integer because it stores a sensitivity RANK (0..=5) compared with `<=`, and a "
         "non-integer column orders those levels wrongly"},
        {"provenance-wrapped integer is not an integer",
         [](ModelDefinition& m) {
             // The type must be Integer itself. Wrapping it in provenance gives a different type,
             // which is refused, and the message prints the wrapper as well as the inner kind.
             m.is_row_classified = true;
             m.fields.push_back(FieldDef("classification_level", FieldType::provenance(FieldKind::Integer)));
         },
         "model definition error: model \"User\" declares row classification column \"classification_level\" as "
         "Provenance(Integer); it must be FieldType::Integer because it stores a sensitivity RANK (0..=5) compared "
         "with `<=`, and a non-integer column orders those levels wrongly"},
        {"same column for tenant and classification",
         [](ModelDefinition& m) {
             // A single Integer field that is not the key satisfies the tenant rules and the
             // classification rules taken separately, so the clash between the two is the only
             // thing left to report.
             m.is_multi_tenant = m.is_row_classified = true;
             m.tenant_column = m.row_classification_column = "x";
             m.fields.push_back(FieldDef("x", FieldKind::Integer));
         },
         "model definition error: model \"User\" names \"x\" as BOTH its tenant column and its row classification "
         "column; they must be separate fields, or the classification merge overwrites the tenant id and the row "
         "escapes its tenant scope"},
        {"row-classified alone skips the tenant comparison",
         [](ModelDefinition& m) {
             m.is_row_classified = true;
             m.row_classification_column = "x";
             m.fields.push_back(FieldDef("x", FieldKind::Integer));
         },
         "ok"},
        {"foreign key column with a space",
         [](ModelDefinition& m) { m.fields[1].references = ForeignKey{"accounts", "user id"}; },
         "model definition error: invalid foreign key column name: \"user id\" in field \"name\" (must match "
         "[a-zA-Z_][a-zA-Z0-9_]*)"},
        {"foreign key table", [](ModelDefinition& m) { m.fields[1].references = ForeignKey{"a\"b", "id"}; },
         "model definition error: invalid foreign key table name: \"a\\\"b\" in field \"name\" (must match "
         "[a-zA-Z_][a-zA-Z0-9_]*)"},
        {"long names pass this check", [](ModelDefinition& m) { m.fields[1].name = std::string(100, 'a'); }, "ok"},
    };
    // The model is rebuilt for each row because the changes are destructive. EXPECT rather than
    // ASSERT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) {
        ModelDefinition m = base_model();
        c.change(m);
        EXPECT_EQ(failure(m), c.expected) << c.what;
    }
}

// The table above computes its expected text with the same fingerprint function as the code under
// test, so it would still pass if that function returned the name itself. This test looks for the
// raw name directly.
TEST(ModelValidation, FingerprintHidesTheName) {
    ModelDefinition m = base_model();
    m.fields[1].name = "1abc";
    const std::string text = failure(m);
    EXPECT_EQ(text.find("1abc"), std::string::npos);
    // "1abc" has four characters, hence len=4. The hash that follows is left open, so only the
    // shape of the fingerprint is fixed here.
    EXPECT_NE(text.find("(len=4+h="), std::string::npos) << text;
}

TEST(ModelPieces, TypeNamesAndPlaceholdersPerDialect) {
    // The provenance wrapper does not affect the column type: the result follows the inner Uuid
    // kind. The last argument matters for Postgres, where true gives UUID and false gives TEXT;
    // SQLite and MySQL have no UUID column type and store text even with true.
    const FieldType uuid_prov = FieldType::provenance(FieldKind::Uuid);
    EXPECT_EQ(sql_type_name(uuid_prov, Dialect::Sqlite, true), "TEXT");
    EXPECT_EQ(sql_type_name(uuid_prov, Dialect::MySql, true), "CHAR(36)");
    EXPECT_EQ(sql_type_name(uuid_prov, Dialect::Postgres, true), "UUID");
    EXPECT_EQ(sql_type_name(uuid_prov, Dialect::Postgres, false), "TEXT");
    EXPECT_EQ(sql_type_name(FieldKind::Boolean, Dialect::Sqlite, false), "INTEGER");
    EXPECT_EQ(sql_type_name(FieldKind::Boolean, Dialect::MySql, false), "TINYINT(1)");
    EXPECT_EQ(sql_type_name(FieldKind::Integer, Dialect::Postgres, false), "BIGINT");
    EXPECT_EQ(sql_type_name(FieldType::vector(3), Dialect::MySql, false), "JSON");

    ModelDefinition m("Doc", "docs");
    m.fields = {key("id", FieldKind::Uuid), FieldDef("body", FieldKind::Json), FieldDef("n", FieldKind::Integer)};
    m.dialect = Dialect::Postgres;
    m.pg_type_mode = "native";
    // In native mode the Uuid and Json columns are read as text, and the alias keeps the field's
    // own name in the result. The Integer column needs neither and stays bare. The dereference
    // assumes success, as the pieces come back wrapped in a result.
    EXPECT_EQ(*m.select_list(), R"("id"::text AS "id", "body"::text AS "body", "n")");
    EXPECT_EQ(*m.order_column("body"), R"("docs"."body")");
    EXPECT_EQ(m.typed_placeholder("id"), "?::UUID");
    EXPECT_EQ(m.typed_placeholder("n"), "?");
    // An unknown name is not an error here: it gets the plain placeholder, so a mistyped field
    // name would silently lose its cast.
    EXPECT_EQ(m.typed_placeholder("not_a_field"), "?");
    // The same model object is switched over without being rebuilt. The pieces follow the mode and
    // dialect at the time of the call, so a cached select list would fail the next checks.
    m.pg_type_mode = "any_compat";
    EXPECT_EQ(*m.select_list(), R"("id", "body", "n")");
    EXPECT_EQ(m.typed_placeholder("id"), "?");
    m.dialect = Dialect::MySql;
    EXPECT_EQ(*m.select_list(), "`id`, `body`, `n`");
    EXPECT_EQ(*m.quoted_table(), "`docs`");
}

TEST(ModelPieces, WithTimestampsMarksOrAppends) {
    ModelDefinition m = base_model();
    m.fields.push_back(FieldDef("created_at", FieldKind::Timestamp));
    m.with_timestamps();
    // Two base fields plus the created_at added by the test plus one appended updated_at make
    // four. The existing created_at at index 2 is marked in place; a second copy would give five.
    ASSERT_EQ(m.fields.size(), 4u);
    EXPECT_TRUE(m.fields[2].is_auto_managed);
    EXPECT_EQ(m.fields[3].name, "updated_at");
    EXPECT_TRUE(m.fields[3].is_auto_managed);
    // The key and both auto-managed timestamps drop out of the writable fields, which leaves
    // "name" alone.
    ASSERT_EQ(m.writable_fields().size(), 1u);
    EXPECT_EQ(m.writable_fields()[0]->name, "name");
}

}  // namespace

namespace {

using vantiro::tarnwell::ClassificationPolicy;
using vantiro::tarnwell::ClassificationPolicyEntry;
using vantiro::tarnwell::DataClassification;
using vantiro::tarnwell::ModelRegistry;

// Adds one field of each kind the policy rules tell apart: "email" with a declared level and
// "deleted_at" as the soft-delete marker, beside the key and the undeclared "name". The one field
// rule and the one cross-field rule are why an accepted registration reports 2 rules.
ModelDefinition user_model() {
    ModelDefinition m = base_model();
    FieldDef email("email", FieldKind::Text);
    email.classification = DataClassification::PII;
    FieldDef gone("deleted_at", FieldKind::Timestamp);
    gone.is_soft_delete = true;
    m.fields.push_back(email);
    m.fields.push_back(gone);
    m.field_rules.push_back({"email", FieldRule{FieldRule::MinLength{3}}});
    m.cross_field_rules.push_back({"name", "email", "x", CrossFieldComparison::Ne});
    return m;
}

// Runs one registration in a registry of its own and returns text for either outcome. The rule
// count is part of the success text, so a model accepted without its rules would not pass. The
// default model is built anew on each call.
std::string registration(ClassificationPolicy policy, ModelDefinition m = user_model()) {
    ModelRegistry registry(std::move(policy));
    auto r = registry.register_model(std::move(m), Dialect::Postgres, "native");
    if (!r) return r.error().to_string();
    return fmt::format("ok {} rules", registry.validation().rule_count("User"));
}

TEST(ModelRegistration, UnderClassificationPolicy) {
    using DC = DataClassification;
    EXPECT_EQ(registration({}), "ok 2 rules");
    // The model exists but the field does not, so registration itself fails. An entry for an
    // unknown model is treated differently: it is kept and listed as unmatched, since that model
    // may still be registered later.
    EXPECT_EQ(registration(ClassificationPolicy().set("User", "emial", {DC::PII, false})),
              fmt::format("deployment classification refused: policy names field {} on model User, which has no such "
                          "field. A policy entry that matches nothing silently supplies no classification — check the "
                          "field name against the model's declaration",
                          identifier_fingerprint("emial")));
    EXPECT_EQ(registration(ClassificationPolicy().set("User", "email", {DC::Internal, false})),
              "deployment classification refused: policy entry for User.email would lower its effective classification "
              "from PII to Internal. Raising needs no acknowledgment; lowering un-protects data the model author "
              "classified higher (or never classified at all, in which case PII is the #481 fail-closed default). If "
              "the reduction is intended, declare `.acknowledge_lowering()` on that policy entry");
    // The same lowering from PII to Internal as above, now with the acknowledgment flag set to
    // true, which is the only difference between refusal and acceptance.
    EXPECT_EQ(registration(ClassificationPolicy().set("User", "email", {DC::Internal, true})), "ok 2 rules");
    // An undeclared ordinary field defaults to the most protected level.
    EXPECT_NE(registration(ClassificationPolicy().set("User", "name", {DC::GDPR, false})).find("from HighlyConfidential to GDPR"),
              std::string::npos);
    // Key and soft-delete marker accept any level.
    EXPECT_EQ(registration(ClassificationPolicy().set("User", "id", {DC::Public, false}).set("User", "deleted_at",
                                                                                            {DC::Public, false})),
              "ok 2 rules");
    // A refused model leaves nothing behind.
    ModelRegistry registry(ClassificationPolicy().set("User", "email", {DC::Public, false}));
    // Public lies below the declared PII and is not acknowledged. The model brings two rules with
    // it, so checking both the model list and the rule count shows that neither store was filled
    // before the refusal.
    EXPECT_FALSE(registry.register_model(user_model(), Dialect::Sqlite, "any_compat"));
    EXPECT_TRUE(registry.models().empty());
    EXPECT_EQ(registry.validation().rule_count("User"), 0u);
}

TEST(ModelRegistration, ResolvesAndStores) {
    using DC = DataClassification;
    // Three outcomes in one policy: GDPR on "email" does not lower PII and needs no flag, Internal
    // on "name" lowers the default level and carries the flag, and "Users" matches no registered
    // model.
    ModelRegistry registry(ClassificationPolicy()
                               .set("User", "email", {DC::GDPR, false})
                               .set("User", "name", {DC::Internal, true})
                               .set("Users", "x", {DC::Public, false}));
    auto stored = registry.register_model(user_model(), Dialect::MySql, "native");
    ASSERT_TRUE(stored) << stored.error().to_string();
    // The definition passed in sets neither dialect nor mode; the stored copy has the values given
    // to register_model. Later SQL pieces depend on these two.
    EXPECT_EQ((*stored)->dialect, Dialect::MySql);
    EXPECT_EQ((*stored)->pg_type_mode, std::optional<std::string>("native"));
    EXPECT_EQ((*stored)->find_field("email")->effective_classification, DC::GDPR);
    EXPECT_EQ((*stored)->find_field("name")->effective_classification, DC::Internal);
    // The key has no declared level and no policy entry and resolves to no level at all, while an
    // ordinary field in the same position falls back to HighlyConfidential.
    EXPECT_FALSE((*stored)->find_field("id")->effective_classification);
    auto unmatched = registry.unmatched_classification_policy_entries();
    ASSERT_EQ(unmatched.size(), 1u);
    EXPECT_EQ(unmatched[0].first, "Users");
    // The structural check also runs on registration: the space in the table name is enough to
    // refuse this model.
    EXPECT_FALSE(registry.register_model(ModelDefinition("Bad", "no table"), Dialect::Sqlite, "any_compat"));
}

}  // namespace

namespace {

TEST(ModelRegistration, WarnsWhenAcknowledgedLoweringsDisengageEnforcement) {
    using DC = vantiro::tarnwell::DataClassification;
    auto consumer = std::make_shared<vantiro::diag::CapturingConsumer>();
    // The consumer is global to the process. The test keeps its own shared pointer so that it can
    // read the captured events, and resets the global one to null at the end so that later tests
    // do not report into it.
    vantiro::diag::set_global_consumer(consumer);
    const std::string message = "tarnwell.classification.enforcement_disengaged";
    auto count = [&] {
        std::size_t n = 0;
        for (const auto& e : consumer->events())
            if (e.message.rfind(message, 0) == 0) ++n;
        return n;
    };
    ModelDefinition m = base_model();
    m.fields[1].classification = DC::Sensitive;
    // The only ordinary field drops from Sensitive to Public with acknowledgment, which leaves
    // this model without a protected field. Registration still succeeds, and one warning records
    // the effect.
    vantiro::tarnwell::ModelRegistry lowered(
        vantiro::tarnwell::ClassificationPolicy().set("User", "name", {DC::Public, true}));
    ASSERT_TRUE(lowered.register_model(m, Dialect::Sqlite, "any_compat"));
    EXPECT_EQ(count(), 1u);
    // Two models that must stay silent: one keeps its Sensitive field because no policy lowers it,
    // the other has only a key and managed timestamps, so nothing was lowered. The count therefore
    // remains 1.
    vantiro::tarnwell::ModelRegistry plain;
    ASSERT_TRUE(plain.register_model(m, Dialect::Sqlite, "any_compat"));
    ModelDefinition keys_only("K", "k");
    keys_only.fields = {key()};
    keys_only.with_timestamps();
    ASSERT_TRUE(plain.register_model(keys_only, Dialect::Sqlite, "any_compat"));
    EXPECT_EQ(count(), 1u);
    vantiro::diag::set_global_consumer(nullptr);
}

}  // namespace

namespace {

TEST(ModelRegistration, InertPolicyEntriesSuggestNames) {
    using DC = vantiro::tarnwell::DataClassification;
    // Only the model name changes. The table stays "users" for each copy, so the rows with two
    // registered names also rely on the registry accepting two models over one table.
    auto named = [](std::string name) {
        ModelDefinition m = base_model();
        m.name = std::move(name);
        return m;
    };
    struct Case {
        std::vector<std::string> registered;
        std::string policy_model;
        std::string suggestion;  // "" for none
    };
    // "Users" differs from "users" only in case and gets it suggested. "Ordr" is one letter short
    // of "Order" and two short of "Orders", so the nearer name wins although the other was
    // registered first. "ab" shares no letter with "xy", so no suggestion is made.
    const std::vector<Case> cases = {
        {{"users"}, "Users", "users"},
        {{"Orders", "Order"}, "Ordr", "Order"},
        {{"xy"}, "ab", ""},
        {{"Bca", "Abc"}, "Xbc", "Abc"},  // a tie goes to the first by bytes
    };
    for (const auto& c : cases) {
        vantiro::tarnwell::ModelRegistry registry(
            vantiro::tarnwell::ClassificationPolicy().set(c.policy_model, "name", {DC::PII, false}));
        for (const auto& r : c.registered) ASSERT_TRUE(registry.register_model(named(r), Dialect::Sqlite, "any_compat"));
        // The name from the policy matched nothing and appears as a fingerprint, while the
        // suggestion is a registered model's name and is shown in clear.
        std::string expected = identifier_fingerprint(c.policy_model);
        if (!c.suggestion.empty()) expected += " (did you mean \"" + c.suggestion + "\"?)";
        EXPECT_EQ(registry.unmatched_policy_models_text(), expected) << c.policy_model;
    }
    auto consumer = std::make_shared<vantiro::diag::CapturingConsumer>();
    vantiro::diag::set_global_consumer(consumer);
    vantiro::tarnwell::ModelRegistry registry(vantiro::tarnwell::ClassificationPolicy()
                                                  .set("Users", "a", {DC::PII, false})
                                                  .set("Users", "b", {DC::PII, false}));
    ASSERT_TRUE(registry.register_model(named("users"), Dialect::Sqlite, "any_compat"));
    // The return value counts policy entries, here two for the same unknown model, but the loop
    // below finds a single warning event covering both.
    EXPECT_EQ(registry.warn_inert_policy_entries(), 2u);
    std::size_t warned = 0;
    for (const auto& e : consumer->events()) {
        if (e.message.rfind("tarnwell.classification.policy_entry_inert", 0) != 0) continue;
        ++warned;
        ASSERT_NE(e.field("unmatched_models"), nullptr);
    }
    EXPECT_EQ(warned, 1u);
    vantiro::diag::set_global_consumer(nullptr);
}

}  // namespace

namespace {

TEST(RecordValidation, ClassifiedFailuresHideNameAndValue) {
    using vantiro::core::ValueMap;
    using DC = vantiro::tarnwell::DataClassification;
    ModelDefinition m = base_model();
    m.fields[1].classification = DC::Public;
    FieldDef email("email", FieldKind::Text);
    email.classification = DC::PII;
    FieldDef age("age", FieldKind::Integer);
    age.classification = DC::Sensitive;
    m.fields.push_back(email);
    m.fields.push_back(age);
    m.field_rules = {{"name", FieldRule{FieldRule::MinLength{3}}},
                     {"email", FieldRule{FieldRule::MinLength{5}}},
                     {"age", FieldRule{FieldRule::Range{0, 150}}}};
    m.cross_field_rules = {{"name", "email", "must differ", CrossFieldComparison::Ne}};
    vantiro::tarnwell::ModelRegistry registry;
    ASSERT_TRUE(registry.register_model(m, Dialect::Sqlite, "any_compat"));
    EXPECT_TRUE(vantiro::tarnwell::validate_record(registry, "User", ValueMap{{"name", "Alice"}, {"email", "a@b.io"}}));
    // Breaks all four rules at once: both texts have length 2, 200 is above 150, and "name" equals
    // "email" although they must differ. The failures are collected, not cut off at the first.
    auto r = vantiro::tarnwell::validate_record(registry, "User",
                                                ValueMap{{"name", "ab"}, {"email", "ab"}, {"age", 200}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TarnWellErrorKind::ValidationFailed);
    // Field failures come out as age, email, name, not in the order the rules were added, and the
    // cross-field failure follows. Only the Public field shows its name and value. The cross-field
    // entry is hidden although "name" is Public, because its other side is PII.
    const std::string text = r.error().to_string();
    EXPECT_EQ(text,
              "validation failed: field '<classified>': <classified integer> failed range validation (range); "
              "field '<classified>': <classified string> failed min_length validation (min_length); "
              "field 'name': value length 2 is less than minimum 3 (min_length) [value: ab]; "
              "field '<classified>': <classified> failed cross_field_ne validation (cross_field_ne)");
    EXPECT_EQ(text.find("200"), std::string::npos);
    // A model without rules accepts anything.
    EXPECT_TRUE(vantiro::tarnwell::validate_record(registry, "Other", ValueMap{{"x", 1}}));
}

}  // namespace
