"""The blocking bridge: synchronous methods that run engine operations with the interpreter lock released.

Scenarios that would hang on a deadlock run in a child interpreter with a generous time limit.
"""
import gc
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from vantiro import _vantiro

probe = _vantiro._plumbing
PlumbingRuntime = probe.runtime_type()

DEADLOCK_GUARD_SECONDS = 120


def run_child(code):
    """Runs `code` in a fresh interpreter; returns its stdout lines."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=DEADLOCK_GUARD_SECONDS,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.fixture(scope="module")
def runtime():
    return PlumbingRuntime(workers=2)


def on_python_thread(fn):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as error:  # handed back to the test
            out["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join(DEADLOCK_GUARD_SECONDS)
    assert not thread.is_alive()
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.mark.parametrize("caller", ["main thread", "python thread"])
@pytest.mark.parametrize("outside_runtime", [False, True])
@pytest.mark.parametrize("resume_later", [False, True])
def test_caller_runs_the_operation_until_it_waits_then_a_runtime_worker_does(runtime, caller, outside_runtime,
                                                                            resume_later):
    caller_thread = []

    def on_worker():
        caller_thread.append(threading.get_ident())
        return ["value", 7]

    def call():
        return runtime.call(on_worker, outside_runtime=outside_runtime, resume_later=resume_later), \
            threading.get_ident()

    result, calling_thread = call() if caller == "main thread" else on_python_thread(call)
    assert result == ["value", 7]
    # A thread outside every runtime starts the operation itself; once the
    # operation has waited on something, a runtime worker resumes it.
    assert caller_thread and (caller_thread[0] != calling_thread) is resume_later


def test_python_exception_of_the_operation_reaches_the_caller(runtime):
    def fails():
        raise KeyError("missing")

    with pytest.raises(KeyError, match="missing"):
        runtime.call(fails)


def test_broken_operation_raises_the_internal_failure(runtime):
    with pytest.raises(RuntimeError, match="^internal error: probe operation broke$") as info:
        runtime.fail_on_worker()
    assert type(info.value).__name__ == "InternalError"


def test_other_python_threads_run_while_a_call_waits(runtime):
    # The operation waits in plain C++ until a Python thread has done its work
    # and opens the gate; with the lock held by the waiting caller, that thread
    # could never run and the wait would time out (False).
    progress = []

    def worker():
        for i in range(1000):
            progress.append(i)
        probe.open_gate()

    thread = threading.Thread(target=worker)
    thread.start()
    assert runtime.wait_gate() is True
    thread.join()
    assert len(progress) == 1000


def test_entry_depth_is_restored_and_zero_outside_python_calls(runtime):
    before = probe.entry_depth()
    result, worker_depth = runtime.call_with_depth(probe.entry_depth)
    # On the worker: one entry for the call into Python, one for entry_depth itself.
    assert (result, worker_depth) == (1, 1)
    assert probe.entry_depth() == before


def test_reference_dropped_on_a_worker_is_released_when_the_lock_is_taken_back(runtime):
    class Payload:
        pass

    payload = Payload()
    alive = weakref.ref(payload)
    held = runtime.drop_on_worker(payload)
    del payload
    # The worker had no lock: it queued the release instead of making it.
    assert held >= 1
    gc.collect()
    assert alive() is None
    assert probe.deferred_count() == 0


def test_object_stays_borrowed_across_the_released_wait(runtime):
    # A reader through the object is still reading while the operation runs:
    # a writer through the same object is refused at once.
    def write_label():
        runtime.label = 5

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        runtime.call(write_label)
    # Two readers proceed together (a nested call reads through the object too).
    assert runtime.call(lambda: runtime.call(lambda: "inner")) == "inner"
    runtime.label = 3
    assert runtime.label == 3


@pytest.mark.parametrize(
    "outside_runtime, resume_later, same_thread",
    [
        # In place: the worker drives the nested operation itself.
        (False, False, True),
        # In place, but the operation must be resumed by a runner of the
        # runtime while the calling worker is blocked.
        (False, True, None),
        # Never in place: the worker waits for a helper thread, and the
        # operation runs on another runner.
        (True, False, False),
        (True, True, False),
    ],
)
def test_nested_call_from_a_runtime_worker(runtime, outside_runtime, resume_later, same_thread):
    inner_threads = []

    def inner():
        inner_threads.append(threading.get_ident())
        return "inner"

    def outer():
        result = runtime.call(inner, outside_runtime=outside_runtime, resume_later=resume_later)
        return result, threading.get_ident()

    # The outer operation first waits, so that a runtime worker runs it.
    result, outer_thread = runtime.call(outer, resume_later=True)
    assert result == "inner"
    if same_thread is not None:
        assert (inner_threads[0] == outer_thread) is same_thread


def test_call_from_a_thread_driving_a_current_thread_runtime(runtime):
    # The outer operation runs on the calling thread, which drives the
    # current-thread runtime; the inner call waits on a helper thread.
    driver = PlumbingRuntime(workers=0)
    main = threading.get_ident()

    def outer():
        assert threading.get_ident() == main
        return runtime.call(lambda: threading.get_ident())

    inner_thread = driver.call(outer)
    assert inner_thread != main
    del driver
    gc.collect()


def test_runtime_that_shut_down_refuses_calls():
    rt = PlumbingRuntime(workers=1)
    rt.shutdown()
    with pytest.raises(RuntimeError, match="^the runtime has shut down$"):
        rt.call(lambda: None)


def test_every_worker_inside_a_nested_call_does_not_deadlock():
    # Both workers of a two-worker runtime run an outer callback (they meet at
    # a barrier first) and then block in a nested synchronous call whose
    # operation must be resumed by a runner: only the replacement runners that
    # the runtime lends to blocked workers can do that.
    lines = run_child(
        """
        import threading
        from vantiro import _vantiro
        rt = _vantiro._plumbing.runtime_type()(workers=2)
        barrier = threading.Barrier(2, timeout=60)
        def inner():
            return True
        def outer():
            barrier.wait()
            return rt.call(inner, resume_later=True)
        results = []
        def caller():
            results.append(rt.call(outer))
        threads = [threading.Thread(target=caller) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(results == [True, True])
        """
    )
    assert lines == ["True"]


def test_shutdown_with_the_lock_held_lets_a_running_python_call_finish():
    # A worker is inside a Python callback when the main thread shuts the
    # runtime down; the shutdown waits for the worker without holding the
    # interpreter lock, so the callback (and the timer that releases it) run.
    lines = run_child(
        """
        import threading
        from vantiro import _vantiro
        rt = _vantiro._plumbing.runtime_type()(workers=2)
        entered, release = threading.Event(), threading.Event()
        released = []
        def callback():
            entered.set()
            released.append(release.wait(30))
            return "finished"
        outcome = []
        def caller():
            try:
                outcome.append(rt.call(callback))
            except RuntimeError as error:
                outcome.append(str(error))
        t = threading.Thread(target=caller)
        t.start()
        entered.wait(60)
        threading.Timer(0.05, release.set).start()
        rt.shutdown()
        t.join(60)
        print(released, outcome[0] in ("finished", "the runtime has shut down"))
        """
    )
    assert lines == ["[True]", "True"]


def test_shared_runtimes_are_drained_at_interpreter_exit():
    # atexit runs the last registered function first: the check registered
    # before the import runs after the module's exit drain.
    lines = run_child(
        """
        import atexit
        def check():
            from vantiro import _vantiro
            print("drained", _vantiro._plumbing.shared_runtimes_drained())
        atexit.register(check)
        from vantiro import _vantiro
        print("value", _vantiro._plumbing.call_on_shared_runtime(lambda: 41) + 1)
        print("drained", _vantiro._plumbing.shared_runtimes_drained())
        """
    )
    assert lines == ["value", "42", "drained", "False", "drained", "True"]
