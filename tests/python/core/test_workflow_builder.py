"""WorkflowBuilder and Workflow: building, JSON round trips, errors."""
import datetime
import json

import pytest

from vantiro import _vantiro

WB = _vantiro.WorkflowBuilder
CONSUMED = r"^WorkflowBuilder has already been consumed by build\(\)$"


def test_the_main_road(registry):
    builder = WB()
    builder.add_node("NoOpNode", "a", {"b": 1, "a": [True, None, 2.5, "t", {"k": "v"}]})
    builder.add_node("LogNode", "b")
    builder.connect("a", "data", "b", "data")
    assert builder.get_node_ids() == ["a", "b"]
    assert builder.get_connections() == [
        {"source": "a", "source_output": "data", "target": "b", "target_input": "data"}
    ]
    assert list(builder.get_connections()[0]) == ["source", "source_output", "target", "target_input"]
    workflow = builder.build(registry)
    assert (workflow.node_count(), workflow.connection_count(), workflow.level_count()) == (2, 1, 2)
    assert not workflow.has_cycles()
    assert repr(workflow) == "Workflow(nodes=2, connections=1, levels=2)"
    assert repr(builder) == "WorkflowBuilder(consumed)"

    text = workflow.to_json()
    assert text == (
        '{"version":"1.0","nodes":[{"type_name":"NoOpNode","node_id":"a","config":'
        '{"a":[true,null,2.5,"t",{"k":"v"}],"b":1}},{"type_name":"LogNode","node_id":"b","config":{}}],'
        '"connections":[{"source_node":"a","source_output":"data","target_node":"b","target_input":"data"}],'
        '"enable_cycles":false}'
    )
    definition = workflow.to_definition()
    assert definition == json.loads(text)
    assert list(definition) == ["version", "nodes", "connections", "enable_cycles"]

    rebuilt = WB.from_json(text).build(registry)
    assert rebuilt.to_json() == text


def test_builder_json_round_trip_keeps_entries_and_resets_the_counter():
    builder = WB()
    assert json.loads(builder.to_json()) == {"version": "1.0", "nodes": [], "connections": [], "enable_cycles": False}
    builder.add_node_auto_id("NoOpNode", {"n": None, "l": [1, {"d": False}]})
    builder.add_node("MergeNode", "m")
    builder.add_connection("no_op_node_0", "data", "m", "data1")
    builder.enable_cycles(True)
    copy = WB.from_json(builder.to_json())
    assert copy.to_json() == builder.to_json()
    assert copy.get_node_ids() == ["no_op_node_0", "m"]
    assert json.loads(copy.to_json())["enable_cycles"] is True
    assert copy.add_node_auto_id("NoOpNode") == "no_op_node_0"  # counter back at 0


def test_auto_ids_share_one_counter():
    builder = WB()
    builder.add_node("NoOpNode", "manual")  # does not advance the counter
    ids = [builder.add_node_auto_id(t) for t in ("NoOpNode", "NoOpNode", "LogNode", "HTTPRequestNode", "lower")]
    assert ids == ["no_op_node_0", "no_op_node_1", "log_node_2", "h_t_t_p_request_node_3", "lower_4"]


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda b: b.add_node("NoSuchNode", "a"), "workflow build failed: unknown node type: NoSuchNode"),
        (lambda b: (b.add_node("NoOpNode", "a"), b.add_node("NoOpNode", "a")), "workflow build failed: duplicate node ID: a"),
        (lambda b: None, "workflow build failed: workflow has no nodes"),
    ],
)
def test_build_failures_consume_the_builder(registry, setup, message):
    builder = WB()
    setup(builder)
    with pytest.raises(RuntimeError) as info:
        builder.build(registry)
    assert str(info.value) == message
    assert repr(builder) == "WorkflowBuilder(consumed)"
    with pytest.raises(RuntimeError, match=CONSUMED):
        builder.add_node("NoOpNode", "b")


def test_other_build_failures_carry_the_build_error_text(registry):
    builder = WB()
    builder.add_node("NoOpNode", "a")
    builder.connect("a", "data", "missing", "data")
    with pytest.raises(RuntimeError, match=r"^workflow build failed: .*missing"):
        builder.build(registry)


def test_cycles(registry):
    def cyclic(enabled):
        builder = WB()
        builder.add_node("NoOpNode", "a")
        builder.add_node("NoOpNode", "b")
        builder.connect("a", "data", "b", "data")
        builder.connect("b", "data", "a", "data")
        if enabled is not None:
            builder.enable_cycles(enabled)
        return builder

    with pytest.raises(RuntimeError, match=r"^workflow build failed: "):
        cyclic(None).build(registry)
    workflow = cyclic(True).build(registry)
    assert workflow.has_cycles()
    assert json.loads(workflow.to_json())["enable_cycles"] is True

    acyclic = WB()
    acyclic.add_node("NoOpNode", "a")
    acyclic.enable_cycles(False)
    acyclic.enable_cycles(True)  # the last call wins
    workflow = acyclic.build(registry)
    assert not workflow.has_cycles()
    assert json.loads(workflow.to_json())["enable_cycles"] is False


