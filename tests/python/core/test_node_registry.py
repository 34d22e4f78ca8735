"""NodeRegistry, Python callables as nodes, and ExecutionContext."""
import collections
import contextvars
import datetime
import gc
import inspect
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from vantiro import _vantiro

FAILED = "workflow execution failed: node 'py' failed -> "

BUILTIN_TYPES = sorted(
    [
        "ArrayOperationsNode", "ConditionalNode", "DataMapperNode", "ErrorHandlerNode", "FormatConverterNode",
        "JSONTransformNode", "LogNode", "LoopNode", "MathOperationsNode", "MergeNode", "NoOpNode",
        "ParallelNode", "RetryNode", "SchemaValidatorNode", "StringOperationsNode", "SwitchNode",
        "TextTransformNode", "WaitNode",
    ]
)


def echo(inputs):
    return dict(inputs)


def test_new_registry_holds_the_builtin_types(registry):
    # The node library registers its families beside the built-in types.
    types = registry.list_types()
    assert set(BUILTIN_TYPES) <= set(types) and types == sorted(types)
    assert len(registry) == len(types)
    assert repr(registry) == f"NodeRegistry(types={len(types)})"
    assert registry.has_type("NoOpNode") and not registry.has_type("noopnode")


def test_register_callback_adds_a_type_once(registry):
    before = registry.list_types()
    registry.register_callback("Double", echo, ["x"], ["y"])
    assert registry.has_type("Double") and len(registry) == len(before) + 1
    assert registry.list_types() == sorted(before + ["Double"])
    # A taken name keeps its first registration, without an error.
    registry.register_callback("Double", lambda i: {}, [], [])
    registry.register_callback("NoOpNode", echo, [], [])
    assert len(registry) == len(before) + 1


def test_registry_stays_modifiable_after_a_build(registry, build):
    build(registry, ("NoOpNode", "n"))
    registry.register_callback("Later", echo, [], [])
    assert registry.has_type("Later")


@pytest.mark.parametrize(
    "kwargs, message, note",
    [
        (dict(name=1), "'int' object is not an instance of 'str'", "name"),
        (dict(inputs="x"), "'str' object is not an instance of 'list'", "inputs"),
        (dict(outputs=("y",)), "'tuple' object is not an instance of 'list'", "outputs"),
        (dict(inputs=None), "'None' is not an instance of 'list'", "inputs"),
        (dict(inputs=["x", 2]), "'int' object is not an instance of 'str'", None),
        (dict(outputs=[b"y"]), "'bytes' object is not an instance of 'str'", None),
    ],
)
def test_register_callback_argument_errors(registry, kwargs, message, note):
    arguments = dict(name="N", callback=echo, inputs=["x"], outputs=["y"]) | kwargs
    with pytest.raises(TypeError) as info:
        registry.register_callback(**arguments)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert not registry.has_type("N")


def test_has_type_needs_a_str(registry):
    with pytest.raises(TypeError, match=r"^'None' is not an instance of 'str'$") as info:
        registry.has_type(None)
    assert info.value.__notes__ == ["while processing 'type_name'"]


def test_one_parameter_callable_gets_a_plain_dict(run_callback):
    seen = []

    def double(inputs):
        seen.append(type(inputs))
        return {"y": inputs["x"] * 2}

    assert run_callback(double, {"x": 2}) == {"y": 4}
    assert seen == [dict]


def test_output_is_exactly_the_returned_dict(run_callback):
    assert run_callback(lambda i: collections.OrderedDict(extra=1), {"x": 1}) == {"extra": 1}


class MyInt(int):
    pass


class Key(str):
    """A str subclass: the same text as a plain key, a different hash."""

    def __hash__(self):
        return 1


