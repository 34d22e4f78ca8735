"""The edge nodes as a user drives them in workflows: digests of stored data
checked against Python's own hashlib and json, stores shared across
registries, a migration handed from node to node, and the API nodes against
the loopback stand-in tests/support/edge_api_stub.py."""
import hashlib
import json
import pathlib
import subprocess
import sys
import urllib.request
import uuid

import pytest

from node_workflows import build
from vantiro import _vantiro

STUB = pathlib.Path(__file__).resolve().parents[2] / "support" / "edge_api_stub.py"
SENTINEL = "SENTINEL-TOKEN-py-51c9"


@pytest.fixture(scope="module")
def stub():
    child = subprocess.Popen([sys.executable, str(STUB)], stdout=subprocess.PIPE, text=True)
    port = int(child.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    child.kill()
    child.wait()


def recorded(stub):
    with urllib.request.urlopen(f"{stub}/__requests") as answer:
        return json.loads(answer.read())


def run_one(node_type, settings, /, **inputs):
    registry = _vantiro.NodeRegistry()
    workflow = build(registry, [(node_type, "n", settings)])
    return _vantiro.Runtime(registry).execute(workflow, inputs)["results"]["n"]


def python_digest(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# Plain numbers and texts, where Python's writer and ours agree letter for letter.
DIGEST_CASES = [0, -17, 12345678901234, 1.5, 0.1, 1.0, -2.25, True, None, "", "héllo wörld ✓",
                'quote " and back\\slash', [1, "a", None, False, 2.5],
                {"b": 1, "a": [2.5, "x"], "ü": {"z": None, "y": "é"}}]


@pytest.mark.parametrize("value", DIGEST_CASES, ids=lambda v: repr(v)[:30])
def test_stored_digest_is_sha256_of_the_minimal_json(value):
    key = f"digest-{uuid.uuid4()}"
    stored = run_one("EdgeDataNode", {"operation": "store", "key": key}, data=value)
    assert stored["hash"] == python_digest(value)
    assert stored["version"] == 1
    # Another registry's node reads the same process-wide store.
    back = run_one("EdgeDataNode", {"operation": "retrieve", "key": key})
    assert back["data"] == value and back["hash"] == stored["hash"]
    checked = run_one("EdgeDataNode", {"operation": "validate", "key": key})
    assert checked["valid"] is True and checked["computed_hash"] == stored["hash"]


def test_edge_data_sync_diff_and_list_across_workflows():
    a, b = f"sync-{uuid.uuid4()}", f"sync-{uuid.uuid4()}"
    run_one("EdgeDataNode", {"operation": "store", "key": a}, data={"region": "north", "n": [1, 2]})
    assert run_one("EdgeDataNode", {"operation": "sync", "source_key": a, "target_key": b})["success"] is True
    diff = run_one("EdgeDataNode", {"operation": "diff", "source_key": a, "target_key": b})
    assert diff["identical"] is True and diff["diff"]["source_hash"] == diff["diff"]["target_hash"]
    keys = run_one("EdgeDataNode", {"operation": "list"})["keys"]
    assert a in keys and b in keys
    with pytest.raises(RuntimeError, match="key 'never-stored' not found"):
        run_one("EdgeDataNode", {"operation": "retrieve", "key": "never-stored"})


def test_a_migration_handed_from_node_to_node():
    registry = _vantiro.NodeRegistry()
    workflow = build(registry, [
        ("EdgeMigrationNode", "plan", {"operation": "plan", "source": "edge-1", "target": "edge-2",
                                       "strategy": "canary", "canary_percent": 25}),
        ("EdgeMigrationNode", "start", {"operation": "start"}),
        ("EdgeMigrationNode", "step", {"operation": "advance"}),
    ], [("plan", "migration_id", "start", "migration_id"), ("start", "migration_id", "step", "migration_id")])
    out = _vantiro.Runtime(registry).execute(workflow, {})["results"]
    assert out["plan"]["state"] == "planned" and out["start"]["state"] == "in_progress"
    assert out["step"]["state"] == "switching" and out["step"]["previous_state"] == "in_progress"
    status = run_one("EdgeMigrationNode", {"operation": "status", "migration_id": out["plan"]["migration_id"]})
    assert status["history"] == ["planned", "in_progress", "switching"] and status["canary_percent"] == 25


def test_cluster_election_and_state_machine_in_workflows():
    cluster = f"cluster-{uuid.uuid4()}"
    run_one("EdgeCoordinationNode", {"operation": "create_cluster", "cluster_id": cluster,
                                     "members": ["edge-b", "edge-a", "edge-c"]})
    assert run_one("EdgeCoordinationNode", {"operation": "elect_leader", "cluster_id": cluster})["leader"] == "edge-a"
    run_one("EdgeCoordinationNode", {"operation": "leave", "cluster_id": cluster, "member_id": "edge-a"})
    strict = run_one("EdgeCoordinationNode", {"operation": "check_quorum", "cluster_id": cluster, "quorum_fraction": 1.5})
    assert (strict["has_quorum"], strict["quorum_needed"]) == (False, 3)
    assert run_one("EdgeCoordinationNode", {"operation": "get_leader", "cluster_id": cluster})["leader"] is None

    machine = f"fsm-{uuid.uuid4()}"
    run_one("EdgeStateMachineNode", {"operation": "define", "machine_id": machine, "states": ["idle", "busy"],
                                     "transitions": [{"from": "idle", "to": "busy"}]})
    refused = run_one("EdgeStateMachineNode", {"operation": "transition", "machine_id": machine,
                                               "target_state": "idle"})
    assert refused["success"] is False and refused["message"] == "transition from 'idle' to 'idle' is not allowed"


def test_kubernetes_and_cloud_against_the_stand_in(stub):
    recorded(stub)
    pods = run_one("KubernetesNode", {"operation": "get_pod", "api_server": stub, "bearer_token": SENTINEL},
                   name="web/0", namespace="prod")
    assert pods["status"] == "200" and pods["message"] == "retrieved pod web/0 in namespace prod"
    [seen] = recorded(stub)
    assert seen["path"] == "/api/v1/namespaces/prod/pods/web%2F0"
    assert seen["headers"]["authorization"] == [f"Bearer {SENTINEL}"]
    assert SENTINEL not in repr(pods)

    created = run_one("CloudNode", {"operation": "create_instance", "base_url": stub + "/as/201/json",
                                    "api_key": SENTINEL, "provider": "gcp"}, region="eu-west", config={"disk": 20})
    assert (created["status"], created["provider"]) == ("201", "gcp")
    [seen] = recorded(stub)
    assert json.loads(seen["body"]) == {"config": {"disk": 20}, "instance_type": "standard", "region": "eu-west"}
    with pytest.raises(RuntimeError) as failure:
        run_one("CloudNode", {"operation": "list_instances", "base_url": "http://10.77.0.1:8080", "api_key": SENTINEL})
    assert "cloud API request failed" in str(failure.value) and SENTINEL not in str(failure.value)


def test_docker_run_creates_then_starts(stub):
    recorded(stub)
    out = run_one("DockerNode", {"operation": "run", "api_url": stub}, image="redis:7", env={"MODE": "edge"})
    assert out["result"]["Id"] == "c0ffee"
    create, start = recorded(stub)
    assert json.loads(create["body"]) == {"Env": ["MODE=edge"], "Image": "redis:7"}
    assert start["method"] == "POST" and start["path"] == "/containers/c0ffee/start"


def test_warming_and_resource_judgements(stub, monkeypatch):
    monkeypatch.setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1")
    warmed = run_one("EdgeWarmingNode", {"operation": "warm", "concurrency": 2}, url=f"{stub}/status/500", requests=4)
    assert (warmed["success_count"], warmed["failure_count"]) == (4, 0)
    assert warmed["results"][0]["success"] is True

    health = run_one("EdgeMonitoringNode", {"operation": "summary"}, nodes_metrics=[
        {"node_id": "a", "cpu_percent": 95.0, "memory_percent": 40.0},
        {"node_id": "b", "cpu_percent": 20.0, "memory_percent": 30.0}])
    assert health["overall_status"] == "unhealthy"
    assert health["alerts"] == ["CRITICAL: a is unhealthy (CPU: 95.0%, Memory: 40.0%)"]
    trend = run_one("ResourceAnalyzerNode", {"operation": "analyze"}, samples=[10, 20, 30], resource_name="cpu")
    advice = run_one("ResourceAnalyzerNode", {"operation": "recommend"}, analysis=trend)
    assert trend["trend"] == "increasing"
    assert advice["recommendations"] == ["WARNING: cpu usage is increasing. Monitor closely."]
    plan = run_one("ResourceScalerNode", {"operation": "plan"}, current_instances=4, cpu_percent=90.0,
                   memory_percent=84.0)
    assert plan["target_instances"] == 6 and plan["plan"]["memory_based_target"] == 5
