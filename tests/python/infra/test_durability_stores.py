"""The durable store classes: SqliteCheckpointStore, PostgresCheckpointStore,
PostgresExecutionStore and PostgresDlq, on SQLite files and PostgreSQL."""
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import vantiro
from conftest import psql


def run_script(source, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(source), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ.copy())


def test_classes_and_reprs(tmp_path, database_url):
    stores = [
        vantiro.SqliteCheckpointStore(str(tmp_path / "file.db")),
        vantiro.PostgresCheckpointStore(database_url),
        vantiro.PostgresExecutionStore(database_url),
        vantiro.PostgresDlq(database_url),
    ]
    assert [repr(s) for s in stores] == ["SqliteCheckpointStore(...)", "PostgresCheckpointStore(...)",
                                         "PostgresExecutionStore(...)", "PostgresDlq(...)"]
    assert vantiro.PostgresDlq.__text_signature__ == "(database_url, capacity=1000)"
    with pytest.raises(TypeError):
        vantiro.PostgresDlq(database_url, None)
    with pytest.raises(OverflowError):
        vantiro.PostgresDlq(database_url, -1)
    with pytest.raises(TypeError):
        vantiro.SqliteCheckpointStore(b"bytes.db")
    with pytest.raises(TypeError):
        stores[1].save("not a checkpoint")


def test_refused_urls_never_show_credentials():
    with pytest.raises(RuntimeError) as refused:
        vantiro.PostgresCheckpointStore("mysql://admin:hunter2@db.example.com/app")
    assert "mysql://***@db.example.com/app" in str(refused.value)
    assert "hunter2" not in str(refused.value)
    with pytest.raises(RuntimeError) as unreachable:
        vantiro.PostgresExecutionStore("postgres://admin:hunter2@127.0.0.1:1/app")
    assert "hunter2" not in str(unreachable.value)


def test_checkpoints_round_trip(database_url):
    store = vantiro.PostgresCheckpointStore(database_url)
    cp = vantiro.WorkflowCheckpoint("run-1", "hash-1")
    assert store.save(cp) == cp.checkpoint_id
    loaded = store.load(cp.checkpoint_id)
    assert loaded.checkpoint_id == cp.checkpoint_id and loaded.run_id == "run-1"
    assert store.load("missing") is None
    assert store.load_latest("run-1").checkpoint_id == cp.checkpoint_id
    assert store.gc(2**64 - 1) == 0
    store.delete(cp.checkpoint_id)
    assert store.load_latest("run-1") is None


def test_execution_records_read_back_with_psql(postgres_url):
    store = vantiro.PostgresExecutionStore(postgres_url)
    store.record(vantiro.ExecutionRecord("run-9", "hash", "running", 3))
    assert store.get("run-9").run_id == "run-9"
    assert psql(postgres_url, "SELECT run_id, status, node_count FROM _vantiro_executions") == [["run-9", "Running", "3"]]
    assert store.delete("run-9") is True
    assert store.delete("run-9") is False


SAVER = """
import sys, vantiro
kind, target = sys.argv[1], sys.argv[2]
store = vantiro.SqliteCheckpointStore(target) if kind == "file" else vantiro.PostgresCheckpointStore(target)
i = 0
while True:
    cp = vantiro.WorkflowCheckpoint(f"run-{i % 7}", "hash")
    print(store.save(cp), flush=True)
    i += 1
"""


@pytest.mark.parametrize("kind", ["file", "url"])
def test_saves_that_returned_survive_sigkill(tmp_path, kind):
    path = tmp_path / "durable.db"
    target = str(path) if kind == "file" else f"sqlite:{path}?mode=rwc"
    saver = run_script(SAVER, kind, target)
    saved = []
    try:
        for line in saver.stdout:
            saved.append(line.strip())
            if len(saved) >= 300:
                break
    finally:
        saver.send_signal(signal.SIGKILL)
        saver.wait()
    assert len(saved) >= 300, saver.stderr.read()
    store = vantiro.SqliteCheckpointStore(str(path)) if kind == "file" else vantiro.PostgresCheckpointStore(target)
    missing = [cid for cid in saved if store.load(cid) is None]
    assert missing == []
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"


POPPER = """
import sys, vantiro
dlq = vantiro.PostgresDlq(sys.argv[1])
while True:
    entry = dlq.pop()
    if entry is None:
        break
    print(entry.id, flush=True)
"""


def test_two_processes_popping_one_queue_get_each_entry_once(database_url):
    dlq = vantiro.PostgresDlq(database_url, 10_000)
    for i in range(200):
        dlq.push(vantiro.DeadLetterEntry(f"run-{i}", "hash", "failed"))
    ids = {entry.id for entry in dlq.peek(1000)}
    assert len(ids) == 200
    poppers = [run_script(POPPER, database_url) for _ in range(2)]
    outputs = [p.communicate(timeout=120) for p in poppers]
    for p, (_, err) in zip(poppers, outputs):
        assert p.returncode == 0, err
    popped = [line for out, _ in outputs for line in out.split()]
    assert sorted(popped) == sorted(ids)
    assert dlq.is_empty()


def test_dlq_operations(database_url):
    dlq = vantiro.PostgresDlq(database_url, 2)
    assert dlq.pop() is None and dlq.peek(5) == [] and dlq.list(5) == [] and dlq.len() == 0
    dlq.push(vantiro.DeadLetterEntry("run-1", "hash", "boom"))
    dlq.push(vantiro.DeadLetterEntry("run-2", "hash", "boom"))
    with pytest.raises(RuntimeError, match=r"^dead letter queue is full \(capacity: 2\)$"):
        dlq.push(vantiro.DeadLetterEntry("run-3", "hash", "boom"))
    first = dlq.peek(1)[0]
    assert len(first.id) == 36
    assert dlq.remove(first.id).id == first.id
    assert dlq.remove(first.id) is None
    assert dlq.len() == 1


SCHEMA = """
import sys, time, vantiro
start = float(sys.argv[2])
while time.time() < start:
    pass
vantiro.PostgresExecutionStore(sys.argv[1])
print("ok", flush=True)
"""


def test_two_processes_creating_the_schema_at_once_both_succeed(postgres_url):
    import time
    start = str(time.time() + 1.0)
    creators = [run_script(SCHEMA, postgres_url, start) for _ in range(2)]
    results = [p.communicate(timeout=120) for p in creators]
    for p, (out, err) in zip(creators, results):
        assert p.returncode == 0 and out.strip() == "ok", err
    assert psql(postgres_url, "SELECT version, description FROM _vantiro_infra_version") == [["1", "initial schema"]]
