"""Workflows for the node tests (imported by the test modules, under a name
of their own): `build`, and the `run_node` fixture."""
import pytest

from vantiro import _vantiro


def build(registry, nodes, connections=()):
    """A workflow of (type_name, node_id, config) nodes and (from, output,
    to, input) connections."""
    builder = _vantiro.WorkflowBuilder()
    for node in nodes:
        builder.add_node(*node)
    for connection in connections:
        builder.connect(*connection)
    return builder.build(registry)


@pytest.fixture(scope="module")
def run_node():
    """Runs one node (its config empty unless given) on a runtime of the
    module's own; the node's result."""
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)

    def run(node_type, inputs, config=None):
        builder = _vantiro.WorkflowBuilder()
        builder.add_node(node_type, "n", config or {})
        return runtime.execute(builder.build(registry), inputs)["results"]["n"]

    return run
