"""RuntimeConfig and ExecuteOpts."""
import inspect
import math
import os
import warnings

import pytest

from vantiro import _vantiro

RC = _vantiro.RuntimeConfig
EO = _vantiro.ExecuteOpts
DEPRECATED = ["connection_validation", "enable_monitoring", "enable_resource_limits", "enable_security", "enable_audit"]


def no_effect_message(setting):
    return (
        f"RuntimeConfig.{setting} has no effect and never had one: the underlying C++ field was declared but "
        "never read, and was removed in #2509. The value is kept on this object and reads back unchanged, but it "
        "reaches no runtime setting. Accepted for one minor cycle, removed in 5.0.0 \u2014 delete the argument. "
        "See the RuntimeConfig documentation for what actually controls resource limits, redaction and metrics."
    )


def warned(fn):
    """fn()'s value and the deprecation messages it issued, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = fn()
    assert all(w.category is DeprecationWarning for w in caught)
    return value, [str(w.message) for w in caught]


def test_defaults():
    config, messages = warned(RC)
    assert messages == []
    assert (config.debug, config.enable_cycles, config.conditional_execution) == (False, False, "skip")
    assert config.node_timeout is None and config.workflow_timeout is None
    assert config.max_concurrent_nodes == os.cpu_count()
    assert repr(config) == f"RuntimeConfig(debug=false, max_concurrent_nodes={os.cpu_count()}, enable_cycles=false)"
    assert warned(lambda: config.connection_validation) == ("strict", [no_effect_message("connection_validation")])
    assert warned(lambda: config.enable_audit) == (False, [no_effect_message("enable_audit")])


def test_settings_read_back():
    config = RC(debug=True, max_concurrent_nodes=3, enable_cycles=True, conditional_execution="EvaluateAll",
                node_timeout=1.5, workflow_timeout=2)
    assert (config.debug, config.max_concurrent_nodes, config.enable_cycles) == (True, 3, True)
    assert config.conditional_execution == "evaluate_all"
    assert config.node_timeout == 1.5 and config.workflow_timeout == 2.0
    assert repr(config) == "RuntimeConfig(debug=true, max_concurrent_nodes=3, enable_cycles=true)"
    assert RC(conditional_execution="SkipBranches").conditional_execution == "skip"
    assert RC(max_concurrent_nodes=0).max_concurrent_nodes == os.cpu_count()


def test_property_writes():
    config = RC()
    config.debug = True
    config.enable_cycles = True
    config.max_concurrent_nodes = 0  # stored as given
    assert (config.debug, config.enable_cycles, config.max_concurrent_nodes) == (True, True, 0)
    for read_only in ("node_timeout", "workflow_timeout", "conditional_execution"):
        with pytest.raises(AttributeError):
            setattr(config, read_only, None)


@pytest.mark.parametrize(
    "kwargs, exception, message, note",
    [
        (dict(debug=1), TypeError, "'int' object is not an instance of 'bool'", "debug"),
        (dict(enable_cycles=None), TypeError, "'None' is not an instance of 'bool'", "enable_cycles"),
        (dict(conditional_execution=None), TypeError, "'None' is not an instance of 'str'", "conditional_execution"),
        (dict(max_concurrent_nodes=-1), OverflowError, None, "max_concurrent_nodes"),
        (dict(max_concurrent_nodes=2**64), OverflowError, None, "max_concurrent_nodes"),
        (dict(max_concurrent_nodes="4"), TypeError, None, "max_concurrent_nodes"),
        (dict(enable_audit="yes"), TypeError, "'str' object is not an instance of 'bool'", "enable_audit"),
        (dict(connection_validation=1), TypeError, "'int' object is not an instance of 'str'", "connection_validation"),
        (dict(node_timeout="1"), TypeError, None, "node_timeout"),
        (
            dict(conditional_execution="Skip"),
            ValueError,
            'conditional_execution must be one of ["skip", "evaluate_all"], got "Skip"',
            None,
        ),
        (
            dict(connection_validation='ST"RICT\n'),
            ValueError,
            'connection_validation must be one of ["strict", "warn", "off"], got "ST\\"RICT\\n"',
            None,
        ),
        # Types are checked in parameter order before any value.
        (dict(conditional_execution="nope", workflow_timeout="x"), TypeError, None, "workflow_timeout"),
    ],
)
def test_constructor_errors(kwargs, exception, message, note):
    with pytest.raises(exception) as info:
        RC(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


@pytest.mark.parametrize("value", [-1.0, math.nan, math.inf, 1e10, 2.0**64])
@pytest.mark.parametrize("parameter", ["node_timeout", "workflow_timeout"])
def test_timeouts_that_are_no_duration_are_refused(parameter, value):
    with pytest.raises(ValueError, match=f"^RuntimeConfig.{parameter} must be a non-negative number of seconds"):
        RC(**{parameter: value})


def test_deprecated_arguments_warn_in_order_once_each():
    config, messages = warned(lambda: RC(enable_audit=True, enable_monitoring=False, connection_validation="Warn",
                                         enable_security=None))
    assert messages == [no_effect_message(s) for s in ("connection_validation", "enable_monitoring", "enable_audit")]
    assert warned(lambda: config.connection_validation) == ("warn", [no_effect_message("connection_validation")])
    assert warned(lambda: config.enable_monitoring)[0] is False
    assert warned(lambda: config.enable_security)[0] is False


def test_deprecated_property_writes_warn_and_store():
    config = RC()
    for setting in DEPRECATED[1:]:
        assert warned(lambda: setattr(config, setting, True))[1] == [no_effect_message(setting)]
        assert warned(lambda: getattr(config, setting))[0] is True
    warned(lambda: setattr(config, "connection_validation", "Off"))
    assert warned(lambda: config.connection_validation)[0] == "off"
    with pytest.raises(ValueError, match=r'got "OFF"$'):
        config.connection_validation = "OFF"


def test_warnings_as_errors_stop_construction_reads_and_writes():
    config = RC()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=r"^RuntimeConfig\.enable_monitoring has no effect"):
            RC(enable_audit=True, enable_monitoring=True)
        with pytest.raises(DeprecationWarning):
            config.enable_audit
        with pytest.raises(DeprecationWarning):
            config.enable_audit = True
        with pytest.raises(DeprecationWarning):
            config.connection_validation = "off"
    # A refused write leaves the old value.
    assert warned(lambda: config.enable_audit)[0] is False
    assert warned(lambda: config.connection_validation)[0] == "strict"


def test_runtime_config_signature():
    assert str(inspect.signature(RC)) == (
        "(debug=False, max_concurrent_nodes=0, enable_cycles=False, conditional_execution='skip', "
        "connection_validation=None, enable_monitoring=None, enable_resource_limits=None, enable_security=None, "
        "enable_audit=None, node_timeout=None, workflow_timeout=None)"
    )
    assert RC.__doc__.splitlines()[0] == "Configuration for the workflow runtime."


# --- ExecuteOpts -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, soft, hard, text",
    [
        ((), None, None, "ExecuteOpts(soft_time_limit=None, time_limit=None)"),
        ((300, 600.5), 300.0, 600.5, "ExecuteOpts(soft_time_limit=Some(300.0), time_limit=Some(600.5))"),
        ((0.1,), 0.1, None, "ExecuteOpts(soft_time_limit=Some(0.1), time_limit=None)"),
        ((-0.0, None), 0.0, None, "ExecuteOpts(soft_time_limit=Some(0.0), time_limit=None)"),
        ((1e16, 1e-5), 1e16, 1e-5, "ExecuteOpts(soft_time_limit=Some(1e16), time_limit=Some(1e-5))"),
        ((1e-10,), 0.0, None, "ExecuteOpts(soft_time_limit=Some(0.0), time_limit=None)"),
    ],
)
def test_execute_opts_values_and_repr(args, soft, hard, text):
    opts = EO(*args)
    assert opts.soft_time_limit == soft and opts.time_limit == hard
    assert repr(opts) == text


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(soft_time_limit=-1), "ExecuteOpts.soft_time_limit must be a non-negative finite number of seconds, got -1"),
        (dict(soft_time_limit=-0.5), "ExecuteOpts.soft_time_limit must be a non-negative finite number of seconds, got -0.5"),
        (dict(time_limit=math.nan), "ExecuteOpts.time_limit must be a non-negative finite number of seconds, got NaN"),
        (dict(time_limit=-math.inf), "ExecuteOpts.time_limit must be a non-negative finite number of seconds, got -inf"),
        (
            dict(time_limit=1e20),
            "ExecuteOpts.time_limit could not be converted to a Duration (got 100000000000000000000 seconds): "
            "cannot convert float seconds to Duration: value is either too big or NaN",
        ),
    ],
)
def test_execute_opts_value_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        EO(**kwargs)
    assert str(info.value) == message


def test_execute_opts_type_errors_and_read_only_properties():
    with pytest.raises(TypeError) as info:
        EO(time_limit="10")
    assert info.value.__notes__ == ["while processing 'time_limit'"]
    with pytest.raises(TypeError):
        EO(1, 2, 3)
    with pytest.raises(AttributeError):
        EO().time_limit = 1.0


def test_execute_opts_class():
    assert EO.__module__ == "vantiro"
    assert str(inspect.signature(EO)) == "(soft_time_limit=None, time_limit=None)"
    assert EO.__doc__.splitlines()[0] == "Per-invocation options for `Runtime.execute_with_opts()`."
