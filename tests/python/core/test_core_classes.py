"""Registration, documentation and signatures of the core classes."""
import inspect

import pytest

from vantiro import _vantiro


def test_core_names_come_first_in_all():
    names = list(_vantiro.__all__)
    core = [n for n in ("NodeRegistry", "WorkflowBuilder", "Workflow", "ExecutionContext") if n in names]
    assert core == ["NodeRegistry", "WorkflowBuilder", "Workflow", "ExecutionContext"]
    assert names.index("ExecutionContext") < names.index("SoftTimeLimitExceeded")
    assert names[0] == "NodeRegistry"
    assert "_core_probe" not in names


def test_soft_time_limit_exceeded_is_a_plain_exception():
    exc = _vantiro.SoftTimeLimitExceeded
    assert exc.__module__ == "_vantiro" and exc.__bases__ == (Exception,)
    with pytest.raises(Exception, match="^x$"):
        raise exc("x")


@pytest.mark.parametrize(
    "cls, module, signature, first_line",
    [
        (_vantiro.NodeRegistry, "builtins", "()", "A registry of available node types."),
        (_vantiro.WorkflowBuilder, "builtins", "()", "Builder for constructing validated workflow DAGs."),
        (_vantiro.Workflow, "builtins", None, "An immutable, validated, pre-optimized workflow DAG."),
        (_vantiro.ExecutionContext, "vantiro", None, "The run a Python callback node is executing in."),
    ],
)
def test_class_docs_and_text_signatures(cls, module, signature, first_line):
    assert cls.__module__ == module
    assert cls.__text_signature__ == signature
    assert cls.__doc__.splitlines()[0] == first_line


@pytest.mark.parametrize(
    "method, signature",
    [
        (_vantiro.NodeRegistry.has_type, "(self, /, type_name)"),
        (_vantiro.NodeRegistry.list_types, "(self, /)"),
        (_vantiro.WorkflowBuilder.add_node, "(self, /, type_name, node_id, config=None)"),
        (_vantiro.WorkflowBuilder.add_node_auto_id, "(self, /, type_name, config=None)"),
        (_vantiro.WorkflowBuilder.connect, "(self, /, source, source_output, target, target_input)"),
        (_vantiro.WorkflowBuilder.enable_cycles, "(self, /, enabled)"),
        (_vantiro.WorkflowBuilder.build, "(self, /, registry)"),
        (_vantiro.WorkflowBuilder.from_json, "(json_str)"),
        (_vantiro.Workflow.to_definition, "(self, /)"),
        (_vantiro.ExecutionContext.check_cancellation, "(self, /)"),
    ],
)
def test_method_signatures(method, signature):
    assert str(inspect.signature(method)) == signature


@pytest.mark.parametrize(
    "method, first_line",
    [
        (_vantiro.NodeRegistry.register_callback, "Register a Python callable as a workflow node type."),
        (_vantiro.WorkflowBuilder.add_connection, "Alias for `connect()`."),
        (_vantiro.WorkflowBuilder.to_json, "Serialize the workflow builder state to a JSON string."),
        (_vantiro.Workflow.level_count, "Returns the number of execution levels for parallel execution."),
        (_vantiro.ExecutionContext.check_cancellation, "Poll the soft-watchdog and external-cancel tokens."),
    ],
)
def test_method_docs(method, first_line):
    assert method.__doc__.splitlines()[0] == first_line


def test_execution_context_property_docs():
    assert _vantiro.ExecutionContext.run_id.__doc__ == "The unique run identifier for this workflow execution."
    assert _vantiro.ExecutionContext.node_id.__doc__ == "The id of the node whose callback is currently executing."


def test_reprs():
    builder = _vantiro.WorkflowBuilder()
    assert repr(builder) == "WorkflowBuilder(active)"
    registry = _vantiro.NodeRegistry()
    assert repr(registry) == f"NodeRegistry(types={len(registry)})"


@pytest.mark.parametrize("cls", [_vantiro.WorkflowBuilder, _vantiro.Workflow, _vantiro.ExecutionContext])
def test_only_the_registry_may_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_constructors_take_no_arguments():
    with pytest.raises(TypeError):
        _vantiro.NodeRegistry(1)
    with pytest.raises(TypeError):
        _vantiro.WorkflowBuilder(nodes=[])
