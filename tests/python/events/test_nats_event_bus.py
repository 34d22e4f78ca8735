"""NatsEventBus against the NATS servers of scripts/services.sh."""
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from vantiro import DomainEvent, NatsEventBus

from events_helpers import Collector, nats_ca, service_url, wait_for

PLAIN = service_url("VANTIRO_TEST_NATS_URL", "nats.url")
TLS = service_url("VANTIRO_TEST_NATS_TLS_URL", "nats-tls.url")
needs_nats = pytest.mark.skipif(
    not PLAIN and not os.environ.get("VANTIRO_REQUIRE_SERVICES"),
    reason="NATS not running: start it with scripts/services.sh start")


def topic():
    return f"vantiro.events.test.{uuid.uuid4()}"


@pytest.fixture(autouse=True)
def trust_the_test_ca(monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", nats_ca())


def test_argument_checks():
    assert NatsEventBus.__text_signature__ == (
        "(url, *, stream=None, allow_plaintext=False, publish_buffer=None, backpressure_timeout_secs=None, "
        "max_redeliveries=None, shutdown_drain_secs=None, connect_timeout_secs=None)")
    with pytest.raises(TypeError, match=r"^NatsEventBus\(\) takes 1 positional argument but 2 were given$"):
        NatsEventBus("nats://127.0.0.1:1", "events")
    with pytest.raises(TypeError):
        NatsEventBus("nats://127.0.0.1:1", allow_plaintext=None)
    for bad, shown in [(-1, "-1"), (-0.5, "-0.5"), (float("nan"), "NaN"), (float("inf"), "inf")]:
        with pytest.raises(ValueError, match=rf"^timeout seconds must be a finite, non-negative number \(got {shown}\)$"):
            NatsEventBus("nats://127.0.0.1:1", backpressure_timeout_secs=bad)
    with pytest.raises(ValueError, match=r"\(got -2\)"):
        NatsEventBus("nats://127.0.0.1:1", backpressure_timeout_secs=-2, connect_timeout_secs=-3)
    with pytest.raises(RuntimeError, match="^backend unavailable: NATS connection string is empty$"):
        NatsEventBus("")
    with pytest.raises(RuntimeError, match="NUL byte"):
        NatsEventBus("nats://user:pa%00ss@127.0.0.1:1")
    with pytest.raises(OverflowError):
        NatsEventBus("nats://127.0.0.1:1", max_redeliveries=2 ** 32)


@needs_nats
def test_tls_is_required_unless_plaintext_is_allowed():
    with pytest.raises(RuntimeError, match="^TLS required: TLS handshake to NATS failed: "):
        NatsEventBus(PLAIN)
    bus = NatsEventBus(PLAIN, allow_plaintext=True)
    assert bus.max_payload_bytes() > 0
    assert repr(bus) == f"NatsEventBus(subscriptions=0, max_payload=Some({bus.max_payload_bytes()}))"
    bus.shutdown()


@needs_nats
def test_tls_and_password_appear_in_logs_only_as_a_fingerprint(diag):
    bus = NatsEventBus(TLS)
    password = TLS.split("://", 1)[1].split("@", 1)[0].split(":", 1)[1]
    events = diag()
    start = [f for _, _, m, f in events if m == "nats_event_bus.connect.start"]
    assert len(start) == 1 and len(start[0]["credential_fp"]) == 8 and start[0]["require_tls"] == "true"
    assert password not in repr(events)
    bus.shutdown()


@needs_nats
def test_publish_and_subscribe_in_process():
    bus = NatsEventBus(PLAIN, allow_plaintext=True)
    t = topic()
    got = Collector()
    sid = bus.subscribe(t, got)
    assert len(sid) == 36 and len(bus) == bus.subscription_count() == 1
    e = DomainEvent("order.created", t, "api", {"order_id": 42})
    bus.publish(e)
    assert wait_for(lambda: got.count() == 1)
    d = got.seen[0]
    assert d["id"] == e.id and d["payload"] == {"order_id": 42} and d["timestamp"] == e.timestamp
    bus.unsubscribe(sid.upper())
    with pytest.raises(RuntimeError, match=f"^subscription not found: {sid}$"):
        bus.unsubscribe(sid)
    bus.shutdown(timeout_secs=1)
    with pytest.raises(RuntimeError, match="^bus shutdown$"):
        bus.publish(e)
    assert bus.subscription_count() == 0 and bus.max_payload_bytes() > 0


@needs_nats
def test_a_raising_callback_sees_the_event_budget_plus_one_times_then_it_is_dead_lettered():
    bus = NatsEventBus(PLAIN, allow_plaintext=True, max_redeliveries=2)
    t = topic()
    seen = []

    def broken(event):
        seen.append(event["id"])
        raise ValueError("not now")

    dead = Collector()
    bus.subscribe(t, broken)
    bus.subscribe(t + ".DLQ", dead)
    e = DomainEvent("x", t, "a")
    bus.publish(e)
    assert wait_for(lambda: dead.count() == 1, 30)
    assert seen == [e.id] * 3
    assert dead.seen[0]["id"] == e.id
    bus.shutdown()


SUBSCRIBER = r"""
import os, sys, time
from vantiro import NatsEventBus
url, topic, mode = sys.argv[1], sys.argv[2], sys.argv[3]
bus = NatsEventBus(url, allow_plaintext=True)
def callback(event):
    print("got", event["id"], flush=True)
    if mode == "die":
        os.kill(os.getpid(), 9)
bus.subscribe(topic, callback)
print("ready", flush=True)
time.sleep(60)
"""


def start_subscriber(mode, t):
    return subprocess.Popen([sys.executable, "-c", SUBSCRIBER, PLAIN, t, mode], stdout=subprocess.PIPE, text=True)


def first_delivery(process):
    """The first "got" line of a subscriber; its "ready" line may come before
    or after it (the stored event can arrive before subscribe returns), or
    never, when the callback kills the process first. Without a delivery it
    says how the subscriber ended."""
    for line in process.stdout:
        if line.startswith("got "):
            return line.strip()
    return f"no delivery; the subscriber ended with status {process.wait(30)}"


@needs_nats
def test_two_processes_and_a_subscriber_killed_inside_its_callback_loses_nothing():
    t = topic()
    publisher = NatsEventBus(PLAIN, allow_plaintext=True)
    e = DomainEvent("x", t, "a")
    publisher.publish(e)
    first = start_subscriber("die", t)
    assert first_delivery(first) == f"got {e.id}"
    assert first.wait(30) == -signal.SIGKILL
    second = start_subscriber("keep", t)
    try:
        assert first_delivery(second) == f"got {e.id}"
    finally:
        second.kill()
        second.wait()
    publisher.shutdown()


PEER = os.path.join(os.path.dirname(__file__), "..", "..", "peers", "nats", "nats_peer.mjs")


def peer(*args):
    out = subprocess.run(["node", PEER, *args], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@needs_nats
def test_the_json_form_is_exchanged_with_the_official_client():
    import json
    bus = NatsEventBus(PLAIN, allow_plaintext=True)
    t = topic()
    # Ours, read by the peer: compact, keys in field order.
    e = DomainEvent("order.created", t, "api", {"b": 1, "a": [1.0, None]}).with_metadata("env", "prod")
    bus.publish(e)
    [line] = peer("read", PLAIN, "VANTIRO_EVENTS", t, "1")
    assert line == ('{"id":"%s","schema_version":1,"correlation_id":"%s","causation_id":null,"timestamp":"%s",'
                    '"actor":"api","event_type":"order.created","topic":"%s","payload":{"a":[1.0,null],"b":1},'
                    '"metadata":{"env":"prod"}}' % (e.id, e.id, e.timestamp.replace("+00:00", "Z"), t))
    # The peer's, read by ours: any key order, no causation key, an extra key.
    got = Collector()
    t2 = topic()
    sid = bus.subscribe(t2, got)
    theirs = {"topic": t2, "metadata": {}, "payload": {"n": 2}, "event_type": "x", "actor": "node",
              "timestamp": "2025-01-02T03:04:05.5+01:00", "schema_version": 1, "extra": True,
              "correlation_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "id": "67e55044-10b1-426f-9247-bb680e5fe0c9"}
    peer("publish", PLAIN, t2, json.dumps(theirs))
    peer("publish", PLAIN, t2, "not json")
    assert wait_for(lambda: got.count() == 1)
    d = got.seen[0]
    assert d["id"] == theirs["id"] and d["causation_id"] is None and d["payload"] == {"n": 2}
    assert d["timestamp"] == "2025-01-02T02:04:05.500+00:00"
    # The undecodable one went to the dead-letter subject unchanged.
    assert peer("read", PLAIN, "VANTIRO_EVENTS", t2 + ".DLQ", "1") == ["not json"]
    durable = [n for n in json.loads(peer("consumers", PLAIN, "VANTIRO_EVENTS")[0]) if n.startswith("vantiro-sub-")]
    bus.unsubscribe(sid)
    after = json.loads(peer("consumers", PLAIN, "VANTIRO_EVENTS")[0])
    assert len([n for n in durable if n not in after]) == 1
    bus.shutdown()


@needs_nats
def test_an_empty_topic_receives_the_whole_stream_and_never_dead_letters_a_dead_letter(diag):
    bus = NatsEventBus(PLAIN, allow_plaintext=True)
    got = Collector()
    sid = bus.subscribe("", got)
    t = topic()
    e = DomainEvent("x", t, "a")
    bus.publish(e)
    peer("publish", PLAIN, t, "not json")
    assert wait_for(lambda: e.id in [d["id"] for d in list(got.seen)], 30)
    # Its own dead letter comes back to it (t.DLQ is in the stream): dropped,
    # not copied to t.DLQ.DLQ.
    assert wait_for(lambda: any(m == "nats_event_bus.subscribe.dead_letter_dropped" and f["subject"] == t + ".DLQ"
                                for _, _, m, f in diag()), 30)
    assert peer("read", PLAIN, "VANTIRO_EVENTS", t + ".DLQ", "1") == ["not json"]
    bus.unsubscribe(sid)
    bus.shutdown()
