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


def service_url(env, file):
    """A URL of scripts/services.sh: from the environment, else from the build's services folder."""
    import os
    import pathlib
    value = os.environ.get(env)
    if value:
        return value
    root = pathlib.Path(__file__).resolve().parents[3]
    path = root / os.environ.get("BUILD", "build") / "services" / file
    return path.read_text().strip() if path.exists() else None


def nats_ca():
    import os
    import pathlib
    value = os.environ.get("VANTIRO_TEST_NATS_CA")
    if value:
        return value
    root = pathlib.Path(__file__).resolve().parents[3]
    return str(root / os.environ.get("BUILD", "build") / "services" / "nats" / "ca.pem")
