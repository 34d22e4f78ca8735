/*
 * Fills a registry by walking one constant table, whose rows pair a label with a function that
 * enters one or more node types. Most rows point straight at a family's own function; the HTTP and
 * monitoring rows use local ones that group several registrations, and rows with nothing to add
 * share one empty function. The registry is the only thing passed from step to step, so a row can
 * affect a later one by taking a type name first. Row order therefore decides which factory a
 * repeated name ends up with, and moving a row can change behaviour without an error.
 */
#include "nodes/registration.hpp"

#include <array>
#include <string_view>

#include "nodes/ai/ai_nodes.hpp"
#include "nodes/alerts/alert_nodes.hpp"
#include "nodes/auth/auth_family.hpp"
#include "nodes/code/code_nodes.hpp"
#include "nodes/common/outbound_policy.hpp"
#include "nodes/document_store/document_store_nodes.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"
#include "nodes/file/file_nodes.hpp"
#include "nodes/http/http_nodes.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"
#include "nodes/redis/redis_nodes.hpp"
#include "nodes/retrieval/retrieval_nodes.hpp"
#include "nodes/spreadsheet/spreadsheet_nodes.hpp"
#include "nodes/sql/sql_nodes.hpp"
#include "nodes/security/security_family.hpp"
#include "nodes/streaming/stream_nodes.hpp"
#include "nodes/transaction/transaction_nodes.hpp"
#include "nodes/transform/transform_nodes.hpp"
#include "nodes/vector/vector_nodes.hpp"
#include "nodes/web/outbound_hook.hpp"
#include "nodes/web/web_nodes.hpp"

