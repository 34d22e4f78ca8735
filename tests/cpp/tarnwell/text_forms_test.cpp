// The fixed texts of the framework's small enumerations and records, the
// one-row explanation, vector literals and errors, the model helpers and the
// conversion of a framework error into a node error.
#include <gtest/gtest.h>

#include <cmath>

#include "tarnwell/fabric/fetch_stamp.hpp"
#include "tarnwell/statements/explain.hpp"
#include "tarnwell/statements/write.hpp"
#include "tarnwell/text/text_forms.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using core::Value;
using core::ValueArray;
using core::ValueMap;

namespace {

TEST(TextForms, Enumerations) {
    // The flag belongs to IsNull alone here. The debug text prints it in brackets, while Gte is
    // built without one and prints bare.
    EXPECT_EQ(filter_op_debug({FilterOpKind::IsNull, false}), "IsNull(false)");
    EXPECT_EQ(filter_op_debug({FilterOpKind::Gte}), "Gte");
    // For IsNull the flag picks the Python name: false asks for rows that have a value and gives
    // "is_not_null", true gives "is_null".
    EXPECT_EQ(filter_op_python_name({FilterOpKind::IsNull, false}), "is_not_null");
    EXPECT_EQ(filter_op_python_name({FilterOpKind::IsNull, true}), "is_null");
    EXPECT_EQ(filter_op_python_name({FilterOpKind::Like}), "like");
    EXPECT_EQ(data_classification_name(DataClassification::HighlyConfidential), "HighlyConfidential");
    EXPECT_EQ(data_classification_name(DataClassification::PII), "PII");
    EXPECT_EQ(compliance_tag_name(ComplianceTag::SOC2), "SOC2");
    EXPECT_EQ(log_level_name(LogLevel::Warn), "warn");
    EXPECT_EQ(retention_action_name(RetentionAction::RequiresConsent), "RequiresConsent");
    EXPECT_EQ(source_circuit_state_name(SourceCircuitState::HalfOpen), "HalfOpen");
    // Provenance wraps another field type, so its debug text nests the inner one, dimension count
    // included.
    EXPECT_EQ(FieldType::provenance(FieldType::vector(1536)).debug(), "Provenance(Vector(1536))");
    // 500 characters are enough to show that the statement is repeated whole in the message and
    // not cut short.
    const std::string long_sql(500, 'x');
    TenantInterceptorError unsupported{TenantInterceptorError::Kind::UnsupportedStatement, long_sql};
    EXPECT_EQ(unsupported.to_string(), "unsupported SQL statement: cannot determine type from: " + long_sql);
    TenantInterceptorError malformed{TenantInterceptorError::Kind::MalformedInsert, "no VALUES"};
    EXPECT_EQ(malformed.debug(), R"(MalformedInsert { reason: "no VALUES" })");
    NodeAlreadyRegistered again{"CreateUser"};
    EXPECT_EQ(again.to_string(), "node type 'CreateUser' is already registered");
    // The two texts of one error differ on purpose: to_string is a sentence with the name in
    // single quotes, debug is the variant name around a double-quoted string.
    EXPECT_EQ(again.debug(), R"(AlreadyRegistered("CreateUser"))");
}

TEST(TextForms, NodeErrorKeepsTheFrameworkError) {
    auto error = TarnWellError::make(TarnWellErrorKind::TenantRequired, "User");
    // Taken before the conversion, so the expected message comes from the framework error itself
    // and not from the node error under test.
    const std::string text = error.to_string();
    core::NodeError node = node_error_from(error);
    EXPECT_EQ(node.kind(), core::NodeErrorKind::ExecutionFailed);
    // ASSERT stops the test on null, because the next line dereferences the same pointer. The two
    // later ASSERT checks guard their pointers in the same way.
    ASSERT_NE(node.get_if<core::NodeError::ExecutionFailed>(), nullptr);
    EXPECT_EQ(node.get_if<core::NodeError::ExecutionFailed>()->message, text);
    ASSERT_NE(node.source(), nullptr);
    // source() gives only a base pointer. The cast back to the typed wrapper shows that the
    // original error travels along, so its kind can still be read and not just its text.
    auto* kept = dynamic_cast<const core::ErrorSourceOf<TarnWellError>*>(node.source());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->error().kind(), TarnWellErrorKind::TenantRequired);
}

