"""Runtime in the life of a process: time limits under load, exit while runs are busy, fork, Ctrl-C.

Every scenario that could crash, hang or stall the interpreter runs in a child process with a
generous time limit, so the suite survives a failure and reports it.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Only keeps a broken build from hanging the suite.
CHILD_GUARD = 120

PRELUDE = """
import os, sys, threading, time
import vantiro

def workflow(fn=None, name="Work"):
    registry = vantiro.NodeRegistry()
    if fn is not None:
        registry.register_callback(name, fn, inputs=[], outputs=["done"])
    builder = vantiro.WorkflowBuilder()
    builder.add_node(name if fn is not None else "NoOpNode", "n")
    return registry, builder.build(registry)

def say(*words):
    # One write per line: threads print without interleaving.
    os.write(1, (" ".join(str(w) for w in words) + "\\n").encode())
"""


def run_child(code, timeout=CHILD_GUARD, **popen):
    """Runs PRELUDE + `code` in a fresh interpreter: (returncode, stdout, stderr, seconds)."""
    start = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **popen,
    )
    return done.returncode, done.stdout, done.stderr, time.monotonic() - start


def test_soft_time_limit_loops_and_threads_keep_the_heap_sound():
    # The soft-limit watchdog ends with every run: its race once cancelled the
    # losing leg from a foreign thread and corrupted the heap within seconds.
    code = """
    registry, noop = workflow()
    rt = vantiro.Runtime(registry)
    opts = vantiro.ExecuteOpts(soft_time_limit=0.0001)
    def noop_loop():
        end = time.monotonic() + 4.0
        while time.monotonic() < end:
            rt.execute_with_opts(noop, {}, opts)
    threads = [threading.Thread(target=noop_loop) for _ in range(4)]
    for t in threads: t.start()
    noop_loop()
    for t in threads: t.join()

    def slow(inputs):
        time.sleep(0.002)
        return {"done": True}
    registry2, slow_wf = workflow(slow)
    rt2 = vantiro.Runtime(registry2)
    def loop():
        for _ in range(20):
            rt2.execute_with_opts(slow_wf, {}, vantiro.ExecuteOpts(soft_time_limit=0.001))
    threads = [threading.Thread(target=loop) for _ in range(16)]
    for t in threads: t.start()
    for t in threads: t.join()
    print("ok")
    """
    rc, out, err, _ = run_child(code)
    assert rc == 0 and out.split() == ["ok"], err


def test_exit_while_a_python_node_computes_does_not_crash():
    # A daemon thread's run is inside a Python node that never returns when
    # the main thread ends: the engine thread the interpreter refuses at
    # finalisation parks instead of crashing the process.
    code = """
    def spin(inputs):
        while True:
            pass
    registry, wf = workflow(spin)
    rt = vantiro.Runtime(registry)
    threading.Thread(target=lambda: rt.execute(wf), daemon=True).start()
    time.sleep(0.3)
    print("main done", flush=True)
    """
    rc, out, err, _ = run_child(code)
    assert rc == 0, f"exit status {rc}: {err}"
    assert out.split() == ["main", "done"]
    assert "Fatal Python error" not in err


def test_exit_after_nested_calls_does_not_stall():
    # The node of one runtime calls another runtime; the engine thread that
    # comes back from the nested call at exit is let back in, so exit does
    # not wait out the exit hook's bound.
    code = """
    inner_registry, inner = workflow(lambda inputs: time.sleep(0.2) or {"done": True})
    inner_rt = vantiro.Runtime(inner_registry)
    def nested(inputs):
        inner_rt.execute(inner)
        return {"done": True}
    registry, outer = workflow(nested)
    rt = vantiro.Runtime(registry)
    def loop():
        while True:
            rt.execute(outer)
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
    print("main done", flush=True)
    """
    rc, out, err, seconds = run_child(code)
    assert rc == 0, err
    assert out.split() == ["main", "done"]
    assert seconds < 8.0, f"exit took {seconds:.1f} s"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the preloaded ASan runtime can leave its allocator locked in a forked child",
)
def test_a_runtime_created_before_fork_raises_in_the_child():
    code = """
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    registry, wf = workflow()
    rt = vantiro.Runtime(registry)
    rt.execute(wf)
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            rt.execute(wf)
        except RuntimeError as error:
            code = 0 if "create the runtime in the child process" in str(error) else 4
        # A runtime made in the child works; the inherited one is dropped by a
        # normal exit, which must not wait for the parent's threads.
        if vantiro.Runtime(registry).execute(wf)["results"] != {"n": {}}:
            code = 5
        sys.exit(code)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    rt.execute(wf)  # the parent's runtime is untouched
    print("parent ok")
    """
    rc, out, err, _ = run_child(code, timeout=60)
    assert rc == 0, err
    assert out.split() == ["0", "parent", "ok"], err


def test_ctrl_c_interrupts_a_blocking_execute_and_cancels_the_run():
    code = """
    import signal
    # A suite started in the background by a shell without job control runs
    # with SIGINT ignored, which the child inherits and Python then keeps:
    # take the handler an interactive program has.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    started = threading.Event()
    def sleepy(inputs, ctx):
        started.set()
        try:
            while True:
                ctx.check_cancellation()
                time.sleep(0.01)
        except RuntimeError:
            say("node saw cancellation")
            raise
    registry, wf = workflow(sleepy, "Sleepy")
    rt = vantiro.Runtime(registry)
    def interrupt():
        started.wait()
        time.sleep(0.1)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    start = time.monotonic()
    try:
        rt.execute(wf)
        say("not interrupted")
    except KeyboardInterrupt:
        say("interrupted", time.monotonic() - start < 5)
    time.sleep(0.3)
    registry2, noop = workflow()
    say("still usable", vantiro.Runtime(registry2).execute(noop)["results"] == {"n": {}})
    """
    rc, out, err, _ = run_child(code, timeout=60)
    assert rc == 0, err
    lines = out.splitlines()
    assert "interrupted True" in lines and "node saw cancellation" in lines, out + err
    assert lines[-1] == "still usable True", out + err