namespace vantiro::nodes {
namespace {

// A step whose family is not part of the engine yet.
void pending(core::NodeRegistry& /*registry*/) {}

// Step 1, in this order: HTTPRequest, GraphQL, WebSocket, Webhook, HTTPBatch,
// RateLimitedAPI, WebScraping.
void register_http(core::NodeRegistry& registry) {
    // The scraping and WebSocket nodes take the library's one allow-list.
    web::set_outbound_policy_source(&outbound_policy);
    // The policy source is set before these four calls, so it is in place by the time a node can
    // be created from this registry. It is handed over without the registry, so filling a second
    // registry sets the same function again.
    register_http_family(registry);
    register_websocket(registry);
    register_webhook(registry);
    register_web_scraping(registry);
}

// Step 18, in this order: HealthCheck, MetricsCollector, LogProcessor,
// PerformanceBenchmark, TransactionMonitor, DeadlockDetector,
// RaceConditionDetector, PerformanceAnomaly, ConnectionDashboard, Alert.
void register_monitoring(core::NodeRegistry& registry) {
    (void)registry.register_factory(monitoring::make_health_check_factory());
    (void)registry.register_factory(monitoring::make_metrics_collector_factory());
    (void)registry.register_factory(monitoring::make_log_processor_factory());
    (void)registry.register_factory(monitoring::make_performance_benchmark_factory());
    (void)registry.register_factory(monitoring::make_transaction_monitor_factory());
    (void)registry.register_factory(monitoring::make_deadlock_detector_factory());
    (void)registry.register_factory(monitoring::make_race_condition_detector_factory());
    (void)registry.register_factory(monitoring::make_performance_anomaly_factory());
    (void)registry.register_factory(monitoring::make_connection_dashboard_factory());
    (void)registry.register_factory(alerts::make_alert_factory());
}

// One row of the table. The table is a compile-time constant, so `types` should view a string
// literal and `run` must be a plain function or a lambda without captures. A step that needs a
// shared store has to build or find it inside its function, because the row has no place to carry
// one.
struct Step {
    // The loop does not read this text, so editing it changes no registration. A type added to a
    // step's function does not appear here by itself and has to be written in by hand.
    std::string_view types;  // what the step registers, for readers of this table
    // Must not be null, because the loop calls it unchecked. The array's size is written out as
    // 53: a row removed without lowering that number would leave a last element with a null `run`,
    // and a row added without raising it does not compile. A family with nothing to register yet
    // therefore points at `pending` and keeps its place.
    RegistrationStep run;
};

// The order is fixed: a type name registered twice keeps its first factory
// (the security family's TokenGenerationNode yields to the auth family's).
constexpr std::array<Step, 53> kSteps = {{
    {"http: HTTPRequest, GraphQL, WebSocket, Webhook, HTTPBatch, RateLimitedAPI, WebScraping", register_http},
    {"kafka: shared message log, KafkaProducer, KafkaConsumer, KafkaStream", pending},
    {"file: FileReaderNode", register_file_reader},
    {"file: FileWriterNode", register_file_writer},
    {"file: CSVProcessorNode", register_csv_processor},
    {"file: DirectoryReaderNode", register_directory_reader},
    {"file: XMLParserNode", register_xml_parser},
    {"file: ExcelReaderNode", register_excel_reader},
    {"file: PDFReaderNode", register_pdf_reader},
    {"ai: LLM, Embedding, Classification, Sentiment, Summarization, Vision, Audio, ImageGeneration, TextToSpeech",
     register_ai_family},
    {"sql: DatabaseConnectionNode", sql::register_database_connection},
    {"sql: SQLQueryNode", sql::register_sql_query},
    {"sql: SQLTransactionNode", sql::register_sql_transaction},
    {"admin: UserManagementNode", auth::register_user_management_node},
    {"admin: SecurityEventNode", auth::register_security_event_node},
    {"alerts: Discord, Slack, Teams, Email, PagerDuty", alerts::register_alert_nodes},
    {"auth: JWTAuth ... AuthFlow, shared directory, DirectoryIntegration", auth::register_auth_nodes},
    {"monitoring: HealthCheck ... AlertNode", register_monitoring},
    {"transaction: TransactionContext ... DistributedTransactionManager", transaction::register_transaction_nodes},
    {"security: Encryption ... BehaviorAnalysis", security::register_security_nodes},
    {"edge: Kubernetes ... EdgeMigration", register_edge_nodes},
    {"enterprise: BatchProcessorNode", enterprise::register_batch_processor},
    {"enterprise: DataLineageNode", enterprise::register_data_lineage},
    {"enterprise: EnterpriseAuditLoggerNode", enterprise::register_audit_logger},
    {"enterprise: TenantAssignmentNode", enterprise::register_tenant_assignment},
    {"enterprise: MCPServiceDiscoveryNode", enterprise::register_mcp_service_discovery},
    {"enterprise: EnterpriseMCPExecutorNode", enterprise::register_mcp_executor},
    {"enterprise: DataRetentionPolicyNode", enterprise::register_data_retention},
    {"enterprise: GDPRComplianceNode", enterprise::register_gdpr_compliance},
    {"code: EmbeddedPythonNode", register_python_code},
    {"code: EmbeddedJSNode", register_js_code},
    {"code: SubprocessNode", register_subprocess},
    {"code: CodeValidationNode", register_code_validation},
    {"cache: CacheGetNode", pending},
    {"cache: CacheSetNode", pending},
    {"cache: CacheInvalidateNode", pending},
    {"rag: TextSplitterNode", register_text_splitter},
    {"rag: EmbeddingStoreNode", register_embedding_store},
    {"rag: VectorSearchNode", register_vector_search},
    {"rag: DocumentLoaderNode", register_document_loader},
    {"rag: ContextAssemblerNode", register_context_assembler},
    {"rag: RerankNode", register_rerank},
    {"rag: RAGPipelineNode", register_rag_pipeline},
    {"redis: shared store, RedisCommand, RedisPubSub, RedisStream", register_redis_family},
    {"streaming: StreamProducerNode", register_stream_producer},
    {"streaming: StreamConsumerNode", register_stream_consumer},
    {"streaming: StreamTransformNode", register_stream_transform},
    {"transform: FilterNode", register_filter},
    // The three vector types share one store, so their one step registers
    // all three and the next two have nothing left to add.
    {"vector: shared vector store, VectorUpsertNode, VectorQueryNode, VectorDeleteNode", register_vector_family},
    {"vector: (VectorQueryNode, with the upsert step)", pending},
    {"vector: (VectorDeleteNode, with the upsert step)", pending},
    {"graph_db: GraphDatabaseNode", pending},
    {"document_store: shared document store, DocumentStoreNode", register_document_store},
}};

}  // namespace

// Expects the core types to be in the registry already, so that a core name wins over the same
// name here. A second call on the same registry leaves the first factories in place, since names
// already present are refused, though the steps run again in full.
void register_node_library(core::NodeRegistry& registry) {
    // Steps return nothing, so a refused name does not stop the loop or show up here. The shared
    // vector store is an example of uneven rows: step 49 enters its three types, and steps 50 and
    // 51 run without effect so that the later rows keep their numbers.
    for (const Step& step : kSteps) step.run(registry);
}

}  // namespace vantiro::nodes
