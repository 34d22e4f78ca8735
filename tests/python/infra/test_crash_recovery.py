"""A durable run killed with SIGKILL and run again.

Python declares no tenant and picks only the execution-scoped key strategy,
so a cache shared across runs is reached through the engine's own API: the
program of tests/durability (SQL stores, a tenant, input-scoped keys,
per-level checkpoints, a six-level workflow whose nodes append their id to a
side-effect file). What the killed process left is read from Python."""
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

import vantiro
from conftest import ROOT, psql

FIRST_THREE_LEVELS = sorted(f"{chain}{level}" for level in (1, 2, 3) for chain in "ab")
ALL_NODES = sorted([f"{chain}{level}" for level in range(1, 6) for chain in "ab"] + ["total"])


@pytest.fixture(scope="module")
def program():
    build = pathlib.Path(os.environ.get("BUILD", "build"))
    path = (build if build.is_absolute() else ROOT / build) / "tests" / "durability" / "durability_run"
    if not path.exists():
        pytest.skip(f"durability program not built at {path}")
    return str(path)


def run_to_end(program, url, side_effects):
    done = subprocess.run([program, url, str(side_effects)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def kill_at_level(program, url, side_effects, ready, level):
    """Starts a run whose nodes of `level` wait forever, kills it once they
    wait (every earlier level is then done) and returns the run's id."""
    proc = subprocess.Popen([program, url, str(side_effects), str(level), str(ready)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not (ready.exists() and ready.read_text().strip()):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the run never reached the level"
            time.sleep(0.02)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
    assert proc.returncode == -signal.SIGKILL
    return ready.read_text().split()[0]


def test_a_run_repeated_after_a_kill_does_not_redo_finished_nodes(program, tmp_path, database_url):
    reference_effects = tmp_path / "reference.log"
    reference = run_to_end(program, f"sqlite:{tmp_path / 'reference.db'}?mode=rwc", reference_effects)
    assert sorted(reference_effects.read_text().split()) == ALL_NODES
    assert reference["total"] == {"x": 38}

    side_effects = tmp_path / "effects.log"
    run_id = kill_at_level(program, database_url, side_effects, tmp_path / "ready", level=4)
    assert sorted(side_effects.read_text().split()) == FIRST_THREE_LEVELS

    if database_url.startswith("sqlite:"):
        db = tmp_path / "stores.db"
        check = subprocess.run(["sqlite3", str(db), "PRAGMA integrity_check"], capture_output=True, text=True,
                               check=True)
        assert check.stdout.strip() == "ok"
    # The last checkpoint is the one after level three; the run's record
    # still says it runs.
    checkpoint = vantiro.PostgresCheckpointStore(database_url).load_latest(run_id)
    assert checkpoint.current_level == 3
    assert sorted(checkpoint.completed_nodes) == FIRST_THREE_LEVELS
    assert sorted(checkpoint.pending_node_ids) == sorted(set(ALL_NODES) - set(FIRST_THREE_LEVELS))
    assert vantiro.PostgresExecutionStore(database_url).get(run_id).status == "Running"

    # Run again: the finished nodes come from the cache, the rest run once.
    assert run_to_end(program, database_url, side_effects) == reference
    lines = side_effects.read_text().split()
    assert sorted(lines) == ALL_NODES, lines


def test_configured_runtime_caches_each_node_result_under_its_run(monkeypatch, postgres_url):
    """A runtime from the environment with execution-scoped keys stores one
    result per node in the shared database, keyed by the run."""
    monkeypatch.setenv("VANTIRO_DATABASE_URL", postgres_url)
    monkeypatch.setenv("VANTIRO_IDEMPOTENCY", "execution_scoped")
    runtime = vantiro.configure_from_env(vantiro.NodeRegistry())
    builder = vantiro.WorkflowBuilder()
    builder.add_node("TextTransformNode", "shout", {"operation": "uppercase"})
    builder.add_node("TextTransformNode", "quiet", {"operation": "lowercase"})
    builder.connect("shout", "result", "quiet", "text")
    result = runtime.execute(builder.build(vantiro.NodeRegistry()), {"text": "Hi"})
    assert result["results"]["quiet"] == {"result": "hi"}
    rows = psql(postgres_url, "SELECT idempotency_key, node_id FROM _vantiro_idempotency ORDER BY node_id")
    assert [node for _, node in rows] == ["quiet", "shout"]
    for key, node in rows:
        assert key.startswith("exec:*/") and key.endswith(f"/{result['run_id']}/{node}"), key
