import pytest

from vantiro import _vantiro


def build_workflow(registry, nodes, connections=()):
    """A workflow of (type_name, node_id[, config]) nodes and
    (source, output, target, input) connections."""
    builder = _vantiro.WorkflowBuilder()
    for node in nodes:
        builder.add_node(*node)
    for connection in connections:
        builder.connect(*connection)
    return builder.build(registry)


@pytest.fixture
def build():
    return build_workflow
