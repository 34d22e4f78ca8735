// The size limit of template instantiation: a parameter that contains its own
// placeholder, named many times in one text, doubles the text with each
// repeat of the name; the limit ends that with an error instead of
// exhausting memory.
#include <gtest/gtest.h>

#include <string>

#include "core/workflow/template.hpp"

namespace vantiro::core {
namespace {

WorkflowTemplate one_node(ValueMap config) {
    WorkflowTemplate t;
    t.definition.version = "1.0";
    t.definition.nodes.push_back({"TextNode", "n1", std::move(config)});
    return t;
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TemplateSizeLimit, SelfReferentialParameterStopsAtTheLimit) {
    ValueMap config;
    config.insert_or_assign("text", Value(repeated("{{a}}", 64)));  // 2^64 copies unchecked
    ValueMap params;
    params.insert_or_assign("a", Value("{{a}}{{a}}"));
    const auto result = one_node(std::move(config)).instantiate(params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TemplateError::Kind::OutputTooLarge);
    EXPECT_EQ(result.error().to_string(),
              "instantiated template exceeds the limit of 16777216 bytes while substituting 'a'");
}

TEST(TemplateSizeLimit, OneLargeReplacementIsRefusedBeforeItIsBuilt) {
    ValueMap params;
    params.insert_or_assign("big", Value(std::string(1024 * 1024, 'x')));
    const auto result = substitute_value(Value(repeated("{{big}} ", 17)), params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TemplateError::Kind::OutputTooLarge);
    EXPECT_EQ(result.error().name(), "big");
}

TEST(TemplateSizeLimit, TheLimitCoversAllNodesTogether) {
    ValueMap params;
    params.insert_or_assign("big", Value(std::string(3 * 1024 * 1024, 'x')));
    ValueMap config;
    config.insert_or_assign("text", Value("<{{big}}>"));
    WorkflowTemplate t = one_node(config);
    // Four nodes of 3 MiB each fit; six exceed 16 MiB only together.
    for (int i = 2; i <= 4; ++i) t.definition.nodes.push_back({"TextNode", "n" + std::to_string(i), config});
    ASSERT_TRUE(t.instantiate(params));
    for (int i = 5; i <= 6; ++i) t.definition.nodes.push_back({"TextNode", "n" + std::to_string(i), config});
    const auto result = t.instantiate(params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TemplateError::Kind::OutputTooLarge);
}

TEST(TemplateSizeLimit, BelowTheLimitRescanningStaysAsBefore) {
    // Inserted text is seen by later repeats of the name: two passes double twice.
    ValueMap params;
    params.insert_or_assign("a", Value("{{a}}{{a}}"));
    const auto result = substitute_value(Value("x{{a}}{{a}}"), params);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->as_string(), "x" + repeated("{{a}}", 8));
}

}  // namespace
}  // namespace vantiro::core