TEST(TextForms, SingleRowExplanation) {
    ValueMap three{{"a", 1}, {"b", 2}, {"c", 3}};
    // Each parameter becomes one display string in the same position. 3.0 loses its fraction and
    // prints "3", text gets outer quotes but the quote inside O'Brien is not doubled, and bytes,
    // arrays and maps show only their size.
    auto e = explain_single_row("SELECT ?", {Value(), Value(true), Value(-4), Value(2.5), Value(3.0), Value("O'Brien"),
                                             Value::from_bytes({}), Value(ValueArray{}), Value(three)});
    EXPECT_EQ(e.estimated_rows, std::optional<std::uint64_t>(1));
    EXPECT_EQ(e.sql, "SELECT ?");
    EXPECT_EQ(e.params, (std::vector<std::string>{"NULL", "true", "-4", "2.5", "3", "'O'Brien'", "<0 bytes>",
                                                  "[0 items]", "{3 keys}"}));
    EXPECT_TRUE(explain_single_row("SELECT 1", {}).params.empty());
}

TEST(TextForms, VectorsAndTheirErrors) {
    EXPECT_EQ(*parse_vector_literal("[1, 2.5 , -3]"), (std::vector<double>{1, 2.5, -3}));
    // Brackets holding nothing but a blank are a valid empty vector, not an error.
    EXPECT_TRUE(parse_vector_literal("[ ]")->empty());
    // Written without spaces in the shortest form that reads back; non-finite
    // elements refused, so every stored literal can be read again.
    const std::vector<double> numbers = {1.0, 2.5, -3.0, 0.1, 1e-7, 1e21};
    // Very small and very large values are written out in full digits, never with an exponent:
    // 1e-7 becomes 0.0000001.
    EXPECT_EQ(*format_vector_literal(numbers), "[1,2.5,-3,0.1,0.0000001,1000000000000000000000]");
    // Exact comparison of doubles is right here, since the written form must read back to the very
    // same value, even for 0.1.
    EXPECT_EQ(*parse_vector_literal(*format_vector_literal(numbers)), numbers);
    EXPECT_EQ(*format_vector_literal({}), "[]");
    // Two elements are non-finite, at indexes 1 and 2. The error names the first, counting from
    // zero.
    const std::vector<double> bad = {1.0, std::nan(""), INFINITY};
    EXPECT_EQ(format_vector_literal(bad).error().to_string(),
              "vector element at index 1 is non-finite (NaN); vectors require finite values");
    const std::vector<double> negative_infinity = {-INFINITY};
    EXPECT_EQ(format_vector_literal(negative_infinity).error().to_string(),
              "vector element at index 0 is non-finite (-inf); vectors require finite values");
    VectorLiteralError non_finite{VectorLiteralError::Kind::NonFiniteElement, "-inf", 2};
    EXPECT_EQ(non_finite.to_string(), "vector element at index 2 is non-finite (-inf); vectors require finite values");
    VectorQueryError decode{VectorQueryError::Kind::LiteralDecode};
    decode.text = "e1";
    // A real parse failure supplies the nested error, and its message follows the prefix that
    // names the embedding.
    decode.literal = parse_vector_literal("1, 2").error();
    EXPECT_EQ(decode.to_string(),
              "embedding `e1`: vector literal decode failed: vector literal must be bracketed as `[..]`, got \"1, 2\"");
    // A storage error adds no prefix; the text of the wrapped error is passed on as it is.
    VectorQueryError storage{VectorQueryError::Kind::Storage};
    storage.storage = TarnWellError::query_build("x");
    EXPECT_EQ(storage.to_string(), "query build error: x");
    VectorQueryError dims{VectorQueryError::Kind::DimensionMismatch};
    dims.candidate = "c";
    dims.query_dims = 3;
    dims.candidate_dims = 4;
    EXPECT_EQ(dims.to_string(),
              "vector dimension mismatch: query vector has 3 dimensions but candidate embedding `c` has 4; cannot "
              "compute similarity");
    VectorQueryError space{VectorQueryError::Kind::CrossSpace};
    space.query_space = "q";
    space.candidate = "c";
    space.candidate_space = "s";
    EXPECT_EQ(space.to_string(),
              "cross-space comparison rejected: query vector is in space `q` but candidate embedding `c` is in space "
              "`s`; comparing vectors from different embedding spaces is meaningless");
}