@pytest.mark.parametrize(
    "returned, expected",
    [
        ({}, {}),
        ({"y": None, "b": True, "f": 1.5, "s": "t", "r": b"\x00"}, {"b": True, "f": 1.5, "r": b"\x00", "s": "t", "y": None}),
        # Up to eight entries are read in place, more by the general walk.
        ({f"k{i}": i for i in range(8)}, {f"k{i}": i for i in range(8)}),
        ({f"k{i}": i for i in range(9)}, {f"k{i}": i for i in range(9)}),
        # Plain entries before and after one that needs the general walk.
        ({"a": 1, "n": [1, {"m": 2}], "z": "x"}, {"a": 1, "n": [1, {"m": 2}], "z": "x"}),
        ({"a": 1, "d": datetime.date(2024, 1, 2)}, {"a": 1, "d": "2024-01-02"}),
        # Of two keys with the same text, the one met later wins.
        ({"k": 1, Key("k"): 2}, {"k": 2}),
        ({Key("k"): 2, "k": 1}, {"k": 1}),
        ({"y": MyInt(3)}, {"y": 3}),
    ],
)
def test_returned_dicts_of_every_shape_convert_alike(run_callback, returned, expected):
    output = run_callback(lambda i: returned, {"x": 1})
    assert output == expected
    assert [type(v) for v in output.values()] == [type(v) for v in expected.values()]


@pytest.mark.parametrize(
    "returned, expected",
    [
        ({"a": 1, 2: 1}, "TypeError: dict keys must be strings"),
        ({"a": 1, "\ud800": 1}, "TypeError: dict keys must be strings"),
        # The first bad entry in the dict's order decides, plain or not.
        ({"a": 2**63, "b": (1,)}, "OverflowError: "),
        ({"b": (1,), "a": 2**63}, "TypeError: cannot convert Python type 'tuple' to Vantiro Value"),
    ],
)
def test_returned_dicts_that_cannot_convert(run_callback, returned, expected):
    text = failure_of(run_callback, lambda i: returned)
    assert text.startswith("node execution failed: failed to convert Python result to ValueMap: " + expected)


@pytest.mark.parametrize(
    "config, inputs, expected",
    [
        # Nothing comes in: the configuration, in a dict of the call's own.
        ({"a": 1, "s": "t", "f": 0.5, "n": None, "r": b"x"}, None, {"a": 1, "f": 0.5, "n": None, "r": b"x", "s": "t"}),
        ({"a": 1, "l": [1, 2], "d": {"k": 1}}, None, {"a": 1, "d": {"k": 1}, "l": [1, 2]}),
        # Workflow inputs replace configuration entries of an entry node.
        ({"a": 1, "b": 2}, {"a": 5}, {"a": 5, "b": 2}),
        ({"a": 1}, {"a": 1.0}, {"a": 1.0}),
        ({"a": 0.0}, {"a": -0.0}, {"a": -0.0}),
        ({"a": True}, {"a": 1}, {"a": 1}),
    ],
)
def test_each_call_gets_its_inputs_afresh_whatever_the_one_before_did(registry, build, config, inputs, expected):
    seen = []

    def meddle(given):
        seen.append(repr(given))  # repr tells 1 from 1.0 and 0.0 from -0.0
        for value in given.values():
            if isinstance(value, (list, dict)):
                value.clear()
        given.clear()
        given["planted"] = True
        return {}

    registry.register_callback("Meddle", meddle, list(config), [])
    workflow = build(registry, ("Meddle", "m", config))
    runtime = _vantiro.Runtime(registry)
    for _ in range(3):
        runtime.execute(workflow, inputs)
    assert seen == [repr(expected)] * 3


def test_a_connected_callable_gets_what_flows_in(registry, build):
    registry.register_callback("Add", lambda i: {"result": i["a"] + i["b"]}, ["a", "b"], ["result"])
    workflow = build(registry, ("Add", "first", {"a": 1, "b": 2}), ("Add", "second", {"a": 0, "b": 10}),
                     connections=[("first", "result", "second", "a")])
    runtime = _vantiro.Runtime(registry)
    for _ in range(2):
        assert runtime.execute(workflow)["results"] == {"first": {"result": 3}, "second": {"result": 13}}


