"""Infrastructure auto-configuration from the environment, from Python:
the levels, the configured runtime, the value classes and the errors."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import psql

import vantiro
from vantiro import ConfiguredInfra, IdempotencyKeyStrategy, InfraLevel, NodeRegistry

INFRA_VARS = ["VANTIRO_DATABASE_URL", "VANTIRO_CHECKPOINT_POLICY", "VANTIRO_IDEMPOTENCY", "VANTIRO_WORKERS",
              "VANTIRO_WORKER_ID", "VANTIRO_DB_MAX_CONNECTIONS"]


@pytest.fixture
def env(monkeypatch):
    for name in INFRA_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def quickstart_run(runtime):
    builder = vantiro.WorkflowBuilder()
    builder.add_node("TextTransformNode", "shout", {"operation": "uppercase"})
    registry = NodeRegistry()
    return runtime.execute(builder.build(registry), {"text": "hi"})["results"]["shout"]


def test_in_memory_level_and_taking_the_runtime_once(env):
    env.setenv("VANTIRO_WORKER_ID", "worker-7")
    infra = vantiro.configure_from_env_full(NodeRegistry())
    assert isinstance(infra, ConfiguredInfra)
    assert infra.level == InfraLevel.in_memory() and infra.level.kind == "in_memory"
    assert infra.worker_id == "worker-7"
    assert repr(infra) == 'ConfiguredInfra(level="in_memory", worker_id="worker-7", runtime_available=true)'
    runtime = infra.runtime
    assert isinstance(runtime, vantiro.Runtime)
    assert quickstart_run(runtime) == {"result": "HI"}
    with pytest.raises(RuntimeError, match="^runtime already taken from ConfiguredInfra$"):
        infra.runtime
    assert repr(infra).endswith("runtime_available=false)")
    assert isinstance(vantiro.configure_from_env(registry=NodeRegistry()), vantiro.Runtime)
    with pytest.raises(TypeError):
        vantiro.configure_from_env("not a registry")


def test_default_worker_id(env):
    env.setenv("HOSTNAME", "box")
    assert vantiro.configure_from_env_full(NodeRegistry()).worker_id == f"box-{os.getpid()}"


@pytest.mark.parametrize("url, workers, kind", [
    ("sqlite:{dir}/cp.db", "8", "local_file"),
    ("sqlite://{dir}/cp.db", None, "local_file"),
    ("{pg}", None, "shared_state"),
    ("{pg}", "0", "shared_state"),
    ("{pg}", "abc", "shared_state"),
    ("{pg}", "2", "multi_worker"),
])
def test_levels(env, tmp_path, postgres_url, url, workers, kind):
    env.setenv("VANTIRO_DATABASE_URL", url.format(dir=tmp_path, pg=postgres_url))
    if workers is not None:
        env.setenv("VANTIRO_WORKERS", workers)
    infra = vantiro.configure_from_env_full(NodeRegistry())
    assert infra.level.kind == kind
    assert quickstart_run(infra.runtime) == {"result": "HI"}
    if url == "{pg}":
        # Level 2 alone builds the task queue and its tables.
        tables = psql(postgres_url, "SELECT table_name FROM information_schema.tables "
                                    "WHERE table_name IN ('_vantiro_tasks', '_vantiro_workers') ORDER BY 1")
        assert tables == ([["_vantiro_tasks"], ["_vantiro_workers"]] if kind == "multi_worker" else [])


def test_errors_name_no_password(env, tmp_path):
    env.setenv("VANTIRO_DATABASE_URL", "postgres://admin:hunter2-secret@127.0.0.1:1/app")
    with pytest.raises(RuntimeError) as refused:
        vantiro.configure_from_env_full(NodeRegistry())
    assert str(refused.value).startswith("database error: ")
    assert "hunter2-secret" not in str(refused.value)
    env.setenv("VANTIRO_DATABASE_URL", "")
    with pytest.raises(RuntimeError, match="^database error: "):
        vantiro.configure_from_env(NodeRegistry())
    env.setenv("VANTIRO_DATABASE_URL", f"sqlite:{tmp_path}/missing-dir/x.db")
    with pytest.raises(RuntimeError, match="^checkpoint store error: "):
        vantiro.configure_from_env(NodeRegistry())


def test_capitalised_sqlite_scheme_goes_to_the_sql_levels(env, tmp_path):
    env.setenv("VANTIRO_DATABASE_URL", f"SQLITE:{tmp_path}/x.db")
    with pytest.raises(RuntimeError, match="^database error: "):
        vantiro.configure_from_env(NodeRegistry())


def test_infra_level_values():
    assert str(InfraLevel.local_file()) == "Level 0.5 (local file)"
    assert repr(InfraLevel.local_file()) == "InfraLevel.local_file()"
    assert InfraLevel.multi_worker().description == "Level 2 (multi-worker)"
    assert InfraLevel.in_memory() != "in_memory"
    with pytest.raises(TypeError):
        InfraLevel.in_memory() < InfraLevel.shared_state()
    with pytest.raises(TypeError):
        hash(InfraLevel.in_memory())
    with pytest.raises(TypeError):
        InfraLevel()


def test_idempotency_key_strategy_values():
    s = IdempotencyKeyStrategy.from_input("payment_id")
    assert (s.kind, s.input_key) == ("from_input", "payment_id")
    assert repr(s) == 'IdempotencyKeyStrategy.from_input("payment_id")'
    assert IdempotencyKeyStrategy.from_input(key="").input_key == ""
    assert IdempotencyKeyStrategy.execution_scoped() == IdempotencyKeyStrategy.execution_scoped()
    assert IdempotencyKeyStrategy.from_input("a") != IdempotencyKeyStrategy.from_input("b")
    assert IdempotencyKeyStrategy.from_input("a") != IdempotencyKeyStrategy.input_scoped()
    assert IdempotencyKeyStrategy.input_scoped().input_key is None
    assert str(IdempotencyKeyStrategy.none()) == "none"
    with pytest.raises(TypeError):
        hash(IdempotencyKeyStrategy.none())
    with pytest.raises(TypeError):
        IdempotencyKeyStrategy.from_input(1)


def test_local_file_level_keeps_checkpoints_of_a_killed_run(env, tmp_path):
    """A process at level 0.5 with per-level checkpoints, killed mid-run,
    leaves its last checkpoint in the SQLite file."""
    db = tmp_path / "cp.db"
    script = textwrap.dedent(f"""
        import os, signal, time, vantiro
        os.environ["VANTIRO_DATABASE_URL"] = "sqlite:{db}"
        os.environ["VANTIRO_CHECKPOINT_POLICY"] = "PER_LEVEL"
        registry = vantiro.NodeRegistry()
        def slow(inputs):
            print("level2", flush=True)
            time.sleep(60)
            return {{"out": 1}}
        registry.register_callback("Slow", slow, inputs=["data"], outputs=["out"])
        runtime = vantiro.configure_from_env(registry)
        b = vantiro.WorkflowBuilder()
        b.add_node("NoOpNode", "first")
        b.add_node("Slow", "second")
        b.connect("first", "data", "second", "data")
        runtime.execute(b.build(registry), {{"data": 1}})
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                            env={k: v for k, v in os.environ.items() if k not in INFRA_VARS})
    try:
        assert proc.stdout.readline().strip() == "level2"
    finally:
        proc.kill()
        proc.wait()
    incomplete = vantiro.SqliteCheckpointStore(str(db)).list_incomplete()
    assert len(incomplete) == 1
    assert incomplete[0].current_level == 1
    assert incomplete[0].pending_node_ids == ["second"]
