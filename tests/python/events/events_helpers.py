"""Helpers shared by the event-bus tests."""
import threading
import time


def wait_for(predicate, timeout=10.0):
    """Polls `predicate` until it holds; False after `timeout` seconds."""
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


class Collector:
    """A callback that records the dicts it receives."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()

    def __call__(self, event):
        with self.lock:
            self.seen.append(event)

    def count(self):
        with self.lock:
            return len(self.seen)
