"""Runtime: running workflows from Python, end to end."""
import asyncio
import gc
import inspect
import os
import threading
import uuid

import pytest

from vantiro import _vantiro

# Generous bounds that only keep a broken build from hanging the suite.
GUARD = 30.0


def word_stats(inputs):
    text = inputs["text"]
    return {"words": len(text.split()), "chars": len(text)}


@pytest.fixture
def mixed(registry):
    """Built-in nodes around a Python callable node: (registry, builder)."""
    registry.register_callback("WordStats", word_stats, ["text"], ["words", "chars"])
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("TextTransformNode", "shout", {"operation": "uppercase"})
    builder.add_node("WordStats", "stats")
    builder.add_node("MathOperationsNode", "product", {"operation": "multiply"})
    builder.add_node("MergeNode", "report")
    builder.connect("shout", "result", "stats", "text")
    builder.connect("stats", "words", "product", "a")
    builder.connect("stats", "chars", "product", "b")
    builder.connect("shout", "result", "report", "headline")
    builder.connect("product", "result", "report", "score")
    return registry, builder


def check_mixed_result(result):
    assert list(result) == ["results", "run_id", "metadata"]
    assert result["results"] == {
        "shout": {"result": "HELLO FROM VANTIRO"},
        "stats": {"words": 3, "chars": 18},
        "product": {"result": 54},
        "report": {"merged": {"headline": "HELLO FROM VANTIRO", "score": 54}},
    }
    assert uuid.UUID(result["run_id"]).version == 4
    metadata = result["metadata"]
    assert list(metadata) == ["total_duration_ms", "nodes_executed", "levels_executed", "node_durations_ms"]
    assert metadata["nodes_executed"] == 4 and metadata["levels_executed"] == 4
    assert isinstance(metadata["total_duration_ms"], float) and metadata["total_duration_ms"] >= 0.0
    durations = metadata["node_durations_ms"]
    assert set(durations) == {"shout", "stats", "product", "report"}
    assert all(isinstance(ms, float) and ms >= 0.0 for ms in durations.values())


def test_the_main_road(mixed):
    registry, builder = mixed
    workflow = builder.build(registry)
    runtime = _vantiro.Runtime(registry)
    first = runtime.execute(workflow, {"text": "hello from vantiro"})
    check_mixed_result(first)
    second = runtime.execute_with_opts(workflow, {"text": "hello from vantiro"}, _vantiro.ExecuteOpts())
    check_mixed_result(second)
    assert first["run_id"] != second["run_id"]


def test_workflow_from_json_runs_the_same(mixed):
    registry, builder = mixed
    text = builder.to_json()
    workflow = _vantiro.WorkflowBuilder.from_json(text).build(registry)
    check_mixed_result(_vantiro.Runtime(registry).execute(workflow, inputs={"text": "hello from vantiro"}))


def test_missing_and_empty_inputs_are_the_same(registry, build):
    workflow = build(registry, ("NoOpNode", "n"))
    runtime = _vantiro.Runtime(registry)
    for result in (runtime.execute(workflow), runtime.execute(workflow, None), runtime.execute(workflow, {})):
        assert result["results"] == {"n": {}}


def test_failed_builtin_node_names_the_node(registry, build):
    workflow = build(registry, ("MathOperationsNode", "m", {"operation": "divide", "a": 1, "b": 0}))
    with pytest.raises(RuntimeError) as info:
        _vantiro.Runtime(registry).execute(workflow)
    assert str(info.value).startswith("workflow execution failed: node 'm' failed -> node execution failed: ")


WF = object()  # stands for the workflow in the argument tables
BUILDER = object()  # stands for a WorkflowBuilder


