"""HealthCheckNode against real loopback peers: the alert receiver (Debian's
python3) answering chosen statuses and slowly, a listening TCP port, a
closed one and one whose accept queue is full, so that a connection attempt
is never answered. 127.0.0.1 is allowed through VANTIRO_OUTBOUND_ALLOW;
without it the guard refuses every probe."""
import pathlib
import socket
import subprocess
import time

import pytest

from vantiro import _vantiro

SUPPORT = pathlib.Path(__file__).resolve().parents[2] / "support"


@pytest.fixture(scope="module")
def receiver():
    child = subprocess.Popen(["/usr/bin/python3", str(SUPPORT / "alert_receiver.py")], stdout=subprocess.PIPE,
                             text=True)
    port = int(child.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    child.kill()
    child.wait()


@pytest.fixture(scope="module")
def listening():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    yield f"127.0.0.1:{server.getsockname()[1]}"
    server.close()


@pytest.fixture(scope="module")
def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"127.0.0.1:{port}"


@pytest.fixture(scope="module")
def unanswered():
    # A backlog of 0 holds one pending connection; with the queue full the
    # kernel drops further SYNs, so a connect waits until its time limit.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    address = ("127.0.0.1", server.getsockname()[1])
    fillers = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(address)
        fillers.append(c)
    time.sleep(0.1)
    yield f"{address[0]}:{address[1]}"
    for c in fillers:
        c.close()
    server.close()


@pytest.fixture
def allowed(monkeypatch):
    monkeypatch.setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1")


def run(inputs, config=None):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("HealthCheckNode", "n", config or {})
    return runtime.execute(builder.build(registry), inputs)["results"]["n"]


def probe(target, type_=None, timeout_ms=None, **inputs):
    t = {"url": target}
    if type_ is not None:
        t["type"] = type_
    if timeout_ms is not None:
        t["timeout_ms"] = timeout_ms
    [result] = run({"targets": [t], **inputs})["results"]
    return result


def test_http_status_grading(receiver, allowed):
    targets = [{"url": f"{receiver}/status/{code}"} for code in (200, 204, 404, 302)]
    targets.append({"url": f"{receiver}/redirect/200", "type": "TCP"})  # capital TCP probes by HTTP
    for parallel in (True, False):
        out = run({"targets": targets, "parallel": parallel})
        got = [(r["url"], r["status"], r["message"]) for r in out["results"]]
        assert got == [(f"{receiver}/status/200", "healthy", "HTTP 200"),
                       (f"{receiver}/status/204", "healthy", "HTTP 204"),
                       (f"{receiver}/status/404", "degraded", "HTTP 404"),
                       # A 302 without a Location header is the final answer.
                       (f"{receiver}/status/302", "healthy", "HTTP 302"),
                       (f"{receiver}/redirect/200", "healthy", "HTTP 200")]
        assert all(isinstance(r["latency_ms"], int) and r["latency_ms"] >= 0 for r in out["results"])
        assert (out["overall_status"], out["healthy_count"], out["unhealthy_count"]) == ("degraded", 4, 0)
    out = run({"targets": targets + [{"url": f"{receiver}/status/503"}, {"url": f"{receiver}/status/500"}]})
    assert [r["status"] for r in out["results"][-2:]] == ["unhealthy", "unhealthy"]
    assert out["results"][-2]["message"] == "HTTP 503"
    assert (out["overall_status"], out["healthy_count"], out["unhealthy_count"]) == ("unhealthy", 4, 2)


def test_http_timeout_and_failures(receiver, allowed, closed_port):
    slow = probe(f"{receiver}/slow/2000", timeout_ms=300)
    assert (slow["status"], slow["message"]) == ("unhealthy", "HTTP request timed out")
    assert 250 <= slow["latency_ms"] < 2000
    refused = probe(f"http://{closed_port}/")
    assert refused["status"] == "unhealthy" and refused["message"].startswith("HTTP request failed: ")
    assert "latency_ms" in refused
    bad = probe("not a url")
    assert bad["status"] == "unhealthy" and bad["message"].startswith("HTTP request failed: ")


def test_tcp_probes(listening, closed_port, unanswered, allowed):
    ok = probe(listening, "tcp")
    assert (ok["url"], ok["status"], ok["message"]) == (listening, "healthy", "TCP connection successful")
    assert isinstance(ok["latency_ms"], int)
    refused = probe(closed_port, "tcp")
    assert refused["status"] == "unhealthy" and refused["message"] == "TCP connection failed: Connection refused"
    assert isinstance(refused["latency_ms"], int)
    started = time.monotonic()
    hung = probe(unanswered, "tcp", 300)
    assert time.monotonic() - started < 3
    assert hung == {"url": unanswered, "status": "unhealthy", "message": "TCP connection timed out", "latency_ms": 300}
    # A negative limit takes the node's default instead of none at all.
    hung = run({"targets": [{"url": unanswered, "type": "tcp", "timeout_ms": -1}]},
               {"default_timeout_ms": 200})["results"][0]
    assert (hung["message"], hung["latency_ms"]) == ("TCP connection timed out", 200)
    # The default applies to targets without a limit; a Float default is no default.
    hung = run({"targets": [{"url": unanswered, "type": "tcp"}]}, {"default_timeout_ms": 250})["results"][0]
    assert hung["latency_ms"] == 250
    for text, message in [(f"tcp://{listening}", "TCP connection failed: failed to resolve"),
                          ("127.0.0.1", "TCP connection failed: invalid socket address"),
                          ("127.0.0.1:http", "TCP connection failed: invalid port value")]:
        got = probe(text, "tcp")
        assert got["status"] == "unhealthy" and got["message"].startswith(message), got


def test_the_guard_refuses_unlisted_targets(receiver, listening, monkeypatch):
    monkeypatch.delenv("VANTIRO_OUTBOUND_ALLOW", raising=False)
    http = probe(f"{receiver}/status/200")
    assert http["status"] == "unhealthy" and http["message"].startswith("HTTP request failed: ")
    assert "blocked" in http["message"].lower() or "refused" in http["message"].lower()
    tcp = probe(listening, "tcp")
    assert tcp["status"] == "unhealthy"
    assert tcp["message"] == "TCP connection failed: connection to 127.0.0.1 refused by the outbound address guard"
    monkeypatch.setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.2")
    assert probe(listening, "tcp")["message"].endswith("refused by the outbound address guard")
    monkeypatch.setenv("VANTIRO_OUTBOUND_ALLOW", "not/an entry")
    broken = probe(f"{receiver}/status/200")
    assert broken["message"].startswith("failed to build HTTP client: ") and "latency_ms" not in broken


def test_inputs_and_configuration(allowed, listening):
    empty = {"results": [], "overall_status": "healthy", "healthy_count": 0, "unhealthy_count": 0}
    assert run({"targets": []}) == empty
    assert run({"targets": [{"type": "tcp"}, {"url": 5}, "x", None]}) == empty
    for bad in ({}, {"targets": {"url": listening}}, {"targets": "x"}):
        with pytest.raises(RuntimeError, match="missing required input: targets"):
            run(bad)
    with pytest.raises(RuntimeError, match="failed to create node 'n' \\(type: HealthCheckNode\\)"):
        run({"targets": []}, {"default_timeout_ms": -1})
    # A Float default keeps 5000: the listening port answers well within it.
    assert run({"targets": [{"url": listening, "type": "tcp"}]}, {"default_timeout_ms": 2500.0})["healthy_count"] == 1
