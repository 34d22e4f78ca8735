"""DataFabricEngine: records of registered models on a SQLite file, and
outside REST sources fetched from a loopback JSON server
(tests/support/fabric_json_server.py, allow-listed through
allow_private_networks) behind their circuit breakers and the outbound
address guard."""
import inspect
import ipaddress
import pathlib
import socket
import subprocess
import sys

import pytest

from vantiro import DataFabricEngine, FieldType, ModelDefinition, TenantRequiredError, _vantiro

SERVER = pathlib.Path(__file__).resolve().parents[2] / "support" / "fabric_json_server.py"


@pytest.fixture(scope="module")
def server():
    proc = subprocess.Popen([sys.executable, str(SERVER)], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    proc.kill()
    proc.wait()


@pytest.fixture
def fabric(tmp_path):
    return DataFabricEngine(f"sqlite:{tmp_path / 'fabric.db'}?mode=rwc")


def note_model():
    m = ModelDefinition("Note", "notes")
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("title", FieldType.text(), classification=_vantiro.DataClassification.public())
    m.field("email", FieldType.text(), nullable=True, classification=_vantiro.DataClassification.pii())
    return m


def test_construction_arguments_and_repr(tmp_path):
    engine = DataFabricEngine("sqlite::memory:")
    assert repr(engine) == str(engine) == "DataFabricEngine(classification=false, retention=false)"
    assert engine.source_names() == []
    assert str(inspect.signature(DataFabricEngine)) == "(database_url, auto_migrate=True, slow_query_threshold_ms=1000)"
    assert DataFabricEngine.__doc__.startswith(
        "Unified Data Fabric engine combining TarnWell, Express, QueryEngine,\n"
        "classification, and retention into a single high-level entry point.")
    assert DataFabricEngine.__module__ == "builtins"
    assert DataFabricEngine.fetch_source.__text_signature__ == "($self, name, query=None)"
    for kwargs in ({"auto_migrate": 1}, {"slow_query_threshold_ms": "5"}):
        with pytest.raises(TypeError):
            DataFabricEngine("sqlite::memory:", **kwargs)
    with pytest.raises(OverflowError):
        DataFabricEngine("sqlite::memory:", slow_query_threshold_ms=-1)
    with pytest.raises(RuntimeError, match=r"^DataFabricEngine connection failed: "):
        DataFabricEngine("nosuchdb://x")
    with pytest.raises(TypeError):
        class Sub(DataFabricEngine):  # noqa: F841
            pass


def test_record_operations(fabric):
    fabric.register_model(note_model())
    row = fabric.create("Note", {"title": "b"})
    assert fabric.read("Note", row["id"]) == row
    fabric.create("Note", {"title": "a"})
    fabric.create("Note", {"title": "c"})
    assert fabric.update("Note", row["id"], {"title": "z"})["title"] == "z"
    assert fabric.count("Note") == 3
    assert [r["title"] for r in fabric.list("Note", order_by="title", order_dir="Desc")] == ["z", "c", "a"]
    assert [r["title"] for r in fabric.list("Note", order_by="title", order_dir="up")] == ["a", "c", "z"]
    assert [r["title"] for r in fabric.list("Note", limit=1, offset=1, order_by="title")] == ["c"]
    assert fabric.delete("Note", row["id"]) is True
    assert fabric.delete("Note", row["id"]) is False
    assert fabric.read("Note", 999) is None

    with pytest.raises(RuntimeError) as e:
        fabric.list("Note", offset=-1)
    assert str(e.value) == "list failed: query build error: OFFSET must be non-negative, got -1"
    for call, op in ((lambda: fabric.read("Ghost", 1), "read"), (lambda: fabric.count("Ghost"), "count"),
                     (lambda: fabric.create("Ghost", {}), "create")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"{op} failed: not found: model not registered: Ghost"
    with pytest.raises(TypeError):
        fabric.create("Note", [("title", "x")])
    with pytest.raises(TypeError):
        fabric.read("Note", object())
    with pytest.raises(OverflowError):
        fabric.list("Note", limit=2**63)

    tenant = ModelDefinition("Owned", "owned")
    tenant.field("id", FieldType.integer(), primary_key=True)
    tenant.field("tenant_id", FieldType.text())
    tenant.multi_tenant()
    fabric.register_model(tenant)
    with pytest.raises(TenantRequiredError):
        fabric.list("Owned")

    assert fabric.classify_field("Note", "email") == "PII"
    assert fabric.classify_field("Note", "title") == "Public"
    assert fabric.classify_field("Note", "nope") is None and fabric.classify_field("Ghost", "email") is None
    assert fabric.check_retention("email", 4294967295) is None
    with pytest.raises(OverflowError):
        fabric.check_retention("email", -1)


def test_slow_operations_are_warned_about(tmp_path):
    engine = DataFabricEngine(f"sqlite:{tmp_path / 'slow.db'}?mode=rwc", slow_query_threshold_ms=0)
    engine.register_model(note_model())
    _vantiro._diag.capture()
    engine.create("Note", {"title": "x"})
    with pytest.raises(RuntimeError):
        engine.read("Ghost", 1)
    slow = [(target, fields) for _, target, message, fields in _vantiro._diag.events() if message == "tarnwell.slow_query"]
    assert [(t, f["op"], f["model"], f["ok"], f["threshold_ms"]) for t, f in slow] == [
        ("vantiro_tarnwell::fabric", "create", "Note", "true", "0"),
        ("vantiro_tarnwell::fabric", "read", "Ghost", "false", "0")]


def test_rest_source_registration_refusals(fabric, server):
    cases = [
        ({"token": "t"}, ValueError, "REST source auth dict is missing required 'type' (none/bearer/api_key/basic)"),
        ({"type": "Bearer"}, ValueError, 'unknown REST source auth type "Bearer": expected none/bearer/api_key/basic'),
        ({"type": "bearer"}, ValueError, "REST source auth type 'bearer' requires 'token'"),
        ({"type": "api_key", "key": "k"}, ValueError, "REST source auth type 'api_key' requires 'header'"),
        ({"type": "basic", "username": "u"}, ValueError, "REST source auth type 'basic' requires 'password'"),
        ({"type": "bearer", "token": 5}, TypeError, None),
        ({"type": 5}, TypeError, None),
    ]
    for auth, error, text in cases:
        with pytest.raises(error) as e:
            fabric.register_rest_source("s", "", auth=auth)  # auth is checked before the URL
        if text:
            assert str(e.value) == text
    fabric.register_rest_source("none-with-extras", f"{server}/echo", auth={"type": "none", "x": 1},
                                allow_private_networks=True)
    with pytest.raises(RuntimeError) as e:
        fabric.register_rest_source("s", "")
    assert str(e.value) == "REST source construction failed: configuration error: REST source adapter URL cannot be empty"
    with pytest.raises(TypeError):
        fabric.register_rest_source("s", f"{server}/echo", allow_private_networks=1)
    with pytest.raises(RuntimeError) as e:
        fabric.register_rest_source("s", f"{server}/echo")
    assert str(e.value) == ("REST source construction failed: configuration error: "
                            "SSRF protection: requests to private IP 127.0.0.1 are blocked")
    with pytest.raises(RuntimeError) as e:
        fabric.register_rest_source("s", "http://metrics.localhost/x")
    assert str(e.value).endswith("SSRF protection: requests to metrics.localhost are blocked")
    with pytest.raises(RuntimeError) as e:
        fabric.register_rest_source("none-with-extras", f"{server}/numbers", allow_private_networks=True)
    assert str(e.value) == "register_rest_source failed: configuration error: source adapter already registered: none-with-extras"
    assert fabric.fetch_source("none-with-extras")["path"] == "/echo"  # the first one stayed
    with pytest.raises(RuntimeError) as e:
        fabric.fetch_source("ghost")
    assert str(e.value) == "fetch_source failed: not found: source adapter not registered: ghost"


def test_each_auth_kind_reaches_the_json_server(fabric, server):
    auths = {
        "none": (None, "authorization", None),
        "bearer": ({"type": "bearer", "token": "tok"}, "authorization", "Bearer tok"),
        "api_key": ({"type": "api_key", "header": "X-Api-Key", "key": "k1"}, "x-api-key", "k1"),
        "basic": ({"type": "basic", "username": "ann", "password": "pw"}, "authorization", "Basic YW5uOnB3"),
    }
    for name, (auth, header, expected) in auths.items():
        fabric.register_rest_source(name, f"{server}/echo?a=1", auth=auth, timeout_secs=5, allow_private_networks=True)
        doc = fabric.fetch_source(name, query="page=2")
        assert doc["headers"].get(header) == expected, name
        assert doc["query"] == "a=1&page=2"
    assert sorted(fabric.source_names()) == sorted(auths)
    fabric.register_rest_source("numbers", f"{server}/numbers", allow_private_networks=True)
    assert fabric.fetch_source("numbers") == [1, 18446744073709551615.0, 2.5]
    fabric.register_rest_source("gone", f"{server}/status/404", allow_private_networks=True)
    with pytest.raises(RuntimeError) as e:
        fabric.fetch_source("gone")
    assert str(e.value) == f"fetch_source failed: configuration error: HTTP 404 Not Found from {server}/status/404"
    fabric.register_rest_source("big", f"{server}/big/{32 << 20}", allow_private_networks=True)
    with pytest.raises(RuntimeError, match="failed to read response body: response body exceeds"):
        fabric.fetch_source("big")
    fabric.register_rest_source("stall", f"{server}/delay/5000", timeout_secs=1, allow_private_networks=True)
    with pytest.raises(RuntimeError, match="HTTP request failed: request timed out"):
        fabric.fetch_source("stall")


def test_breaker_opens_after_three_failures_and_serves_the_last_good_value(fabric, server):
    fabric.register_rest_source("feed", f"{server}/switch", allow_private_networks=True)
    fabric.register_rest_source("control", f"{server}/switch/off", allow_private_networks=True)
    fabric.register_rest_source("down", f"{server}/status/500", allow_private_networks=True)
    good = fabric.fetch_source("feed")
    fabric.fetch_source("control")  # the source now fails
    for _ in range(3):
        with pytest.raises(RuntimeError, match="HTTP 500 Internal Server Error"):
            fabric.fetch_source("feed")
    assert fabric.fetch_source("feed") == good  # open: the cached value, the source not asked
    for _ in range(3):
        with pytest.raises(RuntimeError, match="HTTP 500"):
            fabric.fetch_source("down")
    with pytest.raises(RuntimeError) as e:
        fabric.fetch_source("down")
    assert str(e.value) == ("fetch_source failed: configuration error: "
                            "circuit breaker open for source 'down' (failures: 3, state: Open)")


def private_host_name():
    """This machine's name when it resolves to loopback or private addresses only."""
    name = socket.gethostname()
    try:
        addresses = {info[4][0] for info in socket.getaddrinfo(name, None)}
    except OSError:
        return None
    if addresses and all(ipaddress.ip_address(a.split("%")[0]).is_private for a in addresses):
        return name
    return None


def test_the_outbound_guard_checks_resolved_names_and_redirects(fabric, server):
    port = server.rsplit(":", 1)[1]
    name = private_host_name()
    assert name, "the host name does not resolve to private addresses only here"
    fabric.register_rest_source("named", f"http://{name}:{port}/echo")  # a name passes registration...
    with pytest.raises(RuntimeError) as e:
        fabric.fetch_source("named")  # ...but its addresses do not pass the guard
    assert str(e.value).startswith("fetch_source failed: configuration error: HTTP request failed: DNS resolution for ")
    assert str(e.value).endswith("returned only private/blocked IP addresses (SSRF blocked)")

    metadata = "http://169.254.169.254/latest/meta-data/"
    fabric.register_rest_source("to-metadata", f"{server}/redirect?to={metadata}", allow_private_networks=True)
    with pytest.raises(RuntimeError) as e:
        fabric.fetch_source("to-metadata")
    assert "HTTP request failed: " in str(e.value) and "169.254.169.254" in str(e.value)
    fabric.register_rest_source("followed", f"{server}/redirect?to=/echo", auth={"type": "bearer", "token": "t"},
                                allow_private_networks=True)
    assert fabric.fetch_source("followed")["headers"]["authorization"] == "Bearer t"
    fabric.register_rest_source("elsewhere", f"{server}/redirect?to=http://localhost:{port}/echo",
                                auth={"type": "api_key", "header": "X-Api-Key", "key": "k"}, allow_private_networks=True)
    assert "x-api-key" not in fabric.fetch_source("elsewhere")["headers"]  # credentials stay with their origin