@pytest.mark.parametrize(
    "method, args, kwargs, exception, message, note",
    [
        ("execute", (BUILDER,), {}, TypeError, "'WorkflowBuilder' object is not an instance of 'Workflow'", "workflow"),
        ("execute", (None,), {}, TypeError, "'None' is not an instance of 'Workflow'", "workflow"),
        ("execute", (WF, []), {}, TypeError, "'list' object is not an instance of 'dict'", "inputs"),
        ("execute", (WF, {1: 2}), {}, TypeError, "dict keys must be strings", None),
        ("execute", (WF, {"k": (1,)}), {}, TypeError, "cannot convert Python type 'tuple' to Vantiro Value", None),
        ("execute_async", (WF, "x"), {}, TypeError, "'str' object is not an instance of 'dict'", "inputs"),
        ("execute_async", (WF, {1: 2}), {}, TypeError, "dict keys must be strings", None),
        ("execute_with_opts", (WF,), {"opts": 1}, TypeError, "'int' object is not an instance of 'ExecuteOpts'", "opts"),
        # The type of `inputs` is checked before `opts`, its conversion after.
        ("execute_with_opts", (WF, [], 1), {}, TypeError, "'list' object is not an instance of 'dict'", "inputs"),
        ("execute_with_opts", (WF, {1: 2}, 1), {}, TypeError, "'int' object is not an instance of 'ExecuteOpts'", "opts"),
    ],
)
def test_argument_errors(registry, build, method, args, kwargs, exception, message, note):
    workflow = build(registry, ("NoOpNode", "n"))
    runtime = _vantiro.Runtime(registry)
    substitutes = {id(WF): workflow, id(BUILDER): _vantiro.WorkflowBuilder()}
    args = tuple(substitutes.get(id(a), a) for a in args)
    with pytest.raises(exception) as info:
        getattr(runtime, method)(*args, **kwargs)  # raises at the call, before any awaitable exists
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


@pytest.mark.parametrize(
    "args, message, note",
    [
        ((None,), "'None' is not an instance of 'NodeRegistry'", "registry"),
        (("registry",), "'str' object is not an instance of 'NodeRegistry'", "registry"),
        ((_vantiro.NodeRegistry(), 1), "'int' object is not an instance of 'RuntimeConfig'", "config"),
    ],
)
def test_constructor_argument_errors(args, message, note):
    with pytest.raises(TypeError) as info:
        _vantiro.Runtime(*args)
    assert str(info.value) == message and info.value.__notes__ == [f"while processing '{note}'"]


def test_missing_and_surplus_arguments(registry, build):
    runtime = _vantiro.Runtime(registry)
    with pytest.raises(TypeError):
        _vantiro.Runtime()
    with pytest.raises(TypeError):
        runtime.execute()
    with pytest.raises(TypeError):
        runtime.execute(build(registry, ("NoOpNode", "n")), {}, None)


def test_reprs_and_the_copied_configuration(registry):
    automatic = f"Runtime(debug=false, max_concurrent={os.cpu_count()})"
    assert repr(_vantiro.Runtime(registry)) == automatic
    assert repr(_vantiro.Runtime(registry, config=None)) == automatic
    config = _vantiro.RuntimeConfig(debug=True, max_concurrent_nodes=3)
    runtime = _vantiro.Runtime(registry, config)
    config.debug = False
    config.max_concurrent_nodes = 7
    assert repr(runtime) == "Runtime(debug=true, max_concurrent=3)"


def test_zero_node_bound_written_through_the_property_means_automatic(registry, build):
    config = _vantiro.RuntimeConfig(max_concurrent_nodes=2)
    config.max_concurrent_nodes = 0
    assert config.max_concurrent_nodes == 0
    runtime = _vantiro.Runtime(registry, config)
    assert repr(runtime) == f"Runtime(debug=false, max_concurrent={os.cpu_count()})"
    workflow = build(registry, ("NoOpNode", "a"), ("NoOpNode", "b"))
    result = run_guarded(lambda: runtime.execute(workflow))
    assert result["metadata"]["nodes_executed"] == 2


def test_node_bound_beyond_the_engine_limit_is_refused(registry):
    config = _vantiro.RuntimeConfig()
    config.max_concurrent_nodes = 2**61
    with pytest.raises(ValueError, match=r"^max_concurrent_nodes must be at most 2305843009213693951, got 2305843009213693952$"):
        _vantiro.Runtime(registry, config)
    config.max_concurrent_nodes = 2**61 - 1
    _vantiro.Runtime(registry, config)


def test_registration_is_refused_while_a_runtime_shares_the_registry(registry):
    runtime = _vantiro.Runtime(registry)
    with pytest.raises(RuntimeError) as info:
        registry.register_callback("Late", word_stats, [], [])
    assert str(info.value) == (
        "cannot register callback: registry is already shared with a Runtime. "
        "Register callbacks before creating a Runtime."
    )
    assert not registry.has_type("Late")
    del runtime


def run_guarded(fn):
    """Runs fn() on a helper thread; fails instead of hanging."""
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as error:  # noqa: BLE001
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(GUARD)
    assert not thread.is_alive(), "deadlock guard expired"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


# --- time limits ---------------------------------------------------------------------


@pytest.fixture
def stuck(registry, build):
    """A callable that returns only when released (or after the guard)."""
    release = threading.Event()
    returned = threading.Event()

    def fn(inputs):
        release.wait(GUARD)
        returned.set()
        return {"late": True}

    registry.register_callback("Stuck", fn, [], ["late"])
    workflow = build(registry, ("Stuck", "s"))
    yield workflow, release, returned
    release.set()


