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
                     "InMemorySagaStore", "IdempotencyKeyStrategy", "WorkflowTask", "TaskStatus", "TaskInfo",
                     "InProcessTaskQueue", "InfraLevel"] + OPERATIONAL_NAMES + [
                     "ConfiguredInfra", "configure_from_env", "configure_from_env_full"]


def test_infra_names_follow_the_durability_names():
    names = list(_vantiro.__all__)
    start = names.index("PostgresDlq") + 1
    assert names[start:start + len(INFRA_CLASS_NAMES)] == INFRA_CLASS_NAMES
    assert _vantiro.configure_from_env.__text_signature__ == "(registry)"
    assert _vantiro.configure_from_env_full.__doc__.splitlines()[0] == (
        "Auto-configures infrastructure from environment variables and returns")


LOCK_AND_QUEUE_NAMES = ["Lease", "InMemoryDistributedLock", "SqlxDistributedLock", "DistributedLockError",
                        "LockAcquireTimeout", "LeaseStale", "SqlxTaskQueue"]
SCHEDULER_NAMES = ["WorkflowScheduler", "WorkflowSchedulerBuilder", "SchedulerError", "InvalidCron", "ScheduleNotFound"]


def test_lock_queue_and_scheduler_names():
    names = list(_vantiro.__all__)
    start = names.index("configure_from_env_full") + 1
    assert names[start:start + len(LOCK_AND_QUEUE_NAMES)] == LOCK_AND_QUEUE_NAMES
    start = names.index("WorkflowScheduler")
    assert names[start:start + len(SCHEDULER_NAMES)] == SCHEDULER_NAMES
    assert issubclass(_vantiro.LeaseStale, _vantiro.DistributedLockError)
    assert issubclass(_vantiro.DistributedLockError, RuntimeError)
    assert _vantiro.LockAcquireTimeout.__module__ == "_vantiro"
    assert issubclass(_vantiro.ScheduleNotFound, _vantiro.SchedulerError)
    assert issubclass(_vantiro.SchedulerError, RuntimeError)