CALLS = {
    "add_node": lambda b: b.add_node("NoOpNode", "x"),
    "add_node_auto_id": lambda b: b.add_node_auto_id("NoOpNode"),
    "connect": lambda b: b.connect("a", "o", "b", "i"),
    "add_connection": lambda b: b.add_connection("a", "o", "b", "i"),
    "enable_cycles": lambda b: b.enable_cycles(True),
    "build": lambda b: b.build(_vantiro.NodeRegistry()),
    "get_node_ids": lambda b: b.get_node_ids(),
    "get_connections": lambda b: b.get_connections(),
    "to_json": lambda b: b.to_json(),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_every_method_but_repr_refuses_a_consumed_builder(registry, call):
    builder = WB()
    builder.add_node("NoOpNode", "a")
    builder.build(registry)
    with pytest.raises(RuntimeError, match=CONSUMED):
        call(builder)


@pytest.mark.parametrize(
    "call, message, parameter",
    [
        (lambda b: b.add_node(1, "a"), "'int' object is not an instance of 'str'", "type_name"),
        (lambda b: b.add_node("T", None), "'None' is not an instance of 'str'", "node_id"),
        (lambda b: b.add_node("T", "a", [1]), "'list' object is not an instance of 'dict'", "config"),
        (lambda b: b.add_node_auto_id("T", config=()), "'tuple' object is not an instance of 'dict'", "config"),
        (lambda b: b.connect("a", "o", "b", 3), "'int' object is not an instance of 'str'", "target_input"),
        (lambda b: b.add_connection(b"a", "o", "b", "i"), "'bytes' object is not an instance of 'str'", "source"),
        (lambda b: b.enable_cycles(1), "'int' object is not an instance of 'bool'", "enabled"),
        (lambda b: b.build("registry"), "'str' object is not an instance of 'NodeRegistry'", "registry"),
        (lambda b: b.build(None), "'None' is not an instance of 'NodeRegistry'", "registry"),
        (lambda b: WB.from_json({}), "'dict' object is not an instance of 'str'", "json_str"),
    ],
)
def test_argument_types_are_checked_before_the_consumed_state(registry, call, message, parameter):
    consumed = WB()
    consumed.add_node("NoOpNode", "a")
    consumed.build(registry)
    for builder in (WB(), consumed):
        with pytest.raises(TypeError) as info:
            call(builder)
        assert str(info.value) == message
        assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_config_conversion_comes_after_the_consumed_test(registry):
    builder = WB()
    with pytest.raises(TypeError, match="'tuple'"):
        builder.add_node("NoOpNode", "a", {"k": (1,)})
    with pytest.raises(TypeError, match=r"^dict keys must be strings$"):
        builder.add_node("NoOpNode", "a", {1: 1})
    assert builder.get_node_ids() == []  # nothing half-added
    builder.add_node("NoOpNode", "a")
    builder.build(registry)
    with pytest.raises(RuntimeError, match=CONSUMED):
        builder.add_node("NoOpNode", "a", {"k": (1,)})


def test_keyword_arguments_and_missing_ones():
    builder = WB()
    builder.add_node(type_name="NoOpNode", node_id="a", config=None)
    builder.connect(source="a", source_output="o", target="b", target_input="i")
    assert builder.add_node_auto_id(type_name="LogNode", config={}) == "log_node_0"
    with pytest.raises(TypeError):
        builder.add_node("NoOpNode")
    with pytest.raises(TypeError):
        builder.add_node("NoOpNode", "a", {}, "extra")


@pytest.mark.parametrize(
    "text, message",
    [
        ("not json", "deserialization failed: expected ident at line 1 column 2"),
        ("{}", "deserialization failed: missing field `version` at line 1 column 2"),
        ('{"version":"1.0","nodes":[],"connections":[],"enable_cycles":false} x', "deserialization failed: trailing characters"),
    ],
)
def test_from_json_failures(text, message):
    with pytest.raises(RuntimeError) as info:
        WB.from_json(text)
    assert str(info.value).startswith(message)


def test_config_keys_come_back_in_byte_order():
    builder = WB()
    builder.add_node("NoOpNode", "a", {"b": 1, "a": 2})
    assert json.loads(builder.to_json())["nodes"][0]["config"] == {"a": 2, "b": 1}
    assert builder.to_json().index('"a":2') < builder.to_json().index('"b":1')


def test_config_reaches_a_callable_node_only_as_inputs(registry):
    calls = []
    registry.register_callback("Py", lambda i: calls.append(i) or {}, [], [])
    builder = WB()
    builder.add_node("Py", "p", {"setting": 1})
    workflow = builder.build(registry)
    assert calls == []  # creating the node runs nothing
    assert workflow.to_definition()["nodes"][0] == {"type_name": "Py", "node_id": "p", "config": {"setting": 1}}


def test_workflow_has_no_constructor():
    with pytest.raises(TypeError):
        _vantiro.Workflow()


def test_reentrant_use_of_a_builder_being_changed_is_refused():
    builder = WB()

    class Reenter(datetime.date):
        def isoformat(self):
            builder.get_node_ids()
            return "x"

    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        builder.add_node("NoOpNode", "a", {"d": Reenter(2024, 1, 1)})
