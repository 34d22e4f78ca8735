"""The record and enumeration classes of durable execution, and ExecutionQuery."""
import re

import pytest

from vantiro import _vantiro

CheckpointPolicy = _vantiro.CheckpointPolicy
ExecutionStatus = _vantiro.ExecutionStatus
ExecutionRecord = _vantiro.ExecutionRecord
WorkflowCheckpoint = _vantiro.WorkflowCheckpoint
DeadLetterEntry = _vantiro.DeadLetterEntry
ExecutionQuery = _vantiro.ExecutionQuery

UTC_SECONDS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


@pytest.mark.parametrize(
    "cls, signature, summary",
    [
        (CheckpointPolicy, "(kind)", "Controls when the runtime persists workflow checkpoints."),
        (ExecutionStatus, "(kind)", "Status of a workflow execution."),
        (ExecutionRecord, "(run_id, workflow_hash, status, node_count)", "A record of a single workflow execution."),
        (WorkflowCheckpoint, "(run_id, workflow_hash)", "Captured state of a workflow execution at a point in time."),
        (DeadLetterEntry, "(run_id, workflow_hash, error)",
         "A single entry in the dead letter queue representing a failed execution."),
        (ExecutionQuery, "()", "Query parameters for searching execution records."),
    ],
)
def test_doc_signatures(cls, signature, summary):
    assert cls.__text_signature__ == signature
    assert cls.__doc__.startswith(summary)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})  # final classes


@pytest.mark.parametrize(
    "text, name",
    [("running", "Running"), ("Running", "Running"), ("completed", "Completed"),
     ("failed", "Failed"), ("Cancelled", "Cancelled"), ("cancelled", "Cancelled")],
)
def test_execution_status_names(text, name):
    status = ExecutionStatus(text)
    assert status.kind == str(status) == name
    assert repr(status) == f'ExecutionStatus("{name}")'
    assert status == ExecutionStatus(name.lower())


@pytest.mark.parametrize("text", ["RUNNING", " running", "done", ""])
def test_execution_status_refuses(text):
    with pytest.raises(ValueError) as info:
        ExecutionStatus(text)
    assert str(info.value) == (
        "execution status must be 'running', 'completed', 'failed', or 'cancelled', got " f'"{text}"')


def test_checkpoint_policy():
    for kind in ("never", "per_level", "per_node"):
        policy = CheckpointPolicy(kind)
        assert str(policy) == kind and repr(policy) == f'CheckpointPolicy("{kind}")'
    with pytest.raises(ValueError) as info:
        CheckpointPolicy("Never")
    assert str(info.value) == "checkpoint policy must be 'never', 'per_level', or 'per_node', got \"Never\""
    never, per_node = CheckpointPolicy("never"), CheckpointPolicy("per_node")
    assert never == CheckpointPolicy("never") and (never != per_node) is True
    assert (never == "never") is False
    with pytest.raises(TypeError):
        never < per_node
    with pytest.raises(TypeError):
        hash(never)
    with pytest.raises(TypeError):
        hash(ExecutionStatus("running"))


def test_new_execution_record():
    record = ExecutionRecord("run-001", "hash", "running", 5)
    assert (record.run_id, record.workflow_hash, record.status, record.node_count) == ("run-001", "hash", "Running", 5)
    assert record.completed_at is None and record.duration_us is None and record.error is None
    assert UTC_SECONDS.match(record.started_at)
    assert record.metadata == {}
    record.metadata["k"] = "v"
    assert record.metadata == {}
    assert repr(record) == str(record) == 'ExecutionRecord(run_id="run-001", status="Running", nodes=5)'
    assert record != ExecutionRecord("run-001", "hash", "running", 5)  # identity only


@pytest.mark.parametrize(
    "args, error, message, parameter",
    [
        (("r", "h", "RUNNING", 1), ValueError, 'invalid status: "RUNNING"', None),
        (("r", "h", "running", -1), OverflowError, None, "node_count"),
        (("r", "h", "running", 2**64), OverflowError, None, "node_count"),
        (("r", "h", "running", "1"), TypeError, None, "node_count"),
        (("r", "h", "nonsense", "1"), TypeError, None, "node_count"),  # types before the status text
        ((None, "h", "running", 1), TypeError, "'None' is not an instance of 'str'", "run_id"),
        (("r", b"h", "running", 1), TypeError, "'bytes' object is not an instance of 'str'", "workflow_hash"),
    ],
)
def test_execution_record_errors(args, error, message, parameter):
    with pytest.raises(error) as info:
        ExecutionRecord(*args)
    if message is not None:
        assert str(info.value) == message
    if parameter is not None:
        assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_new_checkpoint():
    a, b = WorkflowCheckpoint("run-001", "h"), WorkflowCheckpoint(run_id="run-001", workflow_hash="h")
    assert a.checkpoint_id != b.checkpoint_id
    assert re.match(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", a.checkpoint_id)
    assert (a.run_id, a.workflow_hash, a.current_level, a.version) == ("run-001", "h", 0, 1)
    assert a.pending_node_ids == [] and a.completed_nodes == {}
    assert UTC_SECONDS.match(a.created_at)
    a.pending_node_ids.append("x")
    a.completed_nodes["n"] = {}
    assert a.pending_node_ids == [] and a.completed_nodes == {}
    assert repr(a) == 'WorkflowCheckpoint(run_id="run-001", level=0, completed=0, pending=0)'
    with pytest.raises(AttributeError):
        a.current_level = 3


def test_new_dead_letter_entry():
    entry = DeadLetterEntry("run-1", "h", 'boom "quoted"\n')
    assert entry.id == "" and entry.retry_count == 0
    assert UTC_SECONDS.match(entry.failed_at)
    assert repr(entry) == 'DeadLetterEntry(run_id="run-1", error="boom \\"quoted\\"\\n", retries=0)'


def test_query_builders_copy():
    base = ExecutionQuery()
    limited = base.with_limit(10)
    assert repr(base) == "ExecutionQuery(limit=100)"
    assert repr(limited) == "ExecutionQuery(limit=10)"
    chained = base.with_status("failed").with_since("a").with_until("b").with_workflow_hash(hash="h")
    assert repr(chained) == "ExecutionQuery(limit=100)"
    assert ExecutionQuery.with_workflow_hash.__text_signature__ == "($self, hash)"


@pytest.mark.parametrize("text", ["FAILED", " failed", "done"])
def test_query_status_refused_unquoted(text):
    with pytest.raises(ValueError) as info:
        ExecutionQuery().with_status(text)
    assert str(info.value) == f"invalid status: {text}"


def test_query_argument_errors():
    with pytest.raises(TypeError) as info:
        ExecutionQuery().with_status(ExecutionStatus("failed"))
    assert info.value.__notes__ == ["while processing 'status'"]
    with pytest.raises(OverflowError) as info:
        ExecutionQuery().with_limit(-1)
    assert info.value.__notes__ == ["while processing 'limit'"]
