"""NodeRegistry, Python callables as nodes, and ExecutionContext."""
import collections
import gc
import inspect
import threading
import weakref

import pytest

from vantiro import _vantiro

probe = _vantiro._core_probe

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
    assert registry.list_types() == BUILTIN_TYPES
    assert len(registry) == 18
    assert repr(registry) == "NodeRegistry(types=18)"
    assert registry.has_type("NoOpNode") and not registry.has_type("noopnode")


def test_register_callback_adds_a_type_once(registry):
    registry.register_callback("Double", echo, ["x"], ["y"])
    assert registry.has_type("Double") and len(registry) == 19
    assert registry.list_types() == sorted(BUILTIN_TYPES + ["Double"])
    # A taken name keeps its first registration, without an error.
    registry.register_callback("Double", lambda i: {}, [], [])
    registry.register_callback("NoOpNode", echo, [], [])
    assert len(registry) == 19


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


@pytest.mark.parametrize(
    "fn, expected",
    [
        (lambda i: [1], ("ExecutionFailed", "Python callback must return a dict, got list")),
        (lambda i: None, ("ExecutionFailed", "Python callback must return a dict, got NoneType")),
        (lambda i: {1: 2}, ("ExecutionFailed", "failed to convert Python result to ValueMap: TypeError: dict keys must be strings")),
        (
            lambda i: {"y": (1,)},
            (
                "ExecutionFailed",
                "failed to convert Python result to ValueMap: TypeError: "
                "cannot convert Python type 'tuple' to Vantiro Value",
            ),
        ),
        (lambda i: (_ for _ in ()).throw(ValueError("bad")), ("ExecutionFailed", "Python callback raised: bad")),
        (lambda a, b, c: {}, ("ExecutionFailed", "Python callback raised: <lambda>() missing 1 required positional argument: 'c'")),
        (
            lambda i: (_ for _ in ()).throw(_vantiro.SoftTimeLimitExceeded("stop")),
            ("SoftTimeLimitExceeded", "node soft time-limit exceeded"),
        ),
    ],
)
def test_failed_callable_outcomes(run_callback, fn, expected):
    kind, text = run_callback(fn, {"x": 1})
    assert kind == expected[0]
    if kind == "ExecutionFailed":
        assert text == expected[1]


def test_soft_time_limit_subclass_is_still_the_soft_limit(run_callback):
    class Wind(_vantiro.SoftTimeLimitExceeded):
        pass

    def fn(inputs):
        raise Wind("later")

    assert run_callback(fn)[0] == "SoftTimeLimitExceeded"


def test_non_callable_registers_and_fails_each_run(run_callback):
    assert run_callback(42) == ("ExecutionFailed", "Python callback raised: 'int' object is not callable")


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


# The failing str() itself goes to the unraisable-exception hook.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_unprintable_exception_is_rendered_safely(run_callback):
    def fn(inputs):
        raise Unprintable()

    assert run_callback(fn) == ("ExecutionFailed", "Python callback raised: <unprintable Unprintable object>")


def test_exception_text_with_lone_surrogate_is_replaced(run_callback):
    def fn(inputs):
        raise ValueError("bad \ud800 text")

    assert run_callback(fn) == ("ExecutionFailed", "Python callback raised: bad \ufffd text")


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


def test_execution_context_ids_and_cancellation(run_callback):
    seen = {}

    def fn(inputs, ctx):
        seen.update(run_id=ctx.run_id, node_id=ctx.node_id, ctx=ctx, poll=ctx.check_cancellation())
        return {}

    assert run_callback(fn, run_id="run-42") == {}
    assert seen["run_id"] == "run-42" and seen["node_id"] == "py" and seen["poll"] is None
    # The context outlives the node.
    assert seen["ctx"].check_cancellation() is None
    assert isinstance(seen["ctx"], _vantiro.ExecutionContext)


@pytest.mark.parametrize(
    "context, exception, message",
    [
        (dict(soft_time_limit=False), None, None),
        (dict(soft_time_limit=True), _vantiro.SoftTimeLimitExceeded, "workflow soft time-limit exceeded"),
        (dict(cancelled=True), RuntimeError, "node execution was cancelled"),
        (dict(soft_time_limit=True, cancelled=True), _vantiro.SoftTimeLimitExceeded, None),
    ],
)
def test_check_cancellation(run_callback, context, exception, message):
    raised = []

    def fn(inputs, ctx):
        try:
            ctx.check_cancellation()
        except Exception as error:  # noqa: BLE001
            raised.append(error)
        return {}

    run_callback(fn, **context)
    if exception is None:
        assert raised == []
    else:
        assert type(raised[0]) is exception
        if message:
            assert str(raised[0]) == message


def test_uncaught_cancellation_errors_end_the_node(run_callback):
    def fn(inputs, ctx):
        ctx.check_cancellation()
        return {}

    assert run_callback(fn, cancelled=True) == ("ExecutionFailed", "Python callback raised: node execution was cancelled")


def test_uncaught_soft_limit_ends_the_node_with_the_soft_limit_error(registry, build):
    def fn(inputs, ctx):
        ctx.check_cancellation()
        return {}

    registry.register_callback("Soft", fn, [], [])
    workflow = build(registry, ("Soft", "s"))
    assert probe.run_node(workflow, "s", {}, soft_time_limit=True)[0] == "SoftTimeLimitExceeded"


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
