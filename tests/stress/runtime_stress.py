"""Stress of the runtime from Python: many threads looping runs under soft and hard time limits,
runs cancelled by an interrupt of the waiting main thread, nested runs, and a busy exit.

Meant for the sanitizer builds (`make sanitize` runs it against the AddressSanitizer module);
it prints one summary line and exits 0 when every run ended as expected.

    python runtime_stress.py [SECONDS]
"""
import _thread
import os
import sys
import threading
import time

import vantiro

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
THREADS = 16


def build(node_type, node_id="n"):
    builder = vantiro.WorkflowBuilder()
    builder.add_node(node_type, node_id)
    return builder.build(registry)


def quick(inputs):
    return {"done": True}


def polite(inputs, ctx):
    # Polls the run's tokens; ends early when the soft limit fires.
    end = time.monotonic() + 0.02
    while time.monotonic() < end:
        try:
            ctx.check_cancellation()
        except vantiro.SoftTimeLimitExceeded:
            return {"done": False}
        time.sleep(0.001)
    return {"done": True}


def stubborn(inputs):
    time.sleep(0.03)  # ignores every token: the hard limit leaves it behind
    return {"done": True}


inner_registry = vantiro.NodeRegistry()
inner_builder = vantiro.WorkflowBuilder()
inner_builder.add_node("NoOpNode", "n")
inner_workflow = inner_builder.build(inner_registry)
inner_runtime = vantiro.Runtime(inner_registry)


def nested(inputs):
    inner_runtime.execute(inner_workflow)
    return {"done": True}


registry = vantiro.NodeRegistry()
for name, fn in (("Quick", quick), ("Polite", polite), ("Stubborn", stubborn), ("Nested", nested)):
    registry.register_callback(name, fn, inputs=[], outputs=["done"])
workflows = {name: build(name) for name in ("NoOpNode", "Quick", "Polite", "Stubborn", "Nested")}
runtime = vantiro.Runtime(registry)

counts = {"ok": 0, "soft": 0, "hard": 0, "interrupted": 0}
counts_lock = threading.Lock()
failures = []


def count(key):
    with counts_lock:
        counts[key] += 1


def one_round(i):
    kind = i % 5
    try:
        if kind == 0:
            runtime.execute_with_opts(workflows["NoOpNode"], {}, vantiro.ExecuteOpts(soft_time_limit=0.0001))
            count("ok")
        elif kind == 1:
            result = runtime.execute_with_opts(workflows["Polite"], {}, vantiro.ExecuteOpts(soft_time_limit=0.005))
            count("ok" if result["results"]["n"]["done"] else "soft")
        elif kind == 2:
            try:
                runtime.execute_with_opts(workflows["Stubborn"], {}, vantiro.ExecuteOpts(time_limit=0.005))
                count("ok")
            except RuntimeError as error:
                if "timed out" not in str(error):
                    raise
                count("hard")
        elif kind == 3:
            runtime.execute(workflows["Nested"])
            count("ok")
        else:
            runtime.execute(workflows["Quick"])
            count("ok")
    except BaseException as error:  # noqa: BLE001 - every unexpected end is a failure
        failures.append(f"round {i}: {type(error).__name__}: {error}")


def worker(seed, deadline):
    i = seed
    while time.monotonic() < deadline and not failures:
        one_round(i)
        i += 1


def main():
    deadline = time.monotonic() + SECONDS
    threads = [threading.Thread(target=worker, args=(n, deadline)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    # The main thread's runs are cancelled by an interrupt while they wait.
    while time.monotonic() < deadline and not failures:
        timer = threading.Timer(0.01, _thread.interrupt_main)
        try:
            timer.start()
            runtime.execute(workflows["Stubborn"])
            timer.join()  # an interrupt that comes after the run lands here
            count("ok")
        except KeyboardInterrupt:
            count("interrupted")
    for thread in threads:
        thread.join()
    # Leave a run busy in a daemon thread: exit must neither crash nor stall.
    threading.Thread(target=lambda: runtime.execute(workflows["Nested"]), daemon=True).start()
    print("stress:", " ".join(f"{k}={v}" for k, v in counts.items()), f"failures={len(failures)}", flush=True)
    for failure in failures[:10]:
        print("  ", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
