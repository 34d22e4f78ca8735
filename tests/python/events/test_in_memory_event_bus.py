"""InMemoryEventBus and EventBridge: delivery to Python callbacks through the
one dispatcher thread."""
import os
import subprocess
import sys
import threading

import pytest

from vantiro import DomainEvent, EventBridge, InMemoryEventBus

from events_helpers import Collector, wait_for

KEYS = ["id", "event_type", "topic", "actor", "schema_version", "correlation_id", "causation_id", "timestamp",
        "payload", "metadata"]


def test_exact_topic_delivery_once_per_subscription():
    bus = InMemoryEventBus()
    got = Collector()
    names = []
    got_thread = lambda e: (names.append(threading.current_thread().name), got(e))  # noqa: E731
    first = bus.subscribe("orders", got_thread)
    bus.subscribe("orders", got_thread)
    assert len(first) == 36 and first == first.lower()
    assert bus.subscription_count() == len(bus) == 2
    for topic in ["Orders", "orders.created", "orders ", "nobody"]:
        assert bus.publish(DomainEvent("t", topic, "a")) is None
    e = DomainEvent("order.created", "orders", "api", {"order_id": 42}).with_metadata("env", "prod")
    bus.publish(e)
    assert wait_for(lambda: got.count() == 2)
    d = got.seen[0]
    assert list(d) == KEYS
    assert d["id"] == e.id and d["payload"] == {"order_id": 42} and d["metadata"] == {"env": "prod"}
    assert d["timestamp"] == e.timestamp and d["causation_id"] is None and d["schema_version"] == 1
    assert got.seen[0] is not got.seen[1]
    assert repr(bus) == "InMemoryEventBus(subscriptions=2, shutdown=false)"


def test_failing_and_non_callable_handlers_are_logged_and_delivery_goes_on(diag):
    bus = InMemoryEventBus()
    got = Collector()

    def broken(event):
        raise KeyError("boom")

    bus.subscribe("t", broken)
    bus.subscribe("t", 42)
    bus.subscribe("t", got)
    bus.publish(DomainEvent("t", "t", "a"))
    bus.publish(DomainEvent("t", "t", "a"))
    assert wait_for(lambda: got.count() == 2)
    assert wait_for(lambda: len([m for _, _, m, _ in diag() if m.startswith("Python event handler error: ")]) == 4)
    messages = [m for _, target, m, _ in diag() if target == "_vantiro::event_bus"]
    assert "Python event handler error: KeyError: 'boom'" in messages
    assert any(m.startswith("Python event handler error: TypeError: ") and "not callable" in m for m in messages)


def test_unsubscribe_and_shutdown():
    bus = InMemoryEventBus()
    sid = bus.subscribe("t", print)
    assert bus.unsubscribe(sid.upper()) is None
    with pytest.raises(RuntimeError, match=f"^subscription not found: {sid}$"):
        bus.unsubscribe(sid.replace("-", ""))
    with pytest.raises(ValueError, match="^invalid UUID: "):
        bus.unsubscribe("nope")
    with pytest.raises(TypeError) as info:
        bus.publish("not an event")
    assert info.value.__notes__ == ["while processing 'event'"]
    sid = bus.subscribe("t", print)
    assert bus.shutdown() is None
    assert bus.is_shutdown() and bus.subscription_count() == 0 and len(bus) == 0
    assert repr(bus).endswith("shutdown=true)")
    with pytest.raises(RuntimeError, match="^bus shutdown$"):
        bus.publish(DomainEvent("t", "t", "a"))
    with pytest.raises(RuntimeError, match="^bus shutdown$"):
        bus.subscribe("t", print)
    with pytest.raises(RuntimeError, match="^subscription not found: "):
        bus.unsubscribe(sid)
    bus.shutdown()
    with pytest.raises(TypeError):
        InMemoryEventBus(1)


def test_bridge_routes_lifecycle_dicts():
    bus = InMemoryEventBus()
    bridge = EventBridge(bus)
    got = Collector()
    bus.subscribe("workflow.started", got)
    bus.subscribe("workflow.completed", got)
    assert repr(bridge) == "EventBridge { bus_subscriptions: 2 }"
    bridge.route_execution_event({"type": "WorkflowStarted", "run_id": "run-1", "node_count": 5, "extra": 1})
    bridge.route_execution_event({"type": "WorkflowCompleted", "run_id": "run-1", "duration_ms": 1500,
                                  "nodes_executed": 3})
    assert wait_for(lambda: got.count() == 2)
    by_type = {d["event_type"]: d for d in got.seen}
    started = by_type["workflow.started"]
    assert started["topic"] == "workflow.started" and started["actor"] == "vantiro-runtime"
    assert started["payload"] == {"node_count": 5, "run_id": "run-1"}
    assert started["correlation_id"] == started["id"]
    assert by_type["workflow.completed"]["payload"] == {"duration_ms": 1500, "nodes_executed": 3, "run_id": "run-1"}


