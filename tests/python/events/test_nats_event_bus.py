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


@needs_nats
def test_two_processes_and_a_subscriber_killed_inside_its_callback_loses_nothing():
    t = topic()
    publisher = NatsEventBus(PLAIN, allow_plaintext=True)
    e = DomainEvent("x", t, "a")
    publisher.publish(e)
    first = start_subscriber("die", t)
    assert first.stdout.readline().strip() == "ready"
    assert first.stdout.readline().strip() == f"got {e.id}"
    assert first.wait(30) == -signal.SIGKILL
    second = start_subscriber("keep", t)
    try:
        assert second.stdout.readline().strip() == "ready"
        assert second.stdout.readline().strip() == f"got {e.id}"
    finally:
        second.kill()
        second.wait()
    publisher.shutdown()