@pytest.mark.parametrize(
    "config, opts, message",
    [
        (None, _vantiro.ExecuteOpts(time_limit=0.05), "workflow execution failed: workflow execution timed out after 50ms"),
        (
            _vantiro.RuntimeConfig(workflow_timeout=0.05),
            None,
            "workflow execution failed: workflow execution timed out after 50ms",
        ),
        (
            _vantiro.RuntimeConfig(node_timeout=0.05),
            None,
            "workflow execution failed: node 's' failed -> node execution timed out after 50ms",
        ),
    ],
)
def test_time_limits_bound_a_callable_that_does_not_return(registry, stuck, config, opts, message):
    workflow, release, returned = stuck
    runtime = _vantiro.Runtime(registry, config)
    with pytest.raises(RuntimeError) as info:
        run_guarded(lambda: runtime.execute_with_opts(workflow, opts=opts))
    assert str(info.value) == message
    assert not returned.is_set()
    # The late result is discarded; the runtime stays usable.
    release.set()
    assert returned.wait(GUARD)
    assert run_guarded(lambda: runtime.execute(workflow))["results"] == {"s": {"late": True}}


def test_huge_limits_are_no_limits(registry, build):
    workflow = build(registry, ("NoOpNode", "n"))
    opts = _vantiro.ExecuteOpts(soft_time_limit=1e19, time_limit=1e19)
    assert _vantiro.Runtime(registry).execute_with_opts(workflow, opts=opts)["results"] == {"n": {}}


def test_every_run_of_a_workflow_keys_its_results_by_node_id(registry, build):
    # Ids added out of byte order, some sharing a prefix, one not ASCII: each
    # run's results and durations name exactly its nodes, however often the
    # workflow runs and through whichever call.
    ids = ["n10", "é", "n9", "b", "n1", "a"]
    registry.register_callback("Id", lambda inputs: {"id": inputs["id"]}, ["id"], ["id"])
    workflow = build(registry, *(("Id", node_id, {"id": node_id}) for node_id in ids))
    runtime = _vantiro.Runtime(registry)

    async def run_async():
        return await runtime.execute_async(workflow)

    for result in [runtime.execute(workflow), runtime.execute_with_opts(workflow), asyncio.run(run_async()),
                   runtime.execute(workflow)]:
        assert result["results"] == {node_id: {"id": node_id} for node_id in ids}
        assert list(result["results"]) == sorted(ids, key=lambda i: i.encode())
        assert set(result["metadata"]["node_durations_ms"]) == set(ids)


# --- execute_async ---------------------------------------------------------------------


def test_execute_async_gives_the_same_result(mixed):
    registry, builder = mixed
    workflow = builder.build(registry)
    runtime = _vantiro.Runtime(registry)

    async def main():
        return await asyncio.gather(*(runtime.execute_async(workflow, {"text": "hello from vantiro"}) for _ in range(4)))

    results = asyncio.run(main())
    for result in results:
        check_mixed_result(result)
    assert len({r["run_id"] for r in results}) == 4


def test_execute_async_failure_is_raised_at_the_await(registry, build):
    registry.register_callback("Boom", lambda i: 1 / 0, [], [])
    workflow = build(registry, ("Boom", "b"))
    awaitable = _vantiro.Runtime(registry).execute_async(workflow)
    with pytest.raises(RuntimeError, match=r"^workflow execution failed: node 'b' failed -> .*Python callback raised: division by zero$"):
        asyncio.run(awaitable)


def test_execute_async_does_not_block_the_event_loop(registry, build):
    gate = threading.Event()
    registry.register_callback("Gate", lambda i: {"opened": gate.wait(GUARD)}, [], ["opened"])
    workflow = build(registry, ("Gate", "g"))
    runtime = _vantiro.Runtime(registry)

    async def main():
        pending = asyncio.ensure_future(runtime.execute_async(workflow))
        await asyncio.sleep(0.01)  # the loop runs while the workflow waits
        gate.set()
        return await pending

    assert asyncio.run(main())["results"] == {"g": {"opened": True}}


def test_awaiting_twice_raises(registry, build):
    workflow = build(registry, ("NoOpNode", "n"))
    awaitable = _vantiro.Runtime(registry).execute_async(workflow)
    run_once = awaitable.cr_frame.f_locals["func"]  # what the awaitable runs on the worker thread

    async def main():
        first = await awaitable
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await awaitable
        return first

    assert asyncio.run(main())["results"] == {"n": {}}
    with pytest.raises(RuntimeError, match=r"^execute_async coroutine was awaited more than once$"):
        run_once()


