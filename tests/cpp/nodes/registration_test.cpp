#include <gtest/gtest.h>

#include "core/nodes/builtin_registry.hpp"
#include "nodes/type_names.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

TEST(NodeLibraryRegistration, NewRegistryHoldsTheBuiltFileTypes) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    for (std::string_view name : {"FileReaderNode", "FileWriterNode", "CSVProcessorNode", "DirectoryReaderNode",
                                  "XMLParserNode", "ExcelReaderNode", "PDFReaderNode"}) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "file");
        EXPECT_EQ(m->version, "0.1.0");
        EXPECT_EQ(m->author, "Vantiro Authors");
    }
    for (std::string_view name : {"HTTPRequestNode", "HTTPBatchNode", "RateLimitedAPINode"}) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "http");
        EXPECT_EQ(m->tags.front(), "http");
    }
    // Every registered library type is one of the library's names (counted
    // once: two families name a TokenGenerationNode).
    std::size_t library = 0;
    for (std::string_view name : registry.type_names()) {
        bool known = false;
        for (const auto& family : kLibraryTypeNames) {
            for (std::string_view n : family.names) known = known || n == name;
        }
        library += known ? 1 : 0;
    }
    // Beside them: the 18 core types and the enterprise attribute-policy node.
    EXPECT_NE(registry.metadata("ABACPermissionEvaluatorNode"), nullptr);
    EXPECT_EQ(library + 18 + 1, registry.size());
}

TEST(NodeLibraryRegistration, StreamingAndTransformTypesAreRegistered) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    for (const auto& [name, category] : {std::pair<std::string_view, std::string_view>{"StreamProducerNode", "streaming"},
                                         {"StreamConsumerNode", "streaming"},
                                         {"StreamTransformNode", "streaming"},
                                         {"FilterNode", "transform"}}) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, category);
        EXPECT_EQ(m->version, "0.1.0");
        auto node = registry.create(name, {});
        ASSERT_TRUE(node) << name;
        EXPECT_EQ((*node)->type_name(), name);
    }
}

TEST(NodeLibraryRegistration, WebTypesJoinTheHttpFamily) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    for (std::string_view name : {"WebSocketNode", "WebhookNode", "WebScrapingNode"}) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "http");
        EXPECT_EQ(m->version, "0.1.0");
    }
    auto scraper = registry.create("WebScrapingNode", {});
    ASSERT_TRUE(scraper);
    EXPECT_EQ(testing::outcome_json(testing::run_node(
                  **scraper, testing::inputs_of(R"({"html": "<b>x</b><b>y</b>", "selector": "b"})"))),
              R"({"count":2,"results":["x","y"],"success":true})");
}

TEST(NodeLibraryRegistration, EachRegistryHasItsOwnDocumentStore) {
    const core::NodeRegistry first = core::make_builtin_registry();
    const core::NodeRegistry second = core::make_builtin_registry();
    const core::NodeMetadata* m = first.metadata("DocumentStoreNode");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->category, "document_store");
    EXPECT_EQ(m->version, "1.0.0");
    auto writer = first.create("DocumentStoreNode", {});
    auto reader = first.create("DocumentStoreNode", {});
    auto stranger = second.create("DocumentStoreNode", {});
    ASSERT_TRUE(writer && reader && stranger);
    ASSERT_TRUE(testing::run_node(**writer, testing::inputs_of(
                                               R"({"operation": "insert", "collection": "c", "document": {"a": 1}})")));
    const auto count = [](const core::Node& node) {
        return testing::run_node(node, testing::inputs_of(R"({"operation": "count", "collection": "c"})"))
            ->find("count")
            ->as_int();
    };
    EXPECT_EQ(count(**reader), 1);
    EXPECT_EQ(count(**stranger), 0);
}

TEST(NodeLibraryRegistration, AlertAndMonitoringTypesAreRegistered) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    for (const auto& [name, category] :
         {std::pair<std::string_view, std::string_view>{"SlackAlertNode", "alerts"},
          {"TeamsAlertNode", "alerts"}, {"DiscordAlertNode", "alerts"}, {"EmailAlertNode", "alerts"},
          {"PagerDutyAlertNode", "alerts"}, {"AlertNode", "monitoring"}, {"MetricsCollectorNode", "monitoring"},
          {"LogProcessorNode", "monitoring"}, {"DeadlockDetectorNode", "monitoring"},
          {"ConnectionDashboardNode", "monitoring"}, {"PerformanceBenchmarkNode", "monitoring"},
          {"PerformanceAnomalyNode", "monitoring"}}) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, category);
        auto node = registry.create(name, {});
        ASSERT_TRUE(node) << name;
        EXPECT_EQ((*node)->type_name(), name);
    }
    // The registry lists fewer ports than some nodes read.
    EXPECT_EQ(registry.metadata("AlertNode")->inputs.size(), 4u);
    EXPECT_EQ(registry.metadata("LogProcessorNode")->outputs.size(), 4u);
    EXPECT_FALSE(registry.create("SlackAlertNode", core::ValueMap{{"max_retries", core::Value(-1)}}));
}

}  // namespace
}  // namespace vantiro::nodes