def failure_of(run_callback, fn):
    with pytest.raises(RuntimeError) as info:
        run_callback(fn, {"x": 1})
    assert type(info.value) is RuntimeError
    text = str(info.value)
    assert text.startswith(FAILED)
    return text[len(FAILED):]


def _raise(error):
    raise error


@pytest.mark.parametrize(
    "fn, expected",
    [
        (lambda i: [1], "node execution failed: Python callback must return a dict, got list"),
        (lambda i: None, "node execution failed: Python callback must return a dict, got NoneType"),
        (
            lambda i: {1: 2},
            "node execution failed: failed to convert Python result to ValueMap: TypeError: dict keys must be strings",
        ),
        (
            lambda i: {"y": (1,)},
            "node execution failed: failed to convert Python result to ValueMap: TypeError: "
            "cannot convert Python type 'tuple' to Vantiro Value",
        ),
        # A raised exception: its message form only, without its class name.
        (lambda i: _raise(ValueError("bad")), "node execution failed: Python callback raised: bad"),
        (lambda i: _raise(KeyError("k")), "node execution failed: Python callback raised: 'k'"),
        (lambda i: _raise(RuntimeError()), "node execution failed: Python callback raised: "),
        (
            lambda a, b, c: {},
            "node execution failed: Python callback raised: <lambda>() missing 1 required positional argument: 'c'",
        ),
        # Under execute() a node's soft-limit error is a failure like any other.
        (lambda i: _raise(_vantiro.SoftTimeLimitExceeded("stop")), "workflow soft time-limit exceeded"),
    ],
)
def test_failed_callable_outcomes(run_callback, fn, expected):
    assert failure_of(run_callback, fn) == expected


def test_soft_time_limit_subclass_is_still_the_soft_limit(registry, build):
    class Wind(_vantiro.SoftTimeLimitExceeded):
        pass

    def fn(inputs):
        raise Wind("later")

    registry.register_callback("W", fn, [], [])
    workflow = build(registry, ("W", "w"))
    with pytest.raises(_vantiro.SoftTimeLimitExceeded, match=r"^workflow soft time-limit exceeded in node 'w'$"):
        _vantiro.Runtime(registry).execute_with_opts(workflow)


def test_non_callable_registers_and_fails_each_run(run_callback):
    assert failure_of(run_callback, 42) == (
        "node execution failed: Python callback raised: 'int' object is not callable"
    )


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


# The failing str() itself goes to the unraisable-exception hook.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_unprintable_exception_is_rendered_safely(run_callback):
    def fn(inputs):
        raise Unprintable()

    assert failure_of(run_callback, fn) == (
        "node execution failed: Python callback raised: <unprintable Unprintable object>"
    )


def test_exception_text_with_lone_surrogate_is_replaced(run_callback):
    # Characters of every UTF-8 length survive; a lone surrogate becomes U+FFFD.
    def fn(inputs):
        raise ValueError("bad \ud800 text \u00e9\u20ac\U0001f600")

    assert failure_of(run_callback, fn) == (
        "node execution failed: Python callback raised: bad \ufffd text \u00e9\u20ac\U0001f600"
    )


def test_bytes_inputs_reach_the_callable_unchanged(run_callback):
    assert run_callback(lambda i: {"y": i["x"]}, {"x": b"\x00\xff"}) == {"y": b"\x00\xff"}


class Bound:
    def one(self, inputs):
        return {"args": 1}

    def two(self, inputs, ctx):
        return {"args": 2}


def _varargs(*args):
    return {"args": len(args)}


def _kwonly(inputs, *, ctx=None):
    return {"args": 1 if ctx is None else 2}


def _defaulted(inputs, ctx=None):
    return {"args": 1 if ctx is None else 2}


