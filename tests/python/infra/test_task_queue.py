"""SqlxTaskQueue from Python: the verbs and their errors, and crash tests
with real worker processes (SIGKILL, SIGSTOP/SIGCONT) on PostgreSQL and on a
SQLite file shared by the processes."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import vantiro
from vantiro import SqlxTaskQueue, TaskStatus, WorkflowTask
from conftest import psql


def test_verbs_on_an_in_memory_database():
    q = SqlxTaskQueue("sqlite::memory:", "worker-1")
    assert repr(q) == "SqlxTaskQueue(...)"
    assert SqlxTaskQueue.__text_signature__ == "(database_url, worker_id, visibility_timeout_secs=1800)"
    assert q.claim() is None and q.status("never") is None and q.pending_count() == 0
    q.register_worker()
    q.submit(WorkflowTask("t1", "abc123", {"n": 1}, priority=2, queue="emails", metadata={"k": "v"}))
    assert q.pending_count() == 1
    task = q.claim()
    assert (task.task_id, task.workflow_hash, task.inputs, task.priority, task.queue, task.metadata) == (
        "t1", "abc123", {"n": 1}, 2, "emails", {"k": "v"})
    info = q.status("t1")
    assert info.status == TaskStatus.running("worker-1") and info.claimed_at is not None
    q.heartbeat(1)
    q.extend_visibility("t1", 60)
    assert q.complete("t1", "run-1") is None
    info = q.status("t1")
    assert (info.status.kind, info.status.run_id) == ("completed", "run-1")
    with pytest.raises(RuntimeError, match="^invalid state transition for task t1: expected Running, got completed$"):
        q.complete("t1", "run-1")
    with pytest.raises(RuntimeError, match="^task not found: nope$"):
        q.extend_visibility("nope", 5)
    # A task built in Python has no retry policy: it fails for good.
    q.submit(WorkflowTask("t2", "abc123"))
    q.claim()
    assert q.fail("t2", "boom") is None
    assert q.status("t2").status == TaskStatus.failed("boom")
    assert q.reap_timed_out_tasks() == 0 and q.reap_dead_workers(3600) == 0


@pytest.mark.parametrize("call, exc, note", [
    (lambda q: q.submit("t"), TypeError, "task"),
    (lambda q: q.complete(1, "r"), TypeError, "task_id"),
    (lambda q: q.heartbeat("x"), TypeError, "task_count"),
    (lambda q: q.reap_dead_workers(-1), OverflowError, "timeout_secs"),
])
def test_argument_errors_name_the_argument(call, exc, note):
    q = SqlxTaskQueue("sqlite::memory:", "w")
    with pytest.raises(exc) as raised:
        call(q)
    assert raised.value.__notes__ == [f"while processing '{note}'"]
    if note == "task":
        assert str(raised.value) == "'str' object is not an instance of 'WorkflowTask'"


def test_constructor_errors():
    with pytest.raises(OverflowError):
        SqlxTaskQueue("sqlite::memory:", "w", -1)
    SqlxTaskQueue("sqlite::memory:", "w", 0)
    with pytest.raises(RuntimeError) as unreachable:
        SqlxTaskQueue("postgres://admin:hunter2@127.0.0.1:1/app", "w")
    assert "hunter2" not in str(unreachable.value)


POLICY = ('{"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":0,"nanos":0}},'
          '"retry_on":{"kind":"any"}}')


def test_two_workers_on_one_database(database_url, tmp_path):
    a = SqlxTaskQueue(database_url, "a")
    b = SqlxTaskQueue(database_url, "b")
    a.submit(WorkflowTask("t", "h"))
    assert a.claim().task_id == "t"
    with pytest.raises(RuntimeError, match="^invalid state transition for task t: expected Running, got running$"):
        b.complete("t", "r")
    a.complete("t", "r")
    # A stored retry policy (Python tasks carry none) puts a failed task back.
    a.submit(WorkflowTask("r", "h"))
    sql = f"UPDATE _vantiro_tasks SET retry_policy_json = '{POLICY}' WHERE task_id = 'r'"
    if database_url.startswith("sqlite:"):
        db = sqlite3.connect(str(tmp_path / "stores.db"))
        with db:
            db.execute(sql)
        db.close()
    else:
        psql(database_url, sql)
    assert b.claim().task_id == "r"
    assert b.fail("r", "flaky") == 2
    assert b.claim().task_id == "r"
    assert b.fail("r", "flaky") is None
    assert b.status("r").status == TaskStatus.failed("flaky")


# --- crash tests -------------------------------------------------------------------

# A worker process: claims, works (a task named slow-* takes `slow` seconds),
# completes, then records the completion in `results`, whose primary key makes
# a second completion of one task fail loudly. Every outcome is one JSON line.
WORKER = r"""
import json, sqlite3, subprocess, sys, time, vantiro
url, worker, visibility, idle_limit, slow = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])

