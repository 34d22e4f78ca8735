/*
 * Tests the built-in node registry through its public calls. They look up a type's metadata by
 * name, create nodes from a configuration, and run some of them to see which stores are shared
 * between nodes and between registries. The longest test builds a small workflow for each row of a
 * table and checks that configured settings pass the strict input check while a misspelt one is
 * reported. Expected counts, names and messages are written out, so a change to the registered
 * types has to be made here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/nodes/builtin_registry.hpp"
#include "core/runtime/run/input_assembly.hpp"
#include "core/workflow/builder.hpp"
#include "nodes/type_names.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

// Checks two families by hand and then accounts for the size of the registry, so that a type
// belonging to no known group is noticed.
TEST(NodeLibraryRegistration, NewRegistryHoldsTheBuiltFileTypes) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    for (std::string_view name : {"FileReaderNode", "FileWriterNode", "CSVProcessorNode", "DirectoryReaderNode",
                                  "XMLParserNode", "ExcelReaderNode", "PDFReaderNode"}) {
        // An unknown name gives a null pointer, so the assertion has to come before the fields are
        // read.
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
        // The order of tags counts here: "http" must come first, and the list must not be empty.
        EXPECT_EQ(m->tags.front(), "http");
    }
    // Every registered library type is one of the library's names (counted
    // once: two families name a TokenGenerationNode).
    std::size_t library = 0;
    // Walking the registry's names, and not the family lists, is what counts a name shared by two
    // families once.
    for (std::string_view name : registry.type_names()) {
        bool known = false;
        for (const auto& family : kLibraryTypeNames) {
            // Once a match is found the flag stays true through the remaining families, so a name
            // found twice still adds one.
            for (std::string_view n : family.names) known = known || n == name;
        }
        library += known ? 1 : 0;
    }
    // Beside them: the 18 core types and the enterprise attribute-policy node.
    EXPECT_NE(registry.metadata("ABACPermissionEvaluatorNode"), nullptr);
    // With 119 library names this is 119 + 18 + 1 = 138. A registered type outside these three
    // groups would raise the size but not the sum, and the test would fail.
    EXPECT_EQ(library + 18 + 1, registry.size());
}

// The whole library in one registry: the 18 core types, the 119 library
// types and the attribute-policy node; the security family's token generator
// is refused because the auth family registered that name first.
TEST(NodeLibraryRegistration, TheWholeLibraryIsRegistered) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    // The set folds the name that two families list into one, so its size is the number of
    // distinct names.
    std::set<std::string_view> library;
    for (const auto& family : kLibraryTypeNames) {
        for (std::string_view n : family.names) {
            library.insert(n);
            EXPECT_NE(registry.metadata(n), nullptr) << n;
        }
    }
    EXPECT_EQ(library.size(), 119u);
    // The 119 distinct library names, the 18 core types and the attribute-policy node make 138;
    // the refused second registration adds nothing.
    EXPECT_EQ(registry.size(), 138u);
    const core::NodeMetadata* token = registry.metadata("TokenGenerationNode");
    ASSERT_NE(token, nullptr);
    // The category and description tell which of the two families' registrations was kept, as the
    // name alone cannot.
    EXPECT_EQ(token->category, "auth");
    EXPECT_EQ(token->description, "Secure random token generation with multiple formats");
}

TEST(NodeLibraryRegistration, StreamingAndTransformTypesAreRegistered) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    // Spelling out the type of the first pair fixes the element type of the list, so the other
    // rows can be plain braces.
    for (const auto& [name, category] : {std::pair<std::string_view, std::string_view>{"StreamProducerNode", "streaming"},
                                         {"StreamConsumerNode", "streaming"},
                                         {"StreamTransformNode", "streaming"},
                                         {"FilterNode", "transform"}}) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, category);
        EXPECT_EQ(m->version, "0.1.0");
        // An empty configuration must be enough to create each of these types.
        auto node = registry.create(name, {});
        ASSERT_TRUE(node) << name;
        // The created node must report the name it was asked for, which catches a name registered
        // with another type's factory.
        EXPECT_EQ((*node)->type_name(), name);
    }
}

// These three types share the "http" category with the request nodes, so metadata is checked first
// and one of them is then run.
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
    // The scraper was created without settings, so the HTML and the selector both arrive as run
    // inputs. The selector "b" matches two elements, which gives a count of 2 and their texts in
    // document order.
    EXPECT_EQ(testing::outcome_json(testing::run_node(
                  **scraper, testing::inputs_of(R"({"html": "<b>x</b><b>y</b>", "selector": "b"})"))),
              R"({"count":2,"results":["x","y"],"success":true})");
}

// Compares two descriptions of the ports: the metadata held by the registry and the parameters
// declared by a created node.
TEST(NodeLibraryRegistration, EdgeFamilyTypesAreRegistered) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    for (std::string_view name : type_names::kEdge) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "edge");
        EXPECT_EQ(m->version, "0.1.0");
        EXPECT_EQ(m->author, "Vantiro Authors");
        // The first metadata port is "operation" for each edge type. It is required and carries no
        // description, unlike the same port on the instance, which is checked below.
        EXPECT_EQ(m->inputs.front().name.view(), "operation");
        EXPECT_TRUE(m->inputs.front().required);
        EXPECT_FALSE(m->inputs.front().description.has_value());
        auto node = registry.create(name, {});
        ASSERT_TRUE(node) << name;
        EXPECT_EQ((*node)->type_name(), name);
        // The instance's ports carry descriptions and include every metadata port.
        for (const auto& port : m->inputs) {
            const auto& ports = (*node)->input_params();
            // The check goes one way: each metadata port must be found on the instance by name and
            // with a description, but the instance may declare more ports than the metadata lists.
            EXPECT_TRUE(std::any_of(ports.begin(), ports.end(), [&](const core::ParamDef& p) {
                return p.name.view() == port.name.view() && p.description.has_value();
            })) << name << " " << port.name.view();
        }
    }
    // Tags are compared as a vector, so their order matters as well as their content.
    EXPECT_EQ(registry.metadata("KubernetesNode")->tags, (std::vector<std::string>{"kubernetes", "k8s", "edge", "container"}));
    EXPECT_EQ(registry.metadata("DockerNode")->inputs.size(), 3u);
}

// Checks metadata for the three SQL types, then that a bad setting is refused when the node is
// created.
TEST(NodeLibraryRegistration, SqlTypesAreRegistered) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    const std::pair<std::string_view, std::vector<std::string>> expected[] = {
        {"DatabaseConnectionNode", {"sql", "database", "connection", "pool"}},
        {"SQLQueryNode", {"sql", "query", "database", "select"}},
        {"SQLTransactionNode", {"sql", "transaction", "database", "acid"}},
    };
    for (const auto& [name, tags] : expected) {
        const core::NodeMetadata* m = registry.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "sql");
        EXPECT_EQ(m->version, "0.1.0");
        EXPECT_EQ(m->tags, tags);
        // The first input must exist and be required for each of the three types.
        EXPECT_TRUE(m->inputs.front().required);
    }
    // A transaction node with an isolation level no database knows is refused.
    auto bad = registry.create("SQLTransactionNode", testing::inputs_of(R"({"isolation_level": "chaos"})"));
    // The refusal comes from creation, before the node has run or been given a connection.
    ASSERT_FALSE(bad);
    // The message names the setting, lists the accepted values and repeats the one it got, so
    // adding a level changes this text.
    EXPECT_EQ(bad.error().to_string(),
              "invalid input 'isolation_level': expected one of: read_committed, repeatable_read, serializable, got chaos");
}

// A document written through one node must be visible to another node of the same registry and
// invisible to a node of a second registry.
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
    // The three nodes exist before anything is written. The reader therefore sees the insert
    // through a shared store, not through a copy taken when it was created.
    ASSERT_TRUE(writer && reader && stranger);
    ASSERT_TRUE(testing::run_node(**writer, testing::inputs_of(
                                               R"({"operation": "insert", "collection": "c", "document": {"a": 1}})")));
    // Expects the run to succeed and to return an integer "count", because the result is
    // dereferenced without a check.
    const auto count = [](const core::Node& node) {
        return testing::run_node(node, testing::inputs_of(R"({"operation": "count", "collection": "c"})"))
            ->find("count")
            ->as_int();
    };
    // One document was inserted through the writer, so its registry counts 1. The other registry
    // counts 0 for the same collection name.
    EXPECT_EQ(count(**reader), 1);
    EXPECT_EQ(count(**stranger), 0);
}

// The three Redis types of one registry work on one store; another registry
// has its own.
TEST(NodeLibraryRegistration, EachRegistryHasItsOwnRedisStore) {
    const core::NodeRegistry first = core::make_builtin_registry();
    const core::NodeRegistry second = core::make_builtin_registry();
    for (std::string_view name : type_names::kRedis) {
        const core::NodeMetadata* m = first.metadata(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->category, "redis");
        EXPECT_EQ(m->version, "0.1.0");
    }
    // Builds a node from a type and a JSON configuration. A failed creation is recorded and gives
    // a null pointer, so the caller can go on and check its nodes together.
    const auto make = [](const core::NodeRegistry& registry, std::string_view type, std::string_view config) {
        auto node = registry.create(type, testing::inputs_of(config));
        EXPECT_TRUE(node) << type;
        return node ? std::move(*node) : nullptr;
    };
    // This node has no command configured and takes one with each run. The getter below has its
    // command and arguments configured, so it can run on empty inputs.
    const auto command = make(first, "RedisCommandNode", "{}");
    const auto getter = make(first, "RedisCommandNode", R"({"command": "GET", "args": ["k"]})");
    const auto publisher = make(first, "RedisPubSubNode", R"({"channel": "c"})");
    const auto subscriber = make(first, "RedisPubSubNode", R"({"mode": "subscribe", "channel": "c"})");
    // No operation is configured, and the run below returns the stream's entries, so reading is
    // what this node does by default.
    const auto reader = make(first, "RedisStreamNode", R"({"stream": "s"})");
    const auto other_getter = make(second, "RedisCommandNode", R"({"command": "GET", "args": ["k"]})");
    // "sub" is accepted as a short form of "subscribe".
    const auto other_subscriber = make(second, "RedisPubSubNode", R"({"mode": "sub", "channel": "c"})");
    const auto other_reader = make(second, "RedisStreamNode", R"({"stream": "s"})");
    // Stops the test here if a node is missing, since the runs below dereference the pointers.
    ASSERT_TRUE(command && getter && publisher && subscriber && reader && other_getter && other_subscriber && other_reader);
    const auto run = [](const core::Node& node, std::string_view inputs) {
        return testing::result_text(node, testing::inputs_of(inputs));
    };
    // The writes come first: a key, a stream entry and a message go into the first registry's
    // store, and the reads after them look for each in both registries.
    EXPECT_EQ(run(*command, R"({"command": "SET", "args": ["k", 1]})"), R"("OK")");
    EXPECT_EQ(run(*command, R"({"command": "XADD", "args": ["s", "*", "f", 1]})"), R"("1-0")");
    // The message is published before the subscriber has run and is still there when it runs at
    // the end, so the store holds it in between.
    EXPECT_EQ(run(*publisher, R"({"message": "m"})"), "1");
    EXPECT_EQ(run(*getter, "{}"), "1");
    EXPECT_EQ(run(*reader, "{}"), R"([{"fields": {"f": 1}, "id": "1-0"}])");
    // The same key, stream and channel names are used in the second registry. A missing key reads
    // as null, while an empty stream or channel gives an empty list.
    EXPECT_EQ(run(*other_getter, "{}"), "null");
    EXPECT_EQ(run(*other_reader, "{}"), "[]");
    // This subscriber runs before the first registry's one does, so its empty result cannot be due
    // to the message having been taken already.
    EXPECT_EQ(run(*other_subscriber, "{}"), "[]");
    EXPECT_EQ(run(*subscriber, "{}"), R"(["m"])");
}

// The runtime starts a connected node's inputs from its configuration, so
// each library type, built with the settings a user would give it and fed
// by one connection, must pass the strict input check; a misspelt setting
// beside them is still refused.
TEST(NodeLibraryRegistration, ConfiguredConnectedNodesPassTheStrictInputCheck) {
    // One row: a node type, the input that the connection feeds, and the settings the node is
    // built with.
    struct Case {
        std::string_view type;
        std::string_view input;  // the connected input; empty: the type's first declared input
        // JSON text, parsed again for each pass because the parsed map is moved into the workflow
        // builder.
        std::string_view config;
    };
    // Setting names matter here more than their values, since the check reports names. A type may
    // have several rows when its settings belong to different modes: StreamTransformNode has one
    // each for sorting, filtering and taking. The nodes are built but not run, so the commands in
    // the rows are not executed. A type added to one of the families listed after the loop needs a
    // row here, or the coverage check at the end fails.
    const Case cases[] = {
        {"HTTPRequestNode", "url",
         R"({"method": "POST", "timeout_ms": 5000, "max_retries": 2, "retry_backoff_ms": 100,
             "follow_redirects": false, "default_headers": {"x-a": "1"}, "auth_type": "api_key",
             "auth_header_name": "x-key", "auth_credentials": "k", "headers": {"x-b": "2"}})"},
        {"HTTPBatchNode", "requests", R"({"max_concurrent": 32, "error_mode": "fail_fast", "timeout_ms": 5000})"},
        {"RateLimitedAPINode", "url",
         R"({"requests_per_second": 5.0, "burst_size": 2, "max_wait_ms": 100, "method": "GET"})"},
        {"GraphQLNode", "variables",
         R"({"endpoint": "http://127.0.0.1:9/graphql", "timeout_ms": 1000, "auth_type": "bearer",
             "auth_credentials": "t", "query": "{ a }", "operation_name": "Q"})"},
        {"WebhookNode", "start", R"({"path": "/hook", "allowed_methods": ["POST"], "timeout_ms": 1000})"},
        {"WebScrapingNode", "html", R"({"selector": "a", "extract": "text", "limit": 3})"},
        {"WebSocketNode", "message",
         R"({"url": "ws://127.0.0.1:9/", "message_timeout_ms": 1000, "action": "send"})"},
        {"FileReaderNode", "path", R"({"format": "json", "max_size_bytes": 1024})"},
        {"FileWriterNode", "content",
         R"({"path": "/tmp/out.txt", "format": "text", "mode": "append", "create_dirs": false, "atomic": false})"},
        {"CSVProcessorNode", "content",
         R"({"action": "parse", "delimiter": ";", "has_headers": true, "field_mapping": {"a": "b"}})"},
        {"DirectoryReaderNode", "path",
         R"({"recursive": true, "max_depth": 2, "extensions": ["txt"], "glob_patterns": ["*.txt"]})"},
        {"PDFReaderNode", "file_path", R"({"extract_metadata": true, "pages": "1-2"})"},
        {"ExcelReaderNode", "file_path",
         R"({"sheet_name": "S", "sheet_index": 0, "has_header": true, "range": "A1:B2",
             "max_file_size_bytes": 1000000})"},
        {"XMLParserNode", "content", R"({"operation": "xpath", "xpath": "/a"})"},
        {"DocumentStoreNode", "document", R"({"operation": "insert", "collection": "c"})"},
        {"EmbeddedPythonNode", "inputs",
         R"({"code": "y = x", "output_vars": ["y"], "allowed_imports": ["math"], "timeout_seconds": 5})"},
        {"EmbeddedJSNode", "inputs",
         R"({"code": "var y = x;", "output_vars": ["y"], "timeout_ms": 1000, "console_capture": false})"},
        {"SubprocessNode", "stdin_data",
         R"({"command": "cat", "args": [], "allowed_commands": ["cat"], "timeout_seconds": 5,
             "capture_stderr": false, "working_dir": "/tmp", "env": {"A": "1"}})"},
        {"CodeValidationNode", "code", R"({"language": "json"})"},
        {"StreamProducerNode", "data", R"({"batch_size": 10})"},
        {"StreamConsumerNode", "items", R"({"operation": "sum"})"},
        {"StreamTransformNode", "items", R"({"operation": "sort", "field": "n", "ascending": false})"},
        {"StreamTransformNode", "items", R"({"operation": "filter_field", "field": "k", "value": 1})"},
        {"StreamTransformNode", "items", R"({"operation": "take", "count": 2, "expression": "n"})"},
        {"FilterNode", "data", R"({"expression": {"field": "n", "op": "gt", "value": 1}})"},
        {"LLMNode", "prompt", R"({"ungoverned": true, "max_retries": 1, "retry_backoff_ms": 10, "timeout_ms": 1000})"},
        {"EmbeddingNode", "text", R"({"ungoverned": false, "timeout_ms": 1000})"},
        {"SentimentNode", "text",
         R"({"temperature": 0.2, "timeout_ms": 1000, "include_reasoning": false, "aspects": ["price"]})"},
        {"ClassificationNode", "text",
         R"({"ungoverned": true, "temperature": 0.1, "timeout_ms": 1000, "labels": ["a", "b"], "examples": [],
             "multi_label": true})"},
        {"SummarizationNode", "text",
         R"({"temperature": 0.3, "timeout_ms": 1000, "mode": "extractive", "length": "short", "language": "en",
             "focus_topics": ["cost"]})"},
        {"TextToSpeechNode", "text", R"({"ungoverned": true})"},
        {"ImageGenerationNode", "prompt", R"({"ungoverned": true})"},
        {"AudioNode", "audio", R"({"ungoverned": true})"},
        {"VisionNode", "image", R"({"ungoverned": true})"},
        {"VectorQueryNode", "query_vector", R"({"collection": "c", "metric": "cosine"})"},
        {"VectorUpsertNode", "vectors", R"({"collection": "c", "dimension": 3})"},
        {"VectorDeleteNode", "ids", R"({"collection": "c"})"},
        {"RedisCommandNode", "command", R"({"command": "GET", "args": ["k"]})"},
        {"RedisPubSubNode", "message", R"({"mode": "publish", "channel": "c"})"},
        {"RedisStreamNode", "entries", R"({"operation": "add", "stream": "s"})"},
        {"TextSplitterNode", "text", R"({"strategy": "sentence", "chunk_size": 100, "overlap": 10})"},
        {"ContextAssemblerNode", "chunks", R"({"max_tokens": 100, "separator": "\n"})"},
        {"DocumentLoaderNode", "content", R"({"source_type": "string"})"},
        {"EmbeddingStoreNode", "chunks", R"({"collection": "c", "top_k": 3, "max_context_tokens": 100})"},
        {"VectorSearchNode", "", R"({"collection": "c", "top_k": 3, "max_context_tokens": 100})"},
        {"RAGPipelineNode", "", R"({"collection": "c", "top_k": 3, "max_context_tokens": 100})"},
        {"RerankNode", "", "{}"},
        {"KubernetesNode", "operation",
         R"({"api_server": "http://127.0.0.1:9", "default_namespace": "ns", "bearer_token": "t"})"},
        {"DockerNode", "operation", R"({"api_url": "http://127.0.0.1:9"})"},
        {"EdgeWarmingNode", "operation", R"({"concurrency": 2, "timeout_seconds": 1})"},
        {"EdgeMigrationNode", "", "{}"},
        {"EdgeMonitoringNode", "operation",
         R"({"cpu_degraded_threshold": 0.6, "cpu_unhealthy_threshold": 0.9, "memory_degraded_threshold": 0.7,
             "memory_unhealthy_threshold": 0.95})"},
        {"EdgeCoordinationNode", "operation", R"({"quorum_fraction": 0.6})"},
        {"EdgeStateMachineNode", "", "{}"},
        {"EdgeDataNode", "", "{}"},
        {"ResourceScalerNode", "operation",
         R"({"min_instances": 1, "max_instances": 4, "target_cpu_percent": 60.0, "cooldown_seconds": 30})"},
        {"ResourceAnalyzerNode", "operation", R"({"trend_threshold": 0.1})"},
        {"ResourceOptimizerNode", "operation",
         R"({"high_cpu_threshold": 0.8, "low_cpu_threshold": 0.2, "high_memory_threshold": 0.8,
             "low_memory_threshold": 0.2})"},
        {"CloudNode", "operation", R"({"base_url": "http://127.0.0.1:9", "provider": "generic", "api_key": "k"})"},
        {"PlatformNode", "operation", R"({"allowed_env_vars": ["HOME"]})"},
        {"JWTAuthNode", "mode", R"({"allow_asymmetric_signing": false})"},
        {"JWTAuthNode", "mode",
         R"({"allow_asymmetric_signing": true, "max_asymmetric_signs_per_minute": 10,
             "max_process_asymmetric_signs_per_minute": 600})"},
        {"SecurityEventNode", "event_type", R"({"alert_threshold": "warning"})"},
        {"UserManagementNode", "", "{}"},
        {"ThreatDetectionNode", "request_data", R"({"rate_threshold": 50})"},
        {"BehaviorAnalysisNode", "session_data", R"({"anomaly_threshold": 0.7})"},
        {"OAuth2Node", "", "{}"},
        {"SessionManagerNode", "", "{}"},
        {"TokenGenerationNode", "", "{}"},
        {"CredentialValidatorNode", "", "{}"},
        {"MFANode", "", "{}"},
        {"SSONode", "", "{}"},
        {"DirectoryIntegrationNode", "", "{}"},
        {"APIKeyAuthNode", "", "{}"},
        {"AuthFlowNode", "", "{}"},
        {"EncryptionNode", "", "{}"},
        {"CertificateNode", "", "{}"},
        {"DataMaskingNode", "", "{}"},
        {"OutputEncodingNode", "", "{}"},
        {"SecretRotationNode", "", "{}"},
        {"ComplianceCheckNode", "", "{}"},
        {"InputSanitizationNode", "", "{}"},
        {"SignatureVerificationNode", "", "{}"},
        {"HashingNode", "", "{}"},
        {"EnterpriseAuditLoggerNode", "event_type", R"({"signing_key": "k"})"},
        {"BatchProcessorNode", "items", R"({"batch_size": 10, "concurrency": 2, "on_error": "retry", "retry_attempts": 1})"},
        {"EnterpriseMCPExecutorNode", "service_id",
         R"({"timeout_seconds": 5, "retry_on_failure": true, "stdio_allow_list": ["stdio://node/server.mjs"]})"},
        {"DataLineageNode", "", "{}"},
        {"DataRetentionPolicyNode", "", "{}"},
        {"GDPRComplianceNode", "", "{}"},
        {"TenantAssignmentNode", "", "{}"},
        {"MCPServiceDiscoveryNode", "", "{}"},
        {"SagaStepNode", "step_id", R"({"timeout_seconds": 5})"},
        {"TwoPhaseCommitCoordinatorNode", "operation", R"({"timeout_seconds": 5})"},
        {"TransactionContextNode", "operation", R"({"timeout_seconds": 5})"},
        {"DistributedTransactionManagerNode", "operation", R"({"timeout_seconds": 5})"},
        {"HealthCheckNode", "targets", R"({"default_timeout_ms": 100})"},
        {"TransactionMonitorNode", "", "{}"},
        {"RaceConditionDetectorNode", "", "{}"},
        {"AlertNode", "", R"({"max_retries": 1})"},
        {"MetricsCollectorNode", "", "{}"},
        {"PerformanceAnomalyNode", "", "{}"},
        {"LogProcessorNode", "", "{}"},
        {"DeadlockDetectorNode", "", "{}"},
        {"ConnectionDashboardNode", "", "{}"},
        {"PerformanceBenchmarkNode", "", "{}"},
        {"SlackAlertNode", "", R"({"max_retries": 1})"},
        {"TeamsAlertNode", "", R"({"max_retries": 1})"},
        {"DiscordAlertNode", "", R"({"max_retries": 1})"},
        {"EmailAlertNode", "", R"({"max_retries": 1})"},
        {"PagerDutyAlertNode", "", R"({"max_retries": 1, "events_url": "http://127.0.0.1:9/v2/enqueue"})"},
        {"DatabaseConnectionNode", "action",
         R"({"connection_string": "sqlite::memory:", "connection_string_env": "DB_URL", "pool_key": "p",
             "max_connections": 2, "min_connections": 1, "connect_timeout_ms": 1000, "idle_timeout_ms": 1000,
             "max_lifetime_ms": 1000})"},
        {"SQLQueryNode", "params", R"({"query": "SELECT 1", "param_style": "named", "max_rows": 5, "timeout_ms": 100})"},
        {"SQLTransactionNode", "queries",
         R"({"isolation_level": "serializable", "savepoint_name": "sp", "idle_timeout_ms": 1000})"},
        {"GraphDatabaseNode", "properties", "{}"},
        {"KafkaProducerNode", "value", "{}"},
        {"KafkaConsumerNode", "topic", "{}"},
        {"KafkaStreamNode", "source_topic", "{}"},
        {"CacheGetNode", "key", "{}"},
        {"CacheSetNode", "value", R"({"default_ttl_secs": 60})"},
        {"CacheInvalidateNode", "pattern", "{}"},
    };
    const core::NodeRegistry registry = core::make_builtin_registry();
    // Collects the types that have a row, for comparison with the family lists after the loop.
    std::set<std::string_view> covered;
    for (const auto& c : cases) {
        // Adds the type and its settings to a failure message, as the assertions below look the
        // same for each row.
        SCOPED_TRACE(std::string(c.type) + " " + std::string(c.config));
        covered.insert(c.type);
        // Each row runs twice, first as written and then with one unknown setting added. The
        // second pass shows that the clean result of the first is not due to a check that accepts
        // any name.
        for (const bool misspelt : {false, true}) {
            core::ValueMap config = testing::inputs_of(c.config);
            // The name is close to the real "timeout_ms", the kind of slip the check is there to
            // catch. It has to be a name that no type in the table declares as an input.
            if (misspelt) config.insert_or_assign(std::string_view("timeout_msec"), core::Value(std::int64_t{5}));
            core::WorkflowBuilder builder;
            // The source node supplies the far end of the connection. The configuration is moved
            // from here on and must not be read again in this pass.
            builder.add_node("NoOpNode", "source").add_node(std::string(c.type), "node", std::move(config));
            std::string input(c.input);
            // An empty input in the row means the first port in the type's metadata, so that row
            // follows the registry if its first port is renamed.
            if (input.empty()) {
                const core::NodeMetadata* metadata = registry.metadata(c.type);
                // Both conditions are needed before taking the first input: the type must be
                // registered and must list at least one port.
                ASSERT_TRUE(metadata != nullptr && !metadata->inputs.empty());
                input = std::string(metadata->inputs.front().name.view());
            }
            builder.connect("source", "out", "node", input);
            // Building consumes the builder, hence the move; each pass makes a new one.
            auto built = std::move(builder).build(registry);
            ASSERT_TRUE(built) << built.error().to_string();
            // A reference into the workflow owned by the build result, which therefore has to stay
            // alive to the end of the pass.
            const core::Workflow& wf = **built;
            // The lookup is dereferenced directly because a node named "node" was added above.
            const core::NodeIndex index = *wf.index_of("node");
            core::NodeOutputs produced;
            // The source's output is written by hand, so nothing has to run. The value 1 does not
            // suit many of the ports, such as a list of items, but the check compares names and
            // not types.
            produced["source"].insert_or_assign(std::string_view("out"), core::Value(std::int64_t{1}));
            // Joins the configuration with the connected value, as happens before a node runs, so
            // the configured settings appear among the inputs that are checked.
            const core::ValueMap inputs = core::assemble_node_inputs(wf, index, produced, {});
            // The result must be exactly this list: empty for the row as written, and just the
            // added name on the second pass. A valid setting reported beside the misspelt one
            // would fail too.
            const std::vector<std::string> expected =
                misspelt ? std::vector<std::string>{"timeout_msec"} : std::vector<std::string>{};
            // Works the names out from the assembled inputs. The expectation after it asks the
            // built workflow for its stored answer, and the two must agree.
            EXPECT_EQ(core::unknown_input_names(*wf.node(index).node, inputs, wf.incoming(index)), expected);
            // What the runtime's check uses, worked out when the workflow was built.
            EXPECT_EQ(wf.unknown_config_inputs(index), expected);
        }
    }
    // Every type of these families has its case.
    for (const std::span<const std::string_view> family :
         {std::span<const std::string_view>(type_names::kHttp), std::span<const std::string_view>(type_names::kFile),
          std::span<const std::string_view>(type_names::kCode), std::span<const std::string_view>(type_names::kStreaming),
          std::span<const std::string_view>(type_names::kTransform),
          std::span<const std::string_view>(type_names::kDocumentStore), std::span<const std::string_view>(type_names::kAi),
          std::span<const std::string_view>(type_names::kVector), std::span<const std::string_view>(type_names::kRag),
          std::span<const std::string_view>(type_names::kRedis),
          std::span<const std::string_view>(type_names::kEdge), std::span<const std::string_view>(type_names::kAuth),
          std::span<const std::string_view>(type_names::kAdmin),
          std::span<const std::string_view>(type_names::kSecurity),
          std::span<const std::string_view>(type_names::kMonitoring),
          std::span<const std::string_view>(type_names::kAlerts),
          std::span<const std::string_view>(type_names::kSql),
          std::span<const std::string_view>(type_names::kEnterprise),
          std::span<const std::string_view>(type_names::kGraphDb), std::span<const std::string_view>(type_names::kKafka),
          std::span<const std::string_view>(type_names::kCache)}) {
        // A type without a row is reported by its name. Viewing the lists as spans gives them one
        // type, so a single loop can go through them.
        for (std::string_view name : family) EXPECT_TRUE(covered.contains(name)) << name;
    }
}

// The Kafka nodes of one registry share one message log and the graph nodes
// one graph; another registry has its own. The cache is the process's.
TEST(NodeLibraryRegistration, KafkaGraphAndCacheStores) {
    const core::NodeRegistry first = core::make_builtin_registry();
    const core::NodeRegistry second = core::make_builtin_registry();
    // The families are taken from the library's own name lists, so a type added to one of them is
    // checked here without a change to the test.
    for (const auto& [family, category] : {std::pair<std::span<const std::string_view>, std::string_view>{
                                               type_names::kKafka, "kafka"},
                                           {type_names::kGraphDb, "graph_db"},
                                           {type_names::kCache, "cache"}}) {
        for (std::string_view name : family) {
            const core::NodeMetadata* m = first.metadata(name);
            ASSERT_NE(m, nullptr) << name;
            EXPECT_EQ(m->category, category);
            EXPECT_EQ(m->version, "0.1.0");
            EXPECT_EQ(m->author, "Vantiro Authors");
            // No settings are given, so each of these types must be able to start from its
            // defaults.
            auto node = first.create(name, {});
            ASSERT_TRUE(node) << name;
            EXPECT_EQ((*node)->type_name(), name);
        }
    }
    // Makes a new node for each call. Whatever carries over from one call to the next therefore
    // lives in a store outside the node, which is what this test is after.
    const auto run = [](const core::NodeRegistry& registry, std::string_view type, std::string_view inputs) {
        auto node = registry.create(type, {});
        EXPECT_TRUE(node) << type;
        return testing::outcome_json(testing::run_node(**node, testing::inputs_of(inputs)));
    };
    // The first message of a new topic gets offset 0 in partition 0.
    EXPECT_EQ(run(first, "KafkaProducerNode", R"({"topic": "t", "value": "v"})"),
              R"({"offset":0,"partition":0,"sent":true,"topic":"t"})");
    const char* read = R"({"topic": "t", "group_id": "g", "max_messages": 0})";
    EXPECT_EQ(run(second, "KafkaConsumerNode", read), R"({"count":0,"messages":[],"topic":"t"})");
    // A stream node of the first registry finds the one message that a different node produced,
    // and copies it to "u", so the processed count is 1.
    EXPECT_EQ(run(first, "KafkaStreamNode", R"({"source_topic": "t", "target_topic": "u", "group_id": "g"})"),
              R"({"processed_count":1,"source_topic":"t","target_topic":"u"})");
    EXPECT_EQ(run(first, "GraphDatabaseNode", R"({"operation": "create_node", "labels": ["A"]})"),
              R"({"count":1,"node_id":"node_1","result":null,"success":true})");
    // The second registry looks for the label just created in the first and matches nothing. An
    // empty match is still a success.
    EXPECT_EQ(run(second, "GraphDatabaseNode", R"({"operation": "match", "labels": ["A"]})"),
              R"({"count":0,"result":[],"success":true})");
    // The cache outlives this test's registries, so the key has a name of its own to keep it apart
    // from keys used elsewhere in the process.
    EXPECT_EQ(run(first, "CacheSetNode", R"({"key": "registration-stores", "value": 1})"),
              R"({"key":"registration-stores","success":true})");
    // Removing through the second registry what the first one set gives a count of 1, which proves
    // the cache is shared. It also takes the key out again, so nothing is left behind for later
    // tests.
    EXPECT_EQ(run(second, "CacheInvalidateNode", R"({"key": "registration-stores"})"), R"({"removed_count":1})");
}

// Checks the names and categories first, then the places where a type's metadata and its created
// node differ, and finally the settings refused at creation.
TEST(NodeLibraryRegistration, AlertAndMonitoringTypesAreRegistered) {
    const core::NodeRegistry registry = core::make_builtin_registry();
    // The plain AlertNode belongs to "monitoring", while the five alert types named after a
    // channel are in "alerts".
    for (const auto& [name, category] :
         {std::pair<std::string_view, std::string_view>{"SlackAlertNode", "alerts"},
          {"TeamsAlertNode", "alerts"}, {"DiscordAlertNode", "alerts"}, {"EmailAlertNode", "alerts"},
          {"PagerDutyAlertNode", "alerts"}, {"AlertNode", "monitoring"}, {"MetricsCollectorNode", "monitoring"},
          {"LogProcessorNode", "monitoring"}, {"DeadlockDetectorNode", "monitoring"},
          {"ConnectionDashboardNode", "monitoring"}, {"PerformanceBenchmarkNode", "monitoring"},
          {"PerformanceAnomalyNode", "monitoring"}, {"HealthCheckNode", "monitoring"},
          {"TransactionMonitorNode", "monitoring"}, {"RaceConditionDetectorNode", "monitoring"}}) {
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
    // A negative retry count is refused when the node is created, before an alert could be sent.
    EXPECT_FALSE(registry.create("SlackAlertNode", core::ValueMap{{"max_retries", core::Value(-1)}}));

    // The transaction monitor declares a batch input and two outputs more
    // than the registry lists; only the two event inputs are required.
    EXPECT_EQ(registry.metadata("TransactionMonitorNode")->inputs.size(), 4u);
    EXPECT_EQ(registry.metadata("TransactionMonitorNode")->outputs.size(), 4u);
    // An unrelated setting does not stop creation. Unknown names are reported by the strict input
    // check tested above, not by the registry.
    auto monitor = registry.create("TransactionMonitorNode", core::ValueMap{{"unrelated", core::Value(1)}});
    ASSERT_TRUE(monitor);
    // Collects name and required flag together, so that one comparison covers the set of ports,
    // their order and which of them are required.
    std::vector<std::pair<std::string_view, bool>> declared;
    for (const core::ParamDef& p : (*monitor)->input_params()) declared.emplace_back(p.name.view(), p.required);
    // Five inputs against the four in the metadata: "transactions" is the batch input that the
    // registry leaves out.
    EXPECT_EQ(declared, (std::vector<std::pair<std::string_view, bool>>{
                            {"transaction_id", true}, {"operation", true}, {"metadata", false},
                            {"duration_ms", false}, {"transactions", false}}));
    std::vector<std::string_view> produced;
    for (const core::ParamDef& p : (*monitor)->output_params()) produced.push_back(p.name.view());
    // Six outputs against four in the metadata. The order is compared as well, so a new output has
    // to be added here in its place.
    EXPECT_EQ(produced, (std::vector<std::string_view>{"status", "duration_ms", "step_count", "success_rate",
                                                       "settled_transactions", "active_transactions"}));
    auto race = registry.create("RaceConditionDetectorNode", {});
    ASSERT_TRUE(race);
    // The size is asserted first because the next lines index both ports.
    ASSERT_EQ((*race)->input_params().size(), 2u);
    EXPECT_TRUE((*race)->input_params()[0].required);
    EXPECT_FALSE((*race)->input_params()[1].required);
    // The second port is optional and has no default, so leaving it out supplies no value in its
    // place.
    EXPECT_FALSE((*race)->input_params()[1].default_value);
    EXPECT_EQ(registry.metadata("HealthCheckNode")->tags,
              (std::vector<std::string>{"monitoring", "health", "http", "tcp"}));
    auto refused = registry.create("HealthCheckNode", core::ValueMap{{"default_timeout_ms", core::Value(-1)}});
    // A negative timeout is refused at creation, and the error must exist before its text is read.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "invalid input 'default_timeout_ms': expected non-negative integer, got -1");
    // Zero is accepted, so the lower limit lies between -1 and 0, in line with the "non-negative"
    // in the message above.
    EXPECT_TRUE(registry.create("HealthCheckNode", core::ValueMap{{"default_timeout_ms", core::Value(0)}}));
}

}  // namespace
}  // namespace vantiro::nodes
