/*
 * Lists the library's node type names as compile-time arrays, one per family, and gathers them in
 * one table that pairs each family name with a view of its array. Code that needs the names can
 * walk the table, or use a single array when it wants just one family. The data is constant and
 * needs no setup. The names are plain strings with no compile-time link to the node classes, so
 * renaming a node means changing its entry here too.
 */
#pragma once
// The type names of the node library, by family (the source folders of the
// library). Each is what the node's type_name() returns and the key of its
// factory in a registry.
#include <array>
#include <span>
#include <string_view>

namespace vantiro::nodes {

// Owns nothing: family and names only refer to storage elsewhere. In kLibraryTypeNames they point
// at string literals and at the constant arrays below, which last as long as the program. An entry
// built from a temporary array would be left dangling.
struct FamilyTypeNames {
    std::string_view family;
    std::span<const std::string_view> names;
};

namespace type_names {
// The length is written out by hand. One name too many does not compile, but one too few does, and
// leaves an empty string_view at the end: a length of 8 with these seven names would give an empty
// eighth entry. Change the length together with the list.
inline constexpr std::array<std::string_view, 7> kFile = {
    "FileReaderNode", "FileWriterNode", "CSVProcessorNode", "DirectoryReaderNode",
    "PDFReaderNode",  "ExcelReaderNode", "XMLParserNode"};
// A single name still goes into an array, so that it converts to the same span type as the longer
// families.
inline constexpr std::array<std::string_view, 1> kDocumentStore = {"DocumentStoreNode"};
inline constexpr std::array<std::string_view, 2> kAdmin = {"UserManagementNode", "SecurityEventNode"};
inline constexpr std::array<std::string_view, 9> kAi = {
    "LLMNode", "EmbeddingNode", "SentimentNode", "TextToSpeechNode", "ImageGenerationNode",
    "ClassificationNode", "AudioNode", "VisionNode", "SummarizationNode"};
inline constexpr std::array<std::string_view, 5> kAlerts = {
    "EmailAlertNode", "SlackAlertNode", "TeamsAlertNode", "DiscordAlertNode", "PagerDutyAlertNode"};
// TokenGenerationNode stands here and in kSecurity, so a type name alone does not always identify
// one family. A map from name to family built from the table has to settle which entry wins.
inline constexpr std::array<std::string_view, 10> kAuth = {
    "OAuth2Node", "SessionManagerNode", "TokenGenerationNode", "CredentialValidatorNode", "MFANode",
    "SSONode", "DirectoryIntegrationNode", "APIKeyAuthNode", "AuthFlowNode", "JWTAuthNode"};
inline constexpr std::array<std::string_view, 3> kCache = {"CacheGetNode", "CacheSetNode", "CacheInvalidateNode"};
inline constexpr std::array<std::string_view, 4> kCode = {
    "EmbeddedPythonNode", "EmbeddedJSNode", "SubprocessNode", "CodeValidationNode"};
inline constexpr std::array<std::string_view, 13> kEdge = {
    "KubernetesNode", "DockerNode", "EdgeWarmingNode", "EdgeMigrationNode", "EdgeMonitoringNode",
    "EdgeCoordinationNode", "EdgeStateMachineNode", "EdgeDataNode", "ResourceScalerNode",
    "ResourceAnalyzerNode", "ResourceOptimizerNode", "CloudNode", "PlatformNode"};
inline constexpr std::array<std::string_view, 8> kEnterprise = {
    "EnterpriseAuditLoggerNode", "DataLineageNode", "EnterpriseMCPExecutorNode", "DataRetentionPolicyNode",
    "BatchProcessorNode", "GDPRComplianceNode", "TenantAssignmentNode", "MCPServiceDiscoveryNode"};
inline constexpr std::array<std::string_view, 1> kGraphDb = {"GraphDatabaseNode"};
inline constexpr std::array<std::string_view, 7> kHttp = {
    "HTTPRequestNode", "HTTPBatchNode", "RateLimitedAPINode", "GraphQLNode",
    "WebhookNode", "WebScrapingNode", "WebSocketNode"};
inline constexpr std::array<std::string_view, 3> kKafka = {"KafkaProducerNode", "KafkaConsumerNode", "KafkaStreamNode"};
inline constexpr std::array<std::string_view, 10> kMonitoring = {
    "HealthCheckNode", "LogProcessorNode", "DeadlockDetectorNode", "ConnectionDashboardNode",
    "PerformanceBenchmarkNode", "AlertNode", "MetricsCollectorNode", "PerformanceAnomalyNode",
    "TransactionMonitorNode", "RaceConditionDetectorNode"};
inline constexpr std::array<std::string_view, 7> kRag = {
    "DocumentLoaderNode", "RerankNode", "VectorSearchNode", "RAGPipelineNode",
    "TextSplitterNode", "ContextAssemblerNode", "EmbeddingStoreNode"};
inline constexpr std::array<std::string_view, 3> kRedis = {"RedisCommandNode", "RedisPubSubNode", "RedisStreamNode"};
// Because of the shared TokenGenerationNode, adding up the family sizes gives 120 while there are
// only 119 distinct names. A count of registered types should not be compared with the plain sum.
inline constexpr std::array<std::string_view, 12> kSecurity = {
    "EncryptionNode", "CertificateNode", "DataMaskingNode", "OutputEncodingNode", "SecretRotationNode",
    "ComplianceCheckNode", "ThreatDetectionNode", "TokenGenerationNode", "BehaviorAnalysisNode",
    "InputSanitizationNode", "SignatureVerificationNode", "HashingNode"};
inline constexpr std::array<std::string_view, 3> kSql = {"DatabaseConnectionNode", "SQLQueryNode", "SQLTransactionNode"};
inline constexpr std::array<std::string_view, 3> kStreaming = {
    "StreamConsumerNode", "StreamProducerNode", "StreamTransformNode"};
// TwoPhaseCommitCoordinatorNode has to match, letter for letter, the text that its node returns
// from type_name() and the one its factory puts into the metadata; these are separate literals.
inline constexpr std::array<std::string_view, 5> kTransaction = {
    "SagaCoordinatorNode", "SagaStepNode", "TwoPhaseCommitCoordinatorNode", "TransactionContextNode",
    "DistributedTransactionManagerNode"};
// The same text as kTypeName in the filter node's source, which feeds both its type_name() and its
// metadata.
inline constexpr std::array<std::string_view, 1> kTransform = {"FilterNode"};
// A new family needs an array like this one and also a row in kLibraryTypeNames, whose length of
// 22 must grow with it; an array without a row is not reached by code that walks the table.
inline constexpr std::array<std::string_view, 3> kVector = {"VectorQueryNode", "VectorUpsertNode", "VectorDeleteNode"};
}  // namespace type_names

// The 22 families in name order (120 names; TokenGenerationNode occurs in
// both auth and security, and the auth one is the one registered).
inline constexpr std::array<FamilyTypeNames, 22> kLibraryTypeNames = {{
    {"admin", type_names::kAdmin},           {"ai", type_names::kAi},
    {"alerts", type_names::kAlerts},         {"auth", type_names::kAuth},
    {"cache", type_names::kCache},           {"code", type_names::kCode},
    {"document_store", type_names::kDocumentStore}, {"edge", type_names::kEdge},
    {"enterprise", type_names::kEnterprise}, {"file", type_names::kFile},
    {"graph_db", type_names::kGraphDb},      {"http", type_names::kHttp},
    {"kafka", type_names::kKafka},           {"monitoring", type_names::kMonitoring},
    {"rag", type_names::kRag},               {"redis", type_names::kRedis},
    {"security", type_names::kSecurity},     {"sql", type_names::kSql},
    {"streaming", type_names::kStreaming},   {"transaction", type_names::kTransaction},
    {"transform", type_names::kTransform},   {"vector", type_names::kVector},
}};

}  // namespace vantiro::nodes
