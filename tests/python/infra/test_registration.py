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


def test_event_bus_durability_and_operational_names_follow_the_infra_names():
    names = list(_vantiro.__all__)
    start = names.index("WorkflowSchedule") + len(INFRA_NAMES)
    following = EVENT_BUS_NAMES + DURABILITY_NAMES + OPERATIONAL_NAMES
    assert names[start:start + len(following)] == following
    assert "_diag" not in names
