"""The in-memory checkpoint and execution stores, the dead-letter queue and the
resource registry."""
import re

import pytest

from vantiro import _vantiro

WorkflowCheckpoint = _vantiro.WorkflowCheckpoint
ExecutionRecord = _vantiro.ExecutionRecord
ExecutionQuery = _vantiro.ExecutionQuery
DeadLetterEntry = _vantiro.DeadLetterEntry

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.mark.parametrize(
    "cls, signature, doc_start",
    [
        (_vantiro.InMemoryCheckpointStore, "()", "In-memory checkpoint store backed by a concurrent hash map."),
        (_vantiro.InMemoryExecutionStore, "()", "In-memory execution store backed by a concurrent hash map."),
        (_vantiro.InMemoryDlq, "(capacity=1000)", "In-memory, bounded dead letter queue."),
        (_vantiro.ResourceRegistry, "(max_entries=None)", "Registry for managing the lifecycle of resources."),
    ],
)
def test_doc_signatures(cls, signature, doc_start):
    assert cls.__text_signature__ == signature
    assert cls.__doc__.startswith(doc_start)


# --- checkpoint store --------------------------------------------------------------------




def test_checkpoint_store_round_trip():
    store = _vantiro.InMemoryCheckpointStore()
    assert repr(store) == "InMemoryCheckpointStore()"
    cp = WorkflowCheckpoint("run-1", "hash-1")
    assert store.save(cp) == cp.checkpoint_id
    loaded = store.load(cp.checkpoint_id)
    assert loaded is not cp
    assert (loaded.checkpoint_id, loaded.run_id, loaded.created_at) == (cp.checkpoint_id, "run-1", cp.created_at)
    assert store.load_latest("run-1").checkpoint_id == cp.checkpoint_id
    assert store.load("never") is None and store.load_latest("other") is None
    assert store.list_incomplete() == []  # new checkpoints have no pending nodes
    assert store.delete(cp.checkpoint_id) is None
    assert store.delete(cp.checkpoint_id) is None
    assert store.load(cp.checkpoint_id) is None


def test_checkpoint_store_latest_prefers_newer_creation():
    store = _vantiro.InMemoryCheckpointStore()
    first = WorkflowCheckpoint("run", "h")
    store.save(first)
    store.save(WorkflowCheckpoint("other", "h"))
    # Same level; the later created_at wins (equal stamps: either one).
    second = WorkflowCheckpoint("run", "h")
    store.save(second)
    latest = store.load_latest("run")
    if first.created_at == second.created_at:
        assert latest.checkpoint_id in {first.checkpoint_id, second.checkpoint_id}
    else:
        assert latest.checkpoint_id == second.checkpoint_id


def test_checkpoint_gc():
    store = _vantiro.InMemoryCheckpointStore()
    cp = WorkflowCheckpoint("run", "h")
    store.save(cp)
    assert store.gc(0) in (0, 1)  # the second may have turned since the save
    store.save(cp)
    assert store.gc(max_age_secs=3600) == 0
    assert store.gc(2**64 - 1) == 0  # the cutoff saturates at the epoch
    assert store.load(cp.checkpoint_id) is not None


@pytest.mark.parametrize(
    "method, args, error, parameter",
    [
        ("gc", (-1,), OverflowError, "max_age_secs"),
        ("gc", ("10",), TypeError, "max_age_secs"),
        ("save", ({},), TypeError, "checkpoint"),
        ("save", (None,), TypeError, "checkpoint"),
        ("load", (1,), TypeError, "checkpoint_id"),
        ("load_latest", ("\ud800",), UnicodeEncodeError, "run_id"),
        ("delete", (None,), TypeError, "checkpoint_id"),
    ],
)
def test_checkpoint_store_argument_errors(method, args, error, parameter):
    store = _vantiro.InMemoryCheckpointStore()
    with pytest.raises(error) as info:
        getattr(store, method)(*args)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_checkpoint_store_refusal_messages():
    store = _vantiro.InMemoryCheckpointStore()
    with pytest.raises(TypeError, match=r"^'dict' object is not an instance of 'WorkflowCheckpoint'$"):
        store.save({})
    with pytest.raises(TypeError, match=r"^'None' is not an instance of 'WorkflowCheckpoint'$"):
        store.save(None)
    with pytest.raises(TypeError):
        store.save()
    assert store.list_incomplete() == []


# --- execution store ------------------------------------------------------------------------


def test_execution_store_record_get_delete():
    store = _vantiro.InMemoryExecutionStore()
    assert repr(store) == "InMemoryExecutionStore()"
    record = ExecutionRecord("run-1", "hash", "running", 3)
    assert store.record(record) is None
    got = store.get("run-1")
    assert got is not record
    assert (got.run_id, got.workflow_hash, got.status, got.node_count, got.started_at) == (
        "run-1", "hash", "Running", 3, record.started_at)
    store.record(ExecutionRecord("run-1", "hash", "failed", 4))
    assert store.get("run-1").status == "Failed"
    assert store.get("RUN-1") is None
    assert store.delete("run-1") is True
    assert store.delete("run-1") is False


