"""The HTTP nodes as a user drives them: workflows against the loopback test
server (tests/support/http_test_server.py), with 127.0.0.1 allowed through
VANTIRO_OUTBOUND_ALLOW; without it, loopback is refused."""
import json
import pathlib
import subprocess
import sys
import urllib.parse

import pytest

from node_workflows import build
import vantiro
from vantiro import _vantiro

SERVER = pathlib.Path(__file__).resolve().parents[2] / "support" / "http_test_server.py"


@pytest.fixture(scope="module")
def server():
    child = subprocess.Popen([sys.executable, str(SERVER)], stdout=subprocess.PIPE, text=True)
    port = int(child.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    child.kill()
    child.wait()


@pytest.fixture
def allowed(monkeypatch):
    monkeypatch.setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1")


def test_request_then_batch_from_its_answer(server, allowed):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    workflow = build(registry, [
        ("HTTPRequestNode", "fetch", {"method": "post", "auth_type": "bearer", "auth_credentials": "t0k",
                                      "default_headers": {"X-Client": "workflow"}}),
        ("HTTPBatchNode", "fan_out", {"max_concurrent": 2, "error_mode": "fail_fast", "timeout_ms": 5000}),
    ], [("fetch", "body", "fan_out", "requests")])
    # The echo answer is a JSON array of request objects for the batch.
    requests = [{"id": str(i), "url": f"{server}/status/{200 + i}"} for i in range(6)]
    echo_url = f"{server}/typed?ct=application/json&body=" + urllib.parse.quote(json.dumps(requests))
    result = runtime.execute(workflow, {"url": echo_url})["results"]
    assert result["fetch"]["status_code"] == 200
    assert result["fetch"]["body"] == requests
    fan_out = result["fan_out"]
    assert [(r["id"], r["status_code"]) for r in fan_out["results"]] == [(str(i), 200 + i) for i in range(6)]
    assert fan_out["success_count"] == 6 and fan_out["error_count"] == 0

    seen = runtime.execute(build(registry, [("HTTPRequestNode", "echo", {"auth_type": "bearer",
                                                                        "auth_credentials": "t0k"})]),
                           {"url": f"{server}/echo", "query_params": {"q": "a b"}, "body": {"k": [1, 2]},
                            "method": "put"})["results"]["echo"]["body"]
    assert seen["method"] == "PUT" and seen["query"] == "q=a+b" and seen["body"] == '{"k":[1,2]}'
    assert seen["headers"]["authorization"] == ["Bearer t0k"]
    assert seen["headers"]["content-type"] == ["application/json"]


def test_fetched_orders_filtered_and_ranked(server, allowed):
    # A user's pipeline: fetch a JSON list over HTTP, keep the paid orders,
    # rank them by total and take the two largest. The nodes behind a
    # connection keep their settings (field, count, ascending).
    orders = [{"id": 1, "status": "paid", "total": 120.5}, {"id": 2, "status": "refunded", "total": 310},
              {"id": 3, "status": "paid", "total": 45}, {"id": 4, "status": "paid", "total": 999},
              {"id": 5, "status": "pending", "total": 80}]
    registry = vantiro.NodeRegistry()
    builder = vantiro.WorkflowBuilder()
    builder.add_node("HTTPRequestNode", "fetch", {"timeout_ms": 5000, "max_retries": 0})
    builder.add_node("FilterNode", "paid", {"expression": {"field": "status", "op": "equals", "value": "paid"}})
    builder.add_node("StreamTransformNode", "rank", {"operation": "sort", "field": "total", "ascending": False})
    builder.add_node("StreamTransformNode", "top", {"operation": "take", "count": 2})
    builder.add_node("StreamTransformNode", "ids", {"operation": "map_field", "field": "id"})
    builder.connect("fetch", "body", "paid", "data")
    builder.connect("paid", "filtered", "rank", "items")
    builder.connect("rank", "items", "top", "items")
    builder.connect("top", "items", "ids", "items")
    workflow = builder.build(registry)
    url = f"{server}/typed?ct=application/json&body=" + urllib.parse.quote(json.dumps(orders))
    results = vantiro.Runtime(registry).execute(workflow, {"url": url})["results"]
    assert results["fetch"]["status_code"] == 200
    assert (results["paid"]["count"], results["paid"]["dropped_count"]) == (3, 2)
    assert [o["id"] for o in results["rank"]["items"]] == [4, 1, 3]
    assert results["ids"]["items"] == [4, 1]

    # A misspelt setting on a connected node is still refused by name.
    builder = vantiro.WorkflowBuilder()
    builder.add_node("HTTPRequestNode", "fetch", {"max_retries": 0})
    builder.add_node("StreamTransformNode", "rank", {"operation": "sort", "feild": "total"})
    builder.connect("fetch", "body", "rank", "items")
    with pytest.raises(RuntimeError, match=r"unknown parameter\(s\) for node 'StreamTransformNode': \[\"feild\"\]"):
        vantiro.Runtime(registry).execute(builder.build(registry), {"url": url})


def test_loopback_is_refused_without_the_allow_list(server, monkeypatch):
    monkeypatch.delenv("VANTIRO_OUTBOUND_ALLOW", raising=False)
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    workflow = build(registry, [("HTTPRequestNode", "fetch", {"max_retries": 0})])
    port = server.rsplit(":", 1)[1]
    for url in (f"{server}/status/200", f"http://localhost:{port}/status/200",
                f"http://127.0.0.1:{port}/redirect?to=/status/200"):
        with pytest.raises(RuntimeError, match="SSRF blocked"):
            runtime.execute(workflow, {"url": url})


def test_rate_limited_node_answers_429_once_its_bucket_is_empty(server, allowed):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    workflow = build(registry, [("RateLimitedAPINode", "call",
                                 {"requests_per_second": 1, "burst_size": 2, "max_wait_ms": 0})])
    answers = [runtime.execute(workflow, {"url": f"{server}/status/200"})["results"]["call"] for _ in range(3)]
    assert [a["status_code"] for a in answers] == [200, 200, 429]
    assert answers[2]["rate_limited"] is True and answers[2]["body"] == "Rate limit exceeded"