def _two(inputs, ctx):
    return {"args": 2}


def _posonly(inputs, ctx, /):
    return {"args": 2}


@pytest.mark.parametrize(
    "fn, count",
    [
        (lambda inputs: {"args": 1}, 1),
        (_varargs, 1),
        (_kwonly, 1),
        (_defaulted, 2),
        (_two, 2),
        (_posonly, 2),
        (Bound().one, 1),
        (Bound().two, 2),
        (dict, 1),  # a built-in whose signature cannot be inspected is called with one argument
    ],
)
def test_context_is_passed_to_two_parameter_callables(run_callback, fn, count):
    result = run_callback(fn)
    if fn is dict:
        assert result == {}
    else:
        assert result == {"args": count}


def test_failing_signature_inspection_means_one_argument(run_callback):
    class Odd:
        @property
        def __signature__(self):
            raise RuntimeError("no signature")

        def __call__(self, *args):
            return {"args": len(args)}

    assert run_callback(Odd()) == {"args": 1}


def test_execution_context_ids_and_polling(registry, build):
    seen = {}

    def fn(inputs, ctx):
        seen.update(run_id=ctx.run_id, node_id=ctx.node_id, ctx=ctx, poll=ctx.check_cancellation())
        return {}

    registry.register_callback("PyNode", fn, [], [])
    result = _vantiro.Runtime(registry).execute(build(registry, ("PyNode", "py")))
    assert seen["run_id"] == result["run_id"] and seen["node_id"] == "py" and seen["poll"] is None
    # The context outlives the node.
    assert seen["ctx"].check_cancellation() is None
    assert isinstance(seen["ctx"], _vantiro.ExecutionContext)