TEST(ModelHelpers, SoftDeleteSwitchAndRowChecks) {
    ModelDefinition m("Event", "events");
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    // The model already has a deleted_at column, deliberately Text and not nullable, so the switch
    // has to adapt an existing field.
    FieldDef deleted("deleted_at", FieldKind::Text);
    deleted.is_nullable = false;
    deleted.is_required = true;
    m.fields = {id, deleted, FieldDef("at", FieldKind::Timestamp), FieldDef("src", FieldType::provenance(FieldKind::Uuid))};
    // The existing field is marked and made nullable but keeps its Text type, and no second
    // deleted_at is added, so the count stays at 4.
    m.soft_delete(true);
    EXPECT_TRUE(m.fields[1].is_soft_delete);
    EXPECT_TRUE(m.fields[1].is_nullable);
    EXPECT_EQ(m.fields[1].field_type.kind(), FieldKind::Text);
    EXPECT_EQ(m.fields.size(), 4u);
    ModelDefinition plain("P", "p");
    plain.fields = {id};
    // Switching off a model without the column adds nothing; switching on then appends deleted_at
    // as a Timestamp.
    plain.soft_delete(false);
    EXPECT_EQ(plain.fields.size(), 1u);
    plain.soft_delete(true);
    ASSERT_EQ(plain.fields.size(), 2u);
    EXPECT_EQ(plain.fields[1].name, "deleted_at");
    EXPECT_EQ(plain.fields[1].field_type.kind(), FieldKind::Timestamp);

    m.dialect = Dialect::Postgres;
    m.pg_type_mode = "native";
    // In native mode the timestamp field comes back qualified with its table, while a name that is
    // no field of the model is only quoted.
    EXPECT_EQ(*m.resolve_column_and_type("at"), R"("events"."at")");
    EXPECT_EQ(*m.resolve_column_and_type("other"), R"("other")");
    // The cast follows the type inside the provenance wrapper, here Uuid.
    EXPECT_EQ(m.typed_placeholder("src"), "?::UUID");
    // Names are checked before quoting: a leading digit is refused, and so are 64 characters, one
    // more than PostgreSQL keeps by default.
    EXPECT_FALSE(m.resolve_column_and_type("1bad"));
    EXPECT_FALSE(m.resolve_column(std::string(64, 'a')));
    // This mode drops both the table qualifier and the cast for the same two fields.
    m.pg_type_mode = "any_compat";
    EXPECT_EQ(*m.resolve_column_and_type("at"), R"("at")");
    EXPECT_EQ(m.typed_placeholder("src"), "?");

    // A missing classification is an error only once the model is marked as row-classified.
    EXPECT_TRUE(m.require_row_classification(std::nullopt));
    m.is_row_classified = true;
    EXPECT_EQ(m.require_row_classification(std::nullopt).error().to_string(),
              "row classification required: model Event is row-classified but no classification was provided");
    EXPECT_TRUE(m.require_row_classification(DataClassification::Internal));
    EXPECT_EQ(parse_anchor_origin("hand-authored"), AnchorOrigin::HandAuthored);
    // Unknown text maps to a value of its own instead of failing.
    EXPECT_EQ(parse_anchor_origin("Distilled"), AnchorOrigin::Unrecognized);

    EXPECT_EQ(*quote_identifier_list({"id", "created_at"}, Dialect::MySql),
              (std::vector<std::string>{"`id`", "`created_at`"}));
    EXPECT_TRUE(quote_identifier_list({}, Dialect::Sqlite)->empty());
    // One bad name refuses the whole list, so no partly quoted result is returned.
    EXPECT_FALSE(quote_identifier_list({"id", "a-b", "c"}, Dialect::Sqlite));
}

TEST(FabricStamp, LiveAndDegraded) {
    auto live = fabric_fetch_stamp("crm", 3, false);
    EXPECT_EQ(live.note, "live fetch from source 'crm'");
    EXPECT_EQ(live.source, "source:crm");
    // Both 1.0 and 0.5 are exact in binary, so plain equality is enough for the confidence.
    EXPECT_EQ(live.confidence, 1.0);
    EXPECT_EQ(live.kind, 3);
    EXPECT_FALSE(live.detail);
    // The time changes with every run, so only the UTC offset at its end is checked.
    EXPECT_TRUE(live.fetched_at.ends_with("+00:00"));
    // Quotes in the source name reach the note unescaped, and the degraded flag halves the
    // confidence from 1.0 to 0.5.
    auto degraded = fabric_fetch_stamp("it's \"x\"", 1, true);
    EXPECT_EQ(degraded.note,
              "degraded: circuit breaker open for source 'it's \"x\"'; serving last-known-good cached data");
    EXPECT_EQ(degraded.confidence, 0.5);
}

}  // namespace
