"""Class plumbing of the native module, exercised through its internal probe classes."""
import gc
import subprocess
import sys
import threading
import time
import weakref

import pytest

from vantiro import _vantiro

probe = _vantiro._plumbing


@pytest.fixture(scope="module")
def types():
    (probe_cls, sealed, open_base, derived, holder, bound) = probe.probe_types()
    return dict(probe=probe_cls, sealed=sealed, open_base=open_base, derived=derived, holder=holder, bound=bound)


def test_probe_is_not_public():
    assert "_plumbing" not in _vantiro.__all__
    assert not any(name.startswith("Plumbing") for name in _vantiro.__all__)


def test_type_is_built_on_first_use_and_kept():
    # A fresh interpreter: nothing has asked for the probe class yet.
    code = (
        "from vantiro import _vantiro as m; p = m._plumbing; "
        "before = p.probe_built(); t = p.probe_types()[0]; "
        "print(before, p.probe_built(), t is p.probe_types()[0])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "True", "True"]


@pytest.mark.parametrize(
    "key, module, signature, doc",
    [
        ("probe", "vantiro._plumbing", "(value=0)", "A mutable probe of the class plumbing."),
        ("sealed", "builtins", None, "Made only by the module."),
        ("holder", "vantiro._plumbing", "(obj)", "Holds one Python object."),
    ],
)
def test_names_and_text_signatures(types, key, module, signature, doc):
    cls = types[key]
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__ and "." not in cls.__name__
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


def test_method_text_signature(types):
    assert types["probe"].bump.__text_signature__ == "($self)"


def test_final_and_subclassable_classes(types):
    with pytest.raises(TypeError):
        type("Sub", (types["probe"],), {})
    with pytest.raises(TypeError):
        type("Sub", (types["sealed"],), {})
    sub = type("Sub", (types["open_base"],), {})
    assert issubclass(sub, types["open_base"])


@pytest.mark.parametrize("key", ["sealed", "open_base", "derived"])
def test_classes_without_constructor_refuse_instantiation(types, key):
    with pytest.raises(TypeError):
        types[key]()


def test_instances_made_by_the_module(types):
    sealed = probe.make_sealed()
    assert type(sealed) is types["sealed"]
    derived = probe.make_derived()
    assert isinstance(derived, types["open_base"])
    assert (derived.value, derived.extra) == (0, 7)


def test_property_get_set_and_no_deleter(types):
    obj = types["probe"](3)
    assert obj.value == 3
    obj.value = 9
    assert obj.value == 9
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del obj.value
    with pytest.raises(TypeError):
        obj.value = "x"
    assert obj.value == 9
    obj.bump()  # the failed setter left the flag free
    assert repr(obj) == "PlumbingProbe(value=10)"


def test_borrow_conflicts_raise_exact_texts(types):
    obj = types["probe"](1)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        obj.hold_exclusive(lambda: obj.value)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        obj.hold_shared(lambda: obj.bump())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        obj.hold_exclusive(lambda: obj.bump())
    # Shared borrows coexist, and every flag is free again afterwards.
    assert obj.hold_shared(lambda: obj.hold_shared(lambda: obj.value)) == 1
    obj.bump()
    assert obj.value == 2


def test_derived_instance_shares_the_base_flag():
    derived = probe.make_derived()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        derived.hold_exclusive(lambda: derived.extra)
    assert derived.extra == 7


def test_cpp_exception_becomes_internal_error(types):
    with pytest.raises(RuntimeError, match="^internal error: probe failure$") as info:
        types["probe"](0).fail_cpp()
    assert type(info.value).__name__ == "InternalError"
    with pytest.raises(RuntimeError, match="^probe fault$"):
        probe.internal_fault()


def test_failing_class_attribute_gives_three_exception_chain():
    with pytest.raises(RuntimeError) as info:
        probe.failing_type(True)
    outer = info.value
    assert str(outer) == "An error occurred while initializing class PlumbingFailing"
    assert type(outer.__cause__) is RuntimeError
    assert str(outer.__cause__) == "An error occurred while initializing `PlumbingFailing.ANSWER`"
    assert type(outer.__cause__.__cause__) is ValueError
    assert str(outer.__cause__.__cause__) == "attribute refused"
    # Once the attribute succeeds the class becomes ready.
    assert probe.failing_type(False).ANSWER == 42


def test_failing_build_gives_two_exception_chain():
    with pytest.raises(RuntimeError) as info:
        probe.bad_base_type()
    assert str(info.value) == "An error occurred while initializing class PlumbingBadBase"
    assert isinstance(info.value.__cause__, TypeError)
    assert "not an acceptable base type" in str(info.value.__cause__)


def test_thread_bound_instance(types):
    obj = types["bound"]()
    errors = []

    def use():
        try:
            obj.value
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert errors == ["_vantiro::plumbing::PyPlumbingThreadBound is unsendable, but sent to another thread"]
    assert obj.value == 0  # still fine on its owner thread


def test_thread_bound_release_on_foreign_thread(types):
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
    try:
        box = [types["bound"]()]
        t = threading.Thread(target=box.clear)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old_hook
    assert seen == ["_vantiro::plumbing::PyPlumbingThreadBound is unsendable, but is being dropped on another thread"]


def test_reference_released_without_lock_is_deferred_to_next_entry():
    class Token:
        pass

    token = Token()
    ref = weakref.ref(token)
    probe.release_on_engine_thread(token)
    del token
    deadline = time.monotonic() + 10
    while probe.deferred_count() == 0 and time.monotonic() < deadline:
        time.sleep(0.01)  # sleeping enters no module code, so nothing drains
    assert probe.deferred_count() == 1
    assert ref() is not None
    probe.touch()  # any entry from Python drains the list
    assert ref() is None
    assert probe.deferred_count() == 0


def test_garbage_collector_frees_cycle_through_holder(types):
    class Token:
        pass

    token = Token()
    ref = weakref.ref(token)
    box = [token]
    holder = types["holder"](box)
    box.append(holder)
    assert holder.obj is box
    del token, box, holder
    gc.collect()
    assert ref() is None


def test_soft_time_limit_exceeded():
    exc = _vantiro.SoftTimeLimitExceeded
    assert "SoftTimeLimitExceeded" in _vantiro.__all__
    assert issubclass(exc, Exception) and not issubclass(exc, RuntimeError)
    assert exc.__module__ == "_vantiro" and exc.__name__ == "SoftTimeLimitExceeded"
    assert exc.__doc__.startswith("Raised when a workflow's soft time-limit watchdog has fired.")


def test_exception_without_argument_has_empty_args():
    with pytest.raises(OverflowError) as info:
        probe.overflow_without_argument()
    assert info.value.args == ()


@pytest.mark.parametrize(
    "all_value, message",
    [
        ((), "'tuple' object is not an instance of 'list'"),
        (None, "'None' is not an instance of 'list'"),
    ],
)
def test_module_add_refuses_non_list_all(all_value, message):
    import types as pytypes

    mod = pytypes.ModuleType("m")
    mod.__all__ = all_value
    with pytest.raises(TypeError) as info:
        probe.module_add(mod, "x", 1)
    assert str(info.value) == message


def test_module_add_creates_all_first_and_accepts_list_subclass():
    import types as pytypes

    mod = pytypes.ModuleType("m")
    probe.module_add(mod, "x", 1)
    assert mod.__all__ == ["x"]
    names = list(vars(mod))
    assert names.index("__all__") < names.index("x")

    class MyList(list):
        pass

    mod2 = pytypes.ModuleType("m2")
    mod2.__all__ = MyList()
    probe.module_add(mod2, "y", 2)
    assert mod2.__all__ == ["y"] and mod2.y == 2


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3, 4), {}, "bind() takes 3 positional arguments but 4 were given"),
        ((1,), {}, "bind() missing 1 required argument: 'b'"),
        ((), {}, "bind() missing 2 required arguments: 'a' and 'b'"),
        ((1, 2), {"d": 1}, "bind() got an unexpected keyword argument 'd'"),
        ((1, 2), {"a": 1}, "bind() got multiple values for argument 'a'"),
    ],
)
def test_argument_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.bind(*args, **kwargs)
    assert str(info.value) == message


def test_argument_binding_by_position_and_keyword():
    assert probe.bind(1, b=2) == (1, 2, None)
    assert probe.bind(c=3, b=2, a=1) == (1, 2, 3)


def test_call_from_engine_thread():
    # The calling thread waits with the lock released; the engine thread
    # takes it for the call only.
    assert probe.call_from_engine_thread(5, "bit_length") == (True, "3")
    ok, text = probe.call_from_engine_thread(5, "nope")
    assert not ok and text == "AttributeError: 'int' object has no attribute 'nope'"


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no")


def test_render_exception_whose_str_fails():
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: None
    try:
        assert probe.render(Unprintable()) == ("<unprintable Unprintable object>", "Unprintable: <exception str() failed>")
    finally:
        sys.unraisablehook = old_hook


def test_interpreter_exit_with_pending_work_is_clean():
    code = (
        "from vantiro import _vantiro as m; p = m._plumbing; "
        "import threading\n"
        "def loop():\n"
        "    while True: p.call_from_engine_thread(1, 'bit_length')\n"
        "threading.Thread(target=loop, daemon=True).start()\n"
        "p.release_on_engine_thread(object())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
