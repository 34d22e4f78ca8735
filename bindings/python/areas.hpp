#pragma once
// The registration routine of each area of the module, one per room. The
// module runs them in the order of its list (module.cpp), which is also the
// order of `__all__`.
//
// Each routine is defined in its room with its qualified name
// (`bool py::register_core_classes(PyObject* module) {...}`), so a definition
// whose name differs from its declaration here fails to compile, and a name in
// the module's list that is not declared here fails too: an area can never be
// dropped silently.
#include <Python.h>

namespace vantiro::py {

// core/: NodeRegistry, WorkflowBuilder, Workflow, Runtime, RuntimeConfig,
// ExecuteOpts, ExecutionContext.
bool register_core_classes(PyObject* module);
// infra/: the workflow infrastructure records, stores, templates, versions,
// cron schedules and metrics.
bool register_workflow_infra_classes(PyObject* module);
// events/: DomainEvent, InMemoryEventBus, EventBridge.
bool register_event_bus_classes(PyObject* module);
// events/: NatsEventBus.
bool register_nats_event_bus_classes(PyObject* module);
// infra/: the durable stores: SqliteCheckpointStore, PostgresCheckpointStore,
// PostgresExecutionStore, PostgresDlq.
bool register_durability_store_classes(PyObject* module);
// infra/: sagas, InMemorySagaStore, IdempotencyKeyStrategy, WorkflowTask,
// TaskStatus, TaskInfo, InProcessTaskQueue, InfraLevel, ShutdownToken, EventLoopWatchdog,
// ConfiguredInfra, configure_from_env, configure_from_env_full.
bool register_infra_classes(PyObject* module);
// infra/: Lease, InMemoryDistributedLock, SqlxDistributedLock and the lock
// exceptions DistributedLockError, LockAcquireTimeout, LeaseStale.
bool register_distributed_lock_classes(PyObject* module);
// infra/: SqlxTaskQueue.
bool register_task_queue_classes(PyObject* module);
// core/: is_governance_required, set_governance_required,
// clear_governance_required_override.
bool add_governance_required_functions(PyObject* module);

// infra/: WorkflowScheduler, WorkflowSchedulerBuilder and the scheduler
// exceptions SchedulerError, InvalidCron, ScheduleNotFound.
bool register_workflow_scheduler_classes(PyObject* module);

// mcp/: JsonRpcId, JsonRpcRequest, JsonRpcResponse, JsonRpcError, the four
// McpCanonical* info classes, PermissionManager, ElicitationSystem and the
// four elicitation exception types.
bool register_mcp_classes(PyObject* module);
// mcp/: McpTransport, McpClient, stdio_transport, http_transport,
// sse_transport.
bool register_mcp_client_classes(PyObject* module);
// mcp/: McpToolPolicy, McpGovernanceConfig, McpGovernanceEnforcer,
// McpGovernanceMiddleware.
bool register_mcp_governance_classes(PyObject* module);
// mcp/: OAuth2Client, OAuth2AuthRequest, OAuth2TokenResponse.
bool register_mcp_oauth_classes(PyObject* module);

// tarnwell/: the database framework: TarnWell, LazyTarnWell, TarnWellConfig,
// PoolSize, PoolMetrics, ModelDefinition, FieldDef, FieldType, the query,
// tenancy and write-scope records, the classification classes, the caller
// clearance functions and the two typed exceptions.
bool register_tarnwell_classes(PyObject* module);

// diagnostics/: the retrieval diagnostics: QueryEval.
bool register_rag_diagnostics_classes(PyObject* module);
// tarnwell/: retrieval provenance: DerivesFromEdge and the functions of
// vantiro.rag_provenance.
bool register_rag_provenance_classes(PyObject* module);

#ifdef VANTIRO_PLUMBING_PROBE
// testing/: the internal probe of the class plumbing, for its tests; built
// only with the tests, never public.
bool add_plumbing_probe(PyObject* module);
// testing/: `_vantiro._diag_probe`, a process-wide capture of diagnostic
// events for the tests.
bool add_diag_probe(PyObject* module);
// testing/: `_vantiro._infra_probe`, the JSON conversions for their tests.
bool add_infra_probe(PyObject* module);
#endif

}  // namespace vantiro::py
