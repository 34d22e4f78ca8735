"""The workflow-infrastructure names of the module."""
from vantiro import _vantiro

INFRA_NAMES = [
    "WorkflowSchedule", "CronExpression", "Scheduler", "WorkflowTemplate", "CheckpointPolicy",
    "WorkflowCheckpoint", "InMemoryCheckpointStore", "ExecutionStatus", "ExecutionRecord", "ExecutionQuery",
    "InMemoryExecutionStore", "DeadLetterEntry", "InMemoryDlq", "VersionKey", "VersionInfo",
    "VersionedWorkflowRegistry", "RuntimeMetrics", "ResourceRegistry",
]


def test_names_are_contiguous_in_order():
    names = list(_vantiro.__all__)
    start = names.index("WorkflowSchedule")
    assert names[start:start + len(INFRA_NAMES)] == INFRA_NAMES
    assert all(isinstance(getattr(_vantiro, name), type) for name in INFRA_NAMES)
    assert "_infra_probe" not in names


EVENT_BUS_NAMES = ["DomainEvent", "InMemoryEventBus", "EventBridge", "NatsEventBus"]
DURABILITY_NAMES = ["SqliteCheckpointStore", "PostgresCheckpointStore", "PostgresExecutionStore", "PostgresDlq"]
OPERATIONAL_NAMES = ["ShutdownToken", "EventLoopWatchdog"]


def test_event_bus_and_durability_names_follow_the_infra_names():
    names = list(_vantiro.__all__)
    start = names.index("WorkflowSchedule") + len(INFRA_NAMES)
    following = EVENT_BUS_NAMES + DURABILITY_NAMES
    assert names[start:start + len(following)] == following
    assert "_diag" not in names


INFRA_CLASS_NAMES = ["SagaStepDef", "SagaDefinition", "SagaStepStatus", "SagaStepState", "SagaStatus", "SagaState",
                     "InMemorySagaStore", "IdempotencyKeyStrategy", "InfraLevel"] + OPERATIONAL_NAMES + [
                     "ConfiguredInfra", "configure_from_env", "configure_from_env_full"]


def test_infra_names_follow_the_durability_names():
    names = list(_vantiro.__all__)
    start = names.index("PostgresDlq") + 1
    assert names[start:start + len(INFRA_CLASS_NAMES)] == INFRA_CLASS_NAMES
    assert _vantiro.configure_from_env.__text_signature__ == "(registry)"
    assert _vantiro.configure_from_env_full.__doc__.splitlines()[0] == (
        "Auto-configures infrastructure from environment variables and returns")
