"""Acknowledged publishes per second from Python: NatsEventBus.publish from 1
and from 8 threads, beside the npm JetStream client publishing the same
payloads to the same server with 1 and 8 publishes awaiting at once, in the
same run.

The NATS URL comes from VANTIRO_TEST_NATS_URL or BUILD/services/nats.url
(scripts/services.sh start); the npm client is the tests' peer
(tests/peers/nats, installed by scripts/deps.sh). Without either the bench
says so and ends.
"""
import json
import os
import pathlib
import subprocess
import threading
import time
import uuid

from vantiro import DomainEvent, NatsEventBus

EVENTS = int(os.environ.get("BENCH_EVENTS", "4000"))
ROOT = pathlib.Path(__file__).resolve().parent.parent
PEER = ROOT / "tests" / "peers" / "nats" / "nats_peer.mjs"


def nats_url():
    url = os.environ.get("VANTIRO_TEST_NATS_URL")
    if url:
        return url
    path = ROOT / os.environ.get("BUILD", "build") / "services" / "nats.url"
    return path.read_text().strip() if path.exists() else None


def wire_form(e):
    # The event's JSON form as the bus publishes it (compact, field order).
    return json.dumps({"id": e.id, "schema_version": e.schema_version, "correlation_id": e.correlation_id,
                       "causation_id": e.causation_id, "timestamp": e.timestamp.replace("+00:00", "Z"),
                       "actor": e.actor, "event_type": e.event_type, "topic": e.topic, "payload": e.payload,
                       "metadata": e.metadata}, separators=(",", ":"))


def ours(bus, subject, callers):
    event = DomainEvent("bench.event", subject, "bench", {"n": 42})

    def lane(share):
        for _ in range(share):
            bus.publish(event)

    shares = [EVENTS // callers + (1 if c < EVENTS % callers else 0) for c in range(callers)]
    threads = [threading.Thread(target=lane, args=(s,)) for s in shares]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return EVENTS / (time.perf_counter() - start)


def peer(url, subject, in_flight, payload):
    out = subprocess.run(["node", str(PEER), "publish-many", url, subject, str(EVENTS), str(in_flight), payload],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip())
    return EVENTS / (float(out.stdout.strip()) / 1000)


def main():
    url = nats_url()
    if url is None or not (PEER.parent / "node_modules").is_dir():
        print("event_bus_publish: no NATS server or npm peer (scripts/services.sh start, scripts/deps.sh); skipped")
        return
    bus = NatsEventBus(url, allow_plaintext=True)
    subject = f"vantiro.events.bench.{uuid.uuid4().hex[:8]}"
    payload = wire_form(DomainEvent("bench.event", subject, "bench", {"n": 42}))
    bus.publish(DomainEvent("bench.event", subject, "bench", {"n": 0}))  # connection and stream warm
    print(f"{'acknowledged publishes per second, Python':<44} {'NatsEventBus':>14} {'npm client':>14} {'ratio':>8}")
    for callers in (1, 8):
        mine = ours(bus, subject, callers)
        theirs = peer(url, subject, callers, payload)
        label = f"{callers} caller(s), {EVENTS} events"
        print(f"{label:<44} {mine:14.0f} {theirs:14.0f} {mine / theirs:8.2f}")
    bus.shutdown()


if __name__ == "__main__":
    main()
