// The reservoir boundary check per thread, the cosine ranking of
// embeddings with its refusals, the strict value-type check through
// Provenance wrappers, and vector literals written and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "tarnwell/tenancy/reservoir.hpp"
#include "tarnwell/validation/strict_mode.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using core::ValueKind;

namespace {

TEST(Reservoir, BoundEngineServesOnlyItsBoundary) {
    EXPECT_TRUE(check_reservoir_access(std::nullopt));  // unbound: everyone
    const std::optional<std::string> bound = "reservoir-a";
    // A bound engine refuses a thread that has set no boundary; a missing boundary does not count
    // as a match.
    auto denied = check_reservoir_access(bound);  // no boundary on this thread
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().to_string(), "access denied");
    {
        TrustBoundaryScope inside("reservoir-a");
        EXPECT_TRUE(check_reservoir_access(bound));
        EXPECT_TRUE(check_reservoir_access(std::nullopt));
        // Another thread is not authorised by this one's boundary.
        std::thread([&] { EXPECT_FALSE(check_reservoir_access(bound)); }).join();
        // The inner scope replaces the outer one while it lives. The names differ in the last
        // character alone, so a comparison of prefixes would wrongly let this through.
        TrustBoundaryScope off_by_one("reservoir-b");
        auto other = check_reservoir_access(bound);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().to_string(), "access denied");
        EXPECT_EQ(other.error().kind(), TarnWellErrorKind::ReservoirDenied);
    }
    // Both scopes have ended, the inner before the outer, and the thread is back to having no
    // boundary.
    EXPECT_EQ(current_trust_boundary(), std::nullopt);
}

// The tests vary the id, the vector and the space; the other fields are fixed filler. Note that
// the space comes before the vector in the struct but after it in the parameters.
EmbeddingCandidate candidate(std::string id, std::vector<double> v, std::string space = "m1") {
    return {std::move(id), "doc", "t", "model", std::move(space), std::move(v)};
}

TEST(Reservoir, CosineRanking) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The first query has neither space nor vector, and the space is the one reported. In the
    // last, the elements are not zero, but their squares, 1e-400, are too small for a double and
    // become 0, so the magnitude is zero too.
    const std::pair<VectorQuery, const char*> malformed[] = {
        {{"", {}}, "vector query is malformed: query space must not be empty"},
        {{"m1", {}}, "vector query is malformed: query vector must not be empty"},
        {{"m1", {0, 1, nan}}, "vector query is malformed: query vector element at index 2 is non-finite"},
        {{"m1", {0, inf}}, "vector query is malformed: query vector element at index 1 is non-finite"},
        {{"m1", {0, 0}}, "vector query is malformed: query vector has zero magnitude; cosine similarity is undefined"},
        {{"m1", {1e-200, 1e-200}}, "vector query is malformed: query vector has zero magnitude; cosine similarity is undefined"},
    };
    for (const auto& [q, text] : malformed) {
        // There are no candidates, so the refusal comes from the query alone; a well-formed query
        // with none gives an empty list instead.
        auto r = rank_by_cosine(q, {}, 5);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), text);
    }
    const VectorQuery q{"m1", {1, 0}};
    EXPECT_TRUE(rank_by_cosine(q, {}, 5)->empty());
    EXPECT_TRUE(rank_by_cosine(q, {candidate("a", {1, 0})}, 0)->empty());

    // Length does not matter, only direction: "same" scores 1, while "a" and "b" both lie at 45
    // degrees, and "a" is expected first though given later. A NaN in a candidate is not refused,
    // unlike one in the query; it ranks ahead of "opposite" at -1, which the limit of 4 cuts off.
    auto ranked = rank_by_cosine(q,
                                 {candidate("opposite", {-2, 0}), candidate("b", {1, 1}), candidate("a", {3, 3}),
                                  candidate("same", {5, 0}), candidate("nan", {nan, 1})},
                                 4);
    ASSERT_TRUE(ranked);
    std::vector<std::string> ids;
    for (const auto& s : *ranked) ids.push_back(s.embedding.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"same", "a", "b", "nan"}));
    EXPECT_DOUBLE_EQ((*ranked)[0].score, 1.0);
    EXPECT_NEAR((*ranked)[1].score, std::sqrt(0.5), 1e-12);
    // A limit above the number of candidates returns them all.
    auto all = rank_by_cosine(q, {candidate("opposite", {-2, 0}), candidate("same", {5, 0})}, 9);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_DOUBLE_EQ(all->back().score, -1.0);

    // One unfit candidate refuses the whole call, even after a good one such as "a" in the first
    // case, and the message names the culprit.
    const std::pair<std::vector<EmbeddingCandidate>, const char*> refused[] = {
        {{candidate("a", {1, 0}), candidate("x", {1, 0}, "m2")},
         "cross-space comparison rejected: query vector is in space `m1` but candidate embedding `x` is in space `m2`; "
         "comparing vectors from different embedding spaces is meaningless"},
        {{candidate("x", {1, 0, 0})},
         "vector dimension mismatch: query vector has 2 dimensions but candidate embedding `x` has 3; cannot compute "
         "similarity"},
        {{candidate("z", {0, 0})},
         "embedding `z` has zero magnitude; cosine similarity is undefined for a zero vector"},
    };
    for (const auto& [candidates, text] : refused) {
        auto r = rank_by_cosine(q, candidates, 5);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), text);
    }
}