def poll_until_raised(ctx, limit=30.0):
    """Polls check_cancellation() until it raises (bounded, as a deadlock guard)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ctx.check_cancellation()
        time.sleep(0.002)
    raise AssertionError("check_cancellation() never raised")


@pytest.mark.parametrize("soft_time_limit", [None, 0.0, 60.0])
def test_check_cancellation_is_quiet_while_no_limit_fired(registry, build, soft_time_limit):
    polls = []
    registry.register_callback("PyNode", lambda i, ctx: polls.append(ctx.check_cancellation()) or {}, [], [])
    workflow = build(registry, ("PyNode", "py"))
    opts = _vantiro.ExecuteOpts(soft_time_limit=soft_time_limit)
    _vantiro.Runtime(registry).execute_with_opts(workflow, opts=opts)
    assert polls == [None]


def test_soft_limit_caught_by_the_callable_lets_the_run_finish(registry, build):
    def fn(inputs, ctx):
        try:
            poll_until_raised(ctx)
        except _vantiro.SoftTimeLimitExceeded as error:
            return {"wound_down": str(error)}
        return {}

    registry.register_callback("PyNode", fn, [], [])
    workflow = build(registry, ("PyNode", "py"))
    result = _vantiro.Runtime(registry).execute_with_opts(workflow, opts=_vantiro.ExecuteOpts(soft_time_limit=0.01))
    assert result["results"]["py"] == {"wound_down": "workflow soft time-limit exceeded"}


def test_uncaught_soft_limit_ends_the_run_with_soft_time_limit_exceeded(registry, build):
    registry.register_callback("Soft", lambda i, ctx: poll_until_raised(ctx), [], [])
    workflow = build(registry, ("Soft", "s"))
    runtime = _vantiro.Runtime(registry)
    opts = _vantiro.ExecuteOpts(soft_time_limit=0.01)
    with pytest.raises(_vantiro.SoftTimeLimitExceeded, match=r"^workflow soft time-limit exceeded in node 's'$"):
        runtime.execute_with_opts(workflow, opts=opts)


def test_execution_context_has_no_constructor():
    with pytest.raises(TypeError):
        _vantiro.ExecutionContext()


def test_callable_runs_on_an_engine_thread(run_callback):
    threads = []
    run_callback(lambda i: threads.append(threading.get_ident()) or {})
    assert threads and threads[0] != threading.get_ident()


def test_callables_are_released_with_registry_and_workflow(build):
    class Callback:
        def __call__(self, inputs):
            return {}

    callback = Callback()
    ref = weakref.ref(callback)
    registry = _vantiro.NodeRegistry()
    registry.register_callback("C", callback, [], [])
    workflow = build(registry, ("C", "a"), ("C", "b"))
    del callback, registry
    gc.collect()
    assert ref() is not None  # the workflow's nodes hold it
    del workflow
    assert ref() is None


def test_cycles_through_registry_and_workflow_are_collected(build):
    registry = _vantiro.NodeRegistry()

    class Callback:
        def __call__(self, inputs):
            return {}

    callback = Callback()
    callback.registry = registry  # callable -> registry -> factory -> callable
    registry.register_callback("C", callback, [], [])
    callback.workflow = build(registry, ("C", "a"))  # callable -> workflow -> node -> callable
    ref = weakref.ref(callback)
    del callback, registry
    gc.collect()
    assert ref() is None


def test_registry_argument_accepts_subclasses(build):
    class MyRegistry(_vantiro.NodeRegistry):
        pass

    workflow = build(MyRegistry(), ("NoOpNode", "n"))
    assert workflow.node_count() == 1


def test_register_callback_signature():
    assert str(inspect.signature(_vantiro.NodeRegistry().register_callback)) == "(name, callback, inputs, outputs)"


def run_chain_of(registry, build, fn, length, runs):
    """Runs a chain of `length` nodes calling `fn` `runs` times on one runtime."""
    registry.register_callback("Chained", fn, ["x"], ["y"])
    nodes = [("Chained", f"n{i}") for i in range(length)]
    connections = [(f"n{i - 1}", "y", f"n{i}", "x") for i in range(1, length)]
    workflow = build(registry, *nodes, connections=connections)
    runtime = _vantiro.Runtime(registry)
    for _ in range(runs):
        runtime.execute(workflow)


def run_level_of(registry, build, fn, width, runs):
    """Runs a single level of `width` nodes calling `fn` `runs` times on one runtime."""
    registry.register_callback("Level", fn, ["x"], ["y"])
    workflow = build(registry, *[("Level", f"n{i}") for i in range(width)])
    runtime = _vantiro.Runtime(registry)
    for _ in range(runs):
        runtime.execute(workflow)


def test_calls_on_one_engine_thread_keep_its_thread_state_but_start_with_a_fresh_context(registry, build):
    # Thread-local data outlives a call on the engine thread that made it
    # (the thread keeps its thread state); context variables do not.
    local = threading.local()
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    def fn(inputs):
        seen.append((threading.get_ident(), getattr(local, "mark", None), var.get()))
        local.mark = threading.get_ident()
        var.set("set")
        return {"y": 1}

    run_chain_of(registry, build, fn, 20, runs=3)
    assert len(seen) == 60 and all(value == "unset" for _, _, value in seen)
    first_call_on = {}
    for ident, mark, _ in seen:
        if ident in first_call_on:
            assert mark == ident  # set by an earlier call on this thread
        else:
            first_call_on[ident] = mark
    assert all(mark is None for mark in first_call_on.values())
    assert len(first_call_on) < len(seen)


def _set_and_keep(var):
    var.set("set")


def _set_and_reset(var):
    var.reset(var.set("set"))


def _set_in_a_copy(var):
    contextvars.copy_context().run(var.set, "set")


@pytest.mark.parametrize("shape", [run_chain_of, run_level_of])
@pytest.mark.parametrize("leave", [_set_and_keep, _set_and_reset, _set_in_a_copy])
def test_each_call_starts_in_an_empty_context_whatever_the_calls_before_left(registry, build, leave, shape):
    # However a call leaves its context (a variable set, set and reset, or
    # set only in a copy), the next call on that engine thread sees none of
    # its variables, and none of the calls shares the caller's context: in a
    # chain, and in a level, whose calls a runner makes under one taking of
    # the interpreter lock.
    var = contextvars.ContextVar("reused", default="unset")
    other = contextvars.ContextVar("other", default="unset")
    other.set("caller")
    seen = []

    def fn(inputs):
        seen.append((var.get(), other.get(), len(contextvars.copy_context())))
        leave(var)
        return {"y": 1}

    shape(registry, build, fn, 30, runs=3)
    assert seen == [("unset", "unset", 0)] * 90
    assert other.get() == "caller" and var.get() == "unset"


def test_a_chain_of_callables_stays_on_the_thread_that_finished_the_node_before(registry, build):
    # A chain is a series of one-node levels: each one runs where the one
    # before it ended, with no hand-off to another thread per level (the
    # run's first call may be made elsewhere, before the run settles on a
    # runtime thread).
    seen = []

    def fn(inputs):
        seen.append(threading.get_ident())
        return {"y": 1}

    run_chain_of(registry, build, fn, 200, runs=1)
    hops = sum(1 for before, after in zip(seen, seen[1:]) if before != after)
    assert len(seen) == 200 and hops <= 2


def test_a_level_goes_on_behind_a_callable_that_waits_for_the_others(registry, build):
    # The first call of a level to arrive waits (with the lock released) for
    # every other call of the level: the runner that makes the level's calls
    # in a row must not hold them all behind it.
    width = 12
    lock = threading.Lock()
    arrived = []
    all_arrived = threading.Event()

    def fn(inputs):
        with lock:
            arrived.append(threading.get_ident())
            first = len(arrived) == 1
            if len(arrived) == width:
                all_arrived.set()
        return {"y": all_arrived.wait(30) if first else True}

    registry.register_callback("Waits", fn, ["x"], ["y"])
    workflow = build(registry, *[("Waits", f"n{i}") for i in range(width)])
    results = _vantiro.Runtime(registry).execute(workflow)["results"]
    assert len(arrived) == width
    assert all(results[f"n{i}"]["y"] is True for i in range(width))


@pytest.mark.parametrize("runtime_released", [False, True])
def test_interpreter_exit_with_engine_threads_keeping_thread_states_is_clean(runtime_released):
    # Engine threads that called Python keep their thread states; they are
    # given back when the threads end while the interpreter runs (a released
    # runtime joins its threads) and left to finalisation otherwise, with a
    # call still running when the interpreter exits.
    code = textwrap.dedent(
        f"""
        import threading
        from vantiro import _vantiro
        registry = _vantiro.NodeRegistry()
        registry.register_callback("Inc", lambda i: {{"y": (i.get("x") or 0) + 1}}, ["x"], ["y"])
        builder = _vantiro.WorkflowBuilder()
        for n in range(10):
            builder.add_node("Inc", f"n{{n}}")
            if n:
                builder.connect(f"n{{n - 1}}", "y", f"n{{n}}", "x")
        workflow = builder.build(registry)
        runtime = _vantiro.Runtime(registry)
        print(runtime.execute(workflow)["results"]["n9"]["y"])
        if {runtime_released}:
            del runtime
            import gc; gc.collect()
        else:
            entered = threading.Event()
            def slow(inputs):
                entered.set()
                threading.Event().wait(0.2)
                return {{}}
            registry2 = _vantiro.NodeRegistry()
            registry2.register_callback("Slow", slow, [], [])
            b = _vantiro.WorkflowBuilder()
            b.add_node("Slow", "s")
            slow_workflow = b.build(registry2)
            slow_runtime = _vantiro.Runtime(registry2)
            threading.Thread(target=lambda: slow_runtime.execute(slow_workflow), daemon=True).start()
            entered.wait(30)
        print("exiting")
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["10", "exiting"]