def test_execution_store_listing_and_search():
    store = _vantiro.InMemoryExecutionStore()
    assert store.list_recent(0) == [] and store.search(ExecutionQuery()) == []
    for i, status in enumerate(["running", "failed", "completed", "failed"]):
        store.record(ExecutionRecord(f"r{i}", "h" if i % 2 else "g", status, i))
    assert len(store.list_recent(10)) == 4
    assert len(store.list_recent(limit=2)) == 2
    assert sorted(r.run_id for r in store.search(ExecutionQuery().with_status("Failed"))) == ["r1", "r3"]
    assert sorted(r.run_id for r in store.search(ExecutionQuery().with_workflow_hash("g"))) == ["r0", "r2"]
    assert store.search(ExecutionQuery().with_limit(0)) == []
    assert len(store.search(ExecutionQuery().with_limit(1))) == 1
    # Records started in the current second: the bounds compare as text.
    stamp = store.get("r0").started_at
    assert len(store.search(ExecutionQuery().with_since(stamp[:10]))) == 4  # a date sorts before its times
    assert store.search(ExecutionQuery().with_until(stamp[:10])) == []
    assert store.search(ExecutionQuery().with_since("9999")) == []


def test_execution_store_default_search_returns_at_most_100():
    store = _vantiro.InMemoryExecutionStore()
    for i in range(130):
        store.record(ExecutionRecord(f"r{i}", "h", "running", 0))
    assert len(store.search(ExecutionQuery())) == 100
    assert len(store.list_recent(1000)) == 130


@pytest.mark.parametrize(
    "method, arg, message, parameter",
    [
        ("search", {}, "'dict' object is not an instance of 'ExecutionQuery'", "query"),
        ("record", None, "'None' is not an instance of 'ExecutionRecord'", "record"),
        ("get", 5, "'int' object is not an instance of 'str'", "run_id"),
        ("delete", b"x", "'bytes' object is not an instance of 'str'", "run_id"),
    ],
)
def test_execution_store_argument_errors(method, arg, message, parameter):
    with pytest.raises(TypeError) as info:
        getattr(_vantiro.InMemoryExecutionStore(), method)(arg)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_execution_store_limit_errors():
    store = _vantiro.InMemoryExecutionStore()
    with pytest.raises(OverflowError) as info:
        store.list_recent(-1)
    assert info.value.__notes__ == ["while processing 'limit'"]
    with pytest.raises(TypeError):
        store.list_recent(1.5)


# --- dead-letter queue ------------------------------------------------------------------------


def entry(run_id="r"):
    return DeadLetterEntry(run_id, "h", "boom")


def test_dlq_new_queue():
    dlq = _vantiro.InMemoryDlq()
    assert dlq.len() == 0 and len(dlq) == 0 and dlq.is_empty() is True
    assert repr(dlq) == str(dlq) == "InMemoryDlq(entries=0)"
    assert dlq.pop() is None and dlq.peek(5) == [] and dlq.remove("") is None


@pytest.mark.parametrize("capacity", [0, 2])
def test_dlq_capacity(capacity):
    dlq = _vantiro.InMemoryDlq(capacity=capacity)
    for i in range(capacity):
        dlq.push(entry(f"r{i}"))
    with pytest.raises(RuntimeError) as info:
        dlq.push(entry("over"))
    assert str(info.value) == f"dead letter queue is full (capacity: {capacity})"
    assert len(dlq) == capacity
    if capacity:
        dlq.pop()
        dlq.push(entry("again"))
        assert len(dlq) == capacity


def test_dlq_default_capacity_is_1000():
    dlq = _vantiro.InMemoryDlq()
    one = entry()
    for _ in range(1000):
        dlq.push(one)
    with pytest.raises(RuntimeError, match=r"\(capacity: 1000\)"):
        dlq.push(one)


def test_dlq_ids_order_and_remove():
    dlq = _vantiro.InMemoryDlq(10)
    pushed = entry("r0")
    dlq.push(pushed)
    dlq.push(pushed)
    dlq.push(entry("r2"))
    assert pushed.id == ""  # the caller's object keeps its empty id
    peeked = dlq.peek(10)
    assert [e.run_id for e in peeked] == ["r0", "r0", "r2"]
    assert all(UUID.match(e.id) for e in peeked) and peeked[0].id != peeked[1].id
    assert dlq.peek(0) == [] and len(dlq) == 3
    removed = dlq.remove(id=peeked[1].id)
    assert removed.id == peeked[1].id
    assert [e.id for e in dlq.peek(10)] == [peeked[0].id, peeked[2].id]
    assert dlq.remove("unknown") is None
    assert dlq.pop().id == peeked[0].id
    assert repr(dlq) == "InMemoryDlq(entries=1)" and dlq.is_empty() is False


@pytest.mark.parametrize(
    "call, error, parameter",
    [
        (lambda: _vantiro.InMemoryDlq(None), TypeError, "capacity"),
        (lambda: _vantiro.InMemoryDlq(-1), OverflowError, "capacity"),
        (lambda: _vantiro.InMemoryDlq().push("entry"), TypeError, "entry"),
        (lambda: _vantiro.InMemoryDlq().peek(-1), OverflowError, "limit"),
        (lambda: _vantiro.InMemoryDlq().remove(None), TypeError, "id"),
    ],
)
def test_dlq_argument_errors(call, error, parameter):
    with pytest.raises(error) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


# --- resource registry --------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs", [{}, {"max_entries": 10}, {"max_entries": None}])
def test_resource_registry_empty(kwargs):
    registry = _vantiro.ResourceRegistry(**kwargs)
    assert registry.count() == 0 and len(registry) == 0
    assert repr(registry) == "ResourceRegistry(count=0)"
    assert registry.shutdown_all() is None
    assert registry.shutdown_all() is None


def test_resource_registry_negative_capacity():
    with pytest.raises(OverflowError) as info:
        _vantiro.ResourceRegistry(max_entries=-1)
    assert info.value.__notes__ == ["while processing 'max_entries'"]