TEST(StrictValues, TypeCheckAndVectorLiterals) {
    // The check looks through the wrapper, and through two of them in the nested case, but a
    // refusal still names the declared type in full.
    const FieldType prov_int = FieldType::provenance(FieldKind::Integer);
    const FieldType prov_prov_text = FieldType::provenance(FieldType::provenance(FieldKind::Text));
    // A null message marks an accepted pair. Widening is one-way: an Integer value fits a Float
    // field, while a Float is refused for Integer. A vector field takes an array or its text form,
    // and Null passes for the Boolean field.
    const std::tuple<FieldType, ValueKind, const char*> cases[] = {
        {FieldKind::Integer, ValueKind::Float, "type mismatch for field 'f': expected Integer, got Float"},
        {FieldKind::Float, ValueKind::Integer, nullptr},
        {FieldKind::Json, ValueKind::Array, "type mismatch for field 'f': expected Json, got Array"},
        {FieldKind::Json, ValueKind::Object, nullptr},
        {FieldType::vector(3), ValueKind::Array, nullptr},
        {FieldType::vector(3), ValueKind::String, nullptr},
        {FieldKind::Text, ValueKind::Bytes, "type mismatch for field 'f': expected Text, got Bytes"},
        {FieldKind::Boolean, ValueKind::Null, nullptr},
        {prov_int, ValueKind::String, "type mismatch for field 'f': expected Provenance(Integer), got String"},
        {prov_prov_text, ValueKind::String, nullptr},
    };
    for (const auto& [type, kind, message] : cases) {
        const auto r = strict_type_check(type, kind, "f");
        // The branch is needed: comparing the result with a null character pointer as if it were
        // text would be undefined.
        if (message) {
            EXPECT_EQ(r, message) << type.debug();
        } else {
            EXPECT_EQ(r, std::nullopt) << type.debug();
        }
    }

    // Whole numbers are written without a decimal point, and no spaces follow the commas.
    EXPECT_EQ(*format_vector_literal(std::vector<double>{1, 0.5, -3}), "[1,0.5,-3]");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto bad = format_vector_literal(std::vector<double>{1, nan});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "vector element at index 1 is non-finite (NaN); vectors require finite values");
    // The reader is looser than the writer and accepts spaces around an element.
    EXPECT_EQ(*decode_vector_literal("[1, 2.5 ,3]"), (std::vector<double>{1, 2.5, 3}));
    EXPECT_TRUE(decode_vector_literal("[]")->empty());
    EXPECT_TRUE(decode_vector_literal("[  ]")->empty());
    // An empty element, a trailing comma, a non-finite value and missing brackets are all refused;
    // the two kinds checked next tell a wrong frame from a wrong element.
    for (const char* text : {"[1,,2]", "[1,2,]", "[inf]", "1,2"}) EXPECT_FALSE(decode_vector_literal(text)) << text;
    EXPECT_EQ(decode_vector_literal("1,2").error().kind, VectorLiteralError::Kind::NotBracketed);
    EXPECT_EQ(decode_vector_literal("[1,,2]").error().kind, VectorLiteralError::Kind::InvalidElement);
}

}  // namespace