def runtime_threads():
    """Thread ids of the engine's runtime threads alive now."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                if comm.read().strip() == "vantiro-runtime":
                    found.add(task)
        except OSError:
            pass
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_awaitable_keeps_the_runtime_alive_and_its_release_shuts_it_down(registry, build):
    workflow = build(registry, ("NoOpNode", "n"))
    before = runtime_threads()
    runtime = _vantiro.Runtime(registry)
    owned = runtime_threads() - before  # this runtime's workers
    assert owned
    awaitable = runtime.execute_async(workflow)
    del runtime
    gc.collect()
    assert owned <= runtime_threads()  # still held by the awaitable
    assert asyncio.run(awaitable)["results"] == {"n": {}}
    del awaitable
    gc.collect()
    assert not owned & runtime_threads()  # shut down by the awaitable's release


# --- threads ---------------------------------------------------------------------------


def test_threads_share_one_runtime_with_the_lock_released(registry, build):
    threads = 4
    # Every run waits at the barrier inside its callable: it passes only when
    # all runs are in flight at once, which needs each waiting caller to have
    # released the interpreter lock.
    barrier = threading.Barrier(threads, timeout=GUARD)
    registry.register_callback("Meet", lambda i: {"seat": barrier.wait(), "x": i["x"]}, ["x"], ["seat", "x"])
    registry.register_callback("Plain", lambda i: {"y": i["x"] + 1}, ["x"], ["y"])
    meet = build(registry, ("Meet", "m"))
    plain = build(registry, ("Plain", "p"), ("MathOperationsNode", "q", {"operation": "multiply", "b": 2}),
                  connections=[("p", "y", "q", "a")])
    runtime = _vantiro.Runtime(registry)
    outcomes = {}

    def worker(n):
        try:
            met = runtime.execute(meet, {"x": n})
            sums = [runtime.execute(plain, {"x": k})["results"]["q"]["result"] for k in range(20)]
            outcomes[n] = (met["results"]["m"], met["run_id"], sums)
        except BaseException as error:  # noqa: BLE001
            outcomes[n] = error

    pool = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join(GUARD)
    assert not any(thread.is_alive() for thread in pool), "deadlock guard expired"
    for n, outcome in outcomes.items():
        assert not isinstance(outcome, BaseException), outcome
        met, _, sums = outcome
        assert met["x"] == n and sums == [(k + 1) * 2 for k in range(20)]
    assert sorted(outcome[0]["seat"] for outcome in outcomes.values()) == list(range(threads))
    assert len({outcome[1] for outcome in outcomes.values()}) == threads


def test_runtime_made_and_released_inside_a_callable(registry, build):
    inner_registry = _vantiro.NodeRegistry()
    inner_workflow = build(inner_registry, ("NoOpNode", "inner"))

    def nested(inputs):
        inner = _vantiro.Runtime(inner_registry)
        result = inner.execute(inner_workflow, {"v": inputs["v"]})
        del inner  # released on an engine thread: handed to the runtime-drop thread
        return {"v": result["results"]["inner"]["v"]}

    registry.register_callback("Nested", nested, ["v"], ["v"])
    runtime = _vantiro.Runtime(registry)
    workflow = build(registry, ("Nested", "outer"))
    assert run_guarded(lambda: runtime.execute(workflow, {"v": 5}))["results"] == {"outer": {"v": 5}}


# --- the class ---------------------------------------------------------------------------


def test_core_names_lead_all_in_order():
    names = list(_vantiro.__all__)
    assert names[:8] == [
        "NodeRegistry", "WorkflowBuilder", "Workflow", "Runtime", "RuntimeConfig", "ExecuteOpts",
        "ExecutionContext", "SoftTimeLimitExceeded",
    ]


def test_class_documentation_and_signatures():
    assert _vantiro.Runtime.__module__ == "builtins"
    assert _vantiro.Runtime.__doc__.startswith("The workflow execution engine.")
    assert str(inspect.signature(_vantiro.Runtime)) == "(registry, config=None)"
    assert str(inspect.signature(_vantiro.Runtime.execute)) == "(self, /, workflow, inputs=None)"
    assert str(inspect.signature(_vantiro.Runtime.execute_async)) == "(self, /, workflow, inputs=None)"
    assert str(inspect.signature(_vantiro.Runtime.execute_with_opts)) == "(self, /, workflow, inputs=None, opts=None)"
    with pytest.raises(TypeError):
        type("Sub", (_vantiro.Runtime,), {})
