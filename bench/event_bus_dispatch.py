"""100,000 in-process events to 4 Python callbacks: InMemoryEventBus (one
dispatcher thread fed by a bounded queue) against a pure-Python queue.Queue
drained by one thread of the same shape. Prints events per second of each
and their ratio; the queue capacity is raised so that nothing is shed."""
import os
import queue
import threading
import time

os.environ.setdefault("VANTIRO_EVENTBUS_CHANNEL_CAPACITY", "1048576")
import vantiro  # noqa: E402

EVENTS = 100_000
CALLBACKS = 4


def ours():
    bus = vantiro.InMemoryEventBus()
    done = threading.Event()
    count = [0]

    def callback(event):
        count[0] += 1
        if count[0] == EVENTS * CALLBACKS:
            done.set()

    for _ in range(CALLBACKS):
        bus.subscribe("bench", callback)
    events = [vantiro.DomainEvent("bench.event", "bench", "bench", {"n": i}) for i in range(EVENTS)]
    start = time.perf_counter()
    for e in events:
        bus.publish(e)
    done.wait(600)
    return EVENTS / (time.perf_counter() - start)


def peer():
    q = queue.Queue(maxsize=1048576)
    done = threading.Event()
    count = [0]

    def callback(event):
        count[0] += 1
        if count[0] == EVENTS * CALLBACKS:
            done.set()

    callbacks = [callback] * CALLBACKS

    def dispatcher():
        while True:
            fn, event = q.get()
            fn(dict(event))

    threading.Thread(target=dispatcher, daemon=True).start()
    events = [{"id": str(i), "event_type": "bench.event", "topic": "bench", "payload": {"n": i}} for i in range(EVENTS)]
    start = time.perf_counter()
    for e in events:
        for fn in callbacks:
            q.put((fn, e))
    done.wait(600)
    return EVENTS / (time.perf_counter() - start)


if __name__ == "__main__":
    a, b = ours(), peer()
    print(f"{'in-process events per second, 4 callbacks':44} {'InMemoryEventBus':>16} {'queue.Queue':>12} {'ratio':>6}")
    print(f"{'100,000 events':44} {a:16.0f} {b:12.0f} {a / b:6.2f}")