def say(**fields):
    print(json.dumps(fields), flush=True)

def record(task_id, attempt):
    sql = f"INSERT INTO results (task_id, worker_id) VALUES ('{task_id}', '{worker}')"
    if url.startswith("sqlite:"):
        db = sqlite3.connect(url[len("sqlite:"):].split("?")[0], timeout=30)
        with db:
            db.execute(sql)
        db.close()
    else:
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", sql], check=True,
                       capture_output=True)

q = vantiro.SqlxTaskQueue(url, worker, visibility)
q.register_worker()
idle_since = time.monotonic()
while time.monotonic() - idle_since < idle_limit:
    q.heartbeat(0)
    task = q.claim()
    if task is None:
        time.sleep(0.05)
        continue
    idle_since = time.monotonic()
    say(event="claimed", task=task.task_id)
    if task.task_id.startswith("slow"):
        time.sleep(slow)
    try:
        q.complete(task.task_id, f"run-{worker}-{task.task_id}")
    except RuntimeError as e:
        say(event="refused", task=task.task_id, error=str(e))
        continue
    try:
        record(task.task_id, 0)
        say(event="completed", task=task.task_id)
    except Exception as e:
        say(event="duplicate", task=task.task_id, error=str(e))
"""


class Backend:
    """The shared database of a crash test, read back with psql or sqlite3."""

    def __init__(self, kind, tmp_path, request):
        if kind == "sqlite":
            self.path = tmp_path / "queue.db"
            self.url = f"sqlite:{self.path}?mode=rwc"
        else:
            self.url = request.getfixturevalue("postgres_url")
        self.kind = kind

    def rows(self, sql):
        if self.kind == "sqlite":
            db = sqlite3.connect(self.path, timeout=30)
            try:
                return [[("" if v is None else str(v)) for v in row] for row in db.execute(sql)]
            finally:
                db.close()
        return psql(self.url, sql)

    def execute(self, sql):
        if self.kind == "sqlite":
            db = sqlite3.connect(self.path, timeout=30)
            with db:
                db.execute(sql)
            db.close()
        else:
            psql(self.url, sql)


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    return Backend(request.param, tmp_path, request)


def start_worker(url, worker, visibility=60, idle=2.0, slow=0.0):
    return subprocess.Popen([sys.executable, "-c", WORKER, url, worker, str(visibility), str(idle), str(slow)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ.copy())


def wait_for_line(proc, event):
    line = proc.stdout.readline()
    assert line, proc.stderr.read()
    fields = json.loads(line)
    assert fields["event"] == event, fields
    return fields


def events(proc):
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return [json.loads(line) for line in out.splitlines()]


def prepare(backend, tasks):
    parent = SqlxTaskQueue(backend.url, "parent", 60)  # creates the schema
    backend.execute("CREATE TABLE results (task_id TEXT PRIMARY KEY, worker_id TEXT NOT NULL)")
    for task_id, priority in tasks:
        parent.submit(WorkflowTask(task_id, "wf", priority=priority))
    return parent


def test_killed_worker_task_is_reaped_and_every_task_completes_once(backend):
    tasks = [("slow-0", -1)] + [(f"t{i:02}", 0) for i in range(40)]
    parent = prepare(backend, tasks)
    victim = start_worker(backend.url, "victim", slow=30)
    assert wait_for_line(victim, "claimed")["task"] == "slow-0"
    victim.send_signal(signal.SIGKILL)
    victim.wait()
    # The victim's heartbeat goes stale; live workers are not touched.
    deadline = time.monotonic() + 15
    reclaimed = 0
    while reclaimed == 0 and time.monotonic() < deadline:
        time.sleep(0.5)
        reclaimed = parent.reap_dead_workers(1)
    assert reclaimed == 1
    assert backend.rows("SELECT status, attempt, worker_id FROM _vantiro_tasks WHERE task_id = 'slow-0'") == [
        ["pending", "1", ""]]
    assert backend.rows("SELECT worker_id FROM _vantiro_workers WHERE worker_id = 'victim'") == []

    workers = [start_worker(backend.url, f"w{i}") for i in range(4)]
    outcomes = [e for w in workers for e in events(w)]
    assert [e for e in outcomes if e["event"] in ("refused", "duplicate")] == []
    completed = sorted(e["task"] for e in outcomes if e["event"] == "completed")
    assert completed == sorted(t for t, _ in tasks)
    assert backend.rows("SELECT COUNT(*), COUNT(DISTINCT task_id) FROM results") == [["41", "41"]]
    assert backend.rows("SELECT status, COUNT(*) FROM _vantiro_tasks GROUP BY status") == [["completed", "41"]]
    # The reclaimed run kept its attempt number and was finished by a live worker.
    row = backend.rows("SELECT attempt, worker_id FROM _vantiro_tasks WHERE task_id = 'slow-0'")[0]
    assert row[0] == "1" and row[1].startswith("w")
    assert parent.pending_count() == 0


def test_frozen_worker_past_its_deadline_overwrites_nothing(backend):
    parent = prepare(backend, [("slow-1", 0)])
    frozen = start_worker(backend.url, "frozen", visibility=1, idle=0.5, slow=3)
    assert wait_for_line(frozen, "claimed")["task"] == "slow-1"
    frozen.send_signal(signal.SIGSTOP)
    try:
        deadline = time.monotonic() + 15
        reclaimed = 0
        while reclaimed == 0 and time.monotonic() < deadline:
            time.sleep(0.5)
            reclaimed = parent.reap_timed_out_tasks()
        assert reclaimed == 1
        assert backend.rows("SELECT status, attempt FROM _vantiro_tasks WHERE task_id = 'slow-1'") == [["pending", "1"]]
        rescuer = SqlxTaskQueue(backend.url, "rescuer", 60)
        assert rescuer.claim().task_id == "slow-1"
        rescuer.complete("slow-1", "run-rescuer")
        backend.execute("INSERT INTO results (task_id, worker_id) VALUES ('slow-1', 'rescuer')")
    finally:
        frozen.send_signal(signal.SIGCONT)
    outcomes = events(frozen)
    assert outcomes == [{"event": "refused", "task": "slow-1",
                         "error": "invalid state transition for task slow-1: expected Running, got completed"}]
    assert backend.rows("SELECT status, run_id FROM _vantiro_tasks WHERE task_id = 'slow-1'") == [
        ["completed", "run-rescuer"]]
    assert backend.rows("SELECT worker_id FROM results") == [["rescuer"]]


def test_in_process_queue():
    q = vantiro.InProcessTaskQueue(2)
    assert repr(q) == "InProcessTaskQueue()" and vantiro.InProcessTaskQueue.__text_signature__ == "(capacity=100)"
    q.submit(WorkflowTask("a", "h", priority=5))
    q.submit(WorkflowTask("b", "h", priority=1))
    with pytest.raises(RuntimeError, match=r"^queue is full \(capacity: 2\)$"):
        q.submit(WorkflowTask("c", "h"))
    assert q.claim("w1").task_id == "b"
    with pytest.raises(RuntimeError, match="^invalid state transition for task a: expected Running, got Pending$"):
        q.complete("a", "r")
    q.complete("b", "run-b")
    assert q.status("b").status == TaskStatus.completed("run-b")
    assert q.claim("w1").task_id == "a"
    assert q.fail("a", "boom") is None and q.status("a").status.error == "boom"
    assert q.claim("w1") is None and q.pending_count() == 0 and q.status("zz") is None
    with pytest.raises(OverflowError) as raised:
        vantiro.InProcessTaskQueue(-1)
    assert raised.value.__notes__ == ["while processing 'capacity'"]


def test_task_records():
    t = WorkflowTask("task-001", "abc123")
    assert (t.priority, t.queue, t.inputs, t.metadata) == (0, "default", {}, {})
    assert repr(t) == str(t) == 'WorkflowTask(task_id="task-001", workflow_hash="abc123", priority=0)'
    assert WorkflowTask("t", "h", queue="").queue == ""
    assert WorkflowTask("t", "h", priority=-2**31).priority == -2**31
    with pytest.raises(OverflowError):
        WorkflowTask("t", "h", priority=2**31)
    for metadata, message in (({"k": 1}, "metadata values must be strings"), ({1: "v"}, "metadata keys must be strings")):
        with pytest.raises(TypeError, match=f"^{message}$"):
            WorkflowTask("t", "h", metadata=metadata)
    inputs = WorkflowTask("t", "h", {"a": [1]}).inputs
    inputs["a"].append(2)
    assert WorkflowTask("t", "h", {"a": [1]}).inputs == {"a": [1]}
    failed = TaskStatus.failed('say "hi"\n')
    assert repr(failed) == 'TaskStatus.failed("say \\"hi\\"\\n")' and str(failed) == "failed"
    assert TaskStatus.pending() == TaskStatus.pending() and TaskStatus.failed("x") != TaskStatus.failed("y")
    assert TaskStatus.running("w").run_id is None and str(TaskStatus.completed("r")) == "completed"
    with pytest.raises(TypeError):
        TaskStatus()