@pytest.mark.parametrize("event, error, text", [
    ({}, ValueError, "event dict must have a 'type' key"),
    ({"type": "workflowstarted"}, ValueError, "unknown execution event type: workflowstarted"),
    ({"type": "NodeCompleted", "node_id": "n", "type_name": "T"}, ValueError, "missing required key: duration_ms"),
    ({"type": "NodeFailed", "type_name": "T"}, ValueError, "missing required key: node_id"),
    ({"type": "NodeCompleted", "node_id": "n", "type_name": "T", "duration_ms": -1}, OverflowError, None),
    ({"type": "NodeCompleted", "node_id": "n", "type_name": "T", "duration_ms": 1.5}, TypeError, None),
    ({"type": 1}, TypeError, "'int' object is not an instance of 'str'"),
])
def test_bridge_refuses_bad_dicts(event, error, text):
    bridge = EventBridge(InMemoryEventBus())
    with pytest.raises(error) as info:
        bridge.route_execution_event(event)
    if text:
        assert str(info.value) == text


def test_bridge_on_a_shut_down_bus_and_bad_arguments():
    bus = InMemoryEventBus()
    bridge = EventBridge(bus)
    bus.shutdown()
    with pytest.raises(RuntimeError, match="^bus shutdown$"):
        bridge.route_execution_event({"type": "NodeStarted", "node_id": "n", "type_name": "T"})
    assert repr(bridge) == "EventBridge { bus_subscriptions: 0 }"
    with pytest.raises(TypeError) as info:
        EventBridge("bus")
    assert info.value.__notes__ == ["while processing 'bus'"]
    with pytest.raises(TypeError) as info:
        bridge.route_execution_event([])
    assert info.value.__notes__ == ["while processing 'event_dict'"]


CHILD = r"""
import threading, time, sys
from vantiro import DomainEvent, InMemoryEventBus, _vantiro
_vantiro._diag.capture()
bus = InMemoryEventBus()
gate = threading.Event()
calls = []
def stuck(event):
    calls.append(event["id"])
    gate.wait()
bus.subscribe("t", stuck)
for _ in range({publishes}):
    bus.publish(DomainEvent("t", "t", "a"))
deadline = time.monotonic() + 10
def shed_warnings():
    return [f for _, _, m, f in _vantiro._diag.events() if m.startswith("vantiro-eventbus dispatch queue full")]
while len(calls) < 1 and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.5)
warnings = shed_warnings()
print(len(calls), [w["dropped_total"] for w in warnings], warnings[0]["channel_capacity"] if warnings else None,
      [m for _, _, m, _ in _vantiro._diag.events() if m.startswith("VANTIRO_EVENTBUS")])
gate.set()
# Jobs still queued at exit are not delivered; the process exits cleanly.
"""


def run_child(capacity, publishes):
    env = dict(os.environ)
    if capacity is None:
        env.pop("VANTIRO_EVENTBUS_CHANNEL_CAPACITY", None)
    else:
        env["VANTIRO_EVENTBUS_CHANNEL_CAPACITY"] = capacity
    out = subprocess.run([sys.executable, "-c", CHILD.replace("{publishes}", str(publishes))], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_a_stuck_handler_sheds_the_newest_jobs_with_rate_limited_warnings():
    # Capacity 1: one job runs (stuck), one waits, every later one is shed.
    assert run_child("+1", 2003) == "1 ['1', '1000', '2000'] 1 []"


@pytest.mark.parametrize("value, capacity", [(None, "1024"), ("0", "1024"), ("abc", "1024"), ("-5", "1024"),
                                             (" 8", "1024"), ("+8", "8")])
def test_channel_capacity_setting(value, capacity):
    # A stuck handler holds one job; the queue then fills to its capacity.
    publishes = int(capacity) + 2
    assert run_child(value, publishes) == f"1 ['1'] {capacity} []"


def test_channel_capacity_is_clamped_with_a_warning():
    out = run_child("1048577", 3)
    assert out.endswith("['VANTIRO_EVENTBUS_CHANNEL_CAPACITY exceeds the maximum; clamping to preserve the "
                        "bounded-memory guarantee (#1612)']")


def test_callbacks_see_events_in_order_and_may_use_the_bus_themselves():
    import contextvars
    var = contextvars.ContextVar("var", default=None)
    bus = InMemoryEventBus()
    seen, echoes, leaked = [], Collector(), []

    def ordered(event):
        # Each callback runs in a context of its own, batch or not.
        leaked.append(var.get())
        var.set(event["payload"]["n"])
        seen.append(event["payload"]["n"])
        if event["payload"]["n"] % 100 == 0:
            # From inside a callback: publishing, subscribing and unsubscribing.
            bus.publish(DomainEvent("echo", "echo", "a", {"n": event["payload"]["n"]}))
            bus.unsubscribe(bus.subscribe("other", lambda e: None))

    bus.subscribe("t", ordered)
    bus.subscribe("echo", echoes)
    publishers = [threading.Thread(target=lambda k=k: [bus.publish(DomainEvent("x", "other", "a", {"k": k}))
                                                      for _ in range(200)]) for k in range(4)]
    for t in publishers:
        t.start()
    for n in range(1000):
        bus.publish(DomainEvent("t", "t", "a", {"n": n}))
    for t in publishers:
        t.join()
    assert wait_for(lambda: len(seen) == 1000 and echoes.count() == 10)
    assert seen == list(range(1000))
    assert leaked == [None] * 1000
    assert bus.subscription_count() == 2
