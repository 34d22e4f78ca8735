import pytest

from vantiro import _vantiro


def build(registry, *nodes, connections=()):
    """A workflow of (type_name, node_id[, config]) nodes."""
    builder = _vantiro.WorkflowBuilder()
    for node in nodes:
        builder.add_node(*node)
    for connection in connections:
        builder.connect(*connection)
    return builder.build(registry)


@pytest.fixture(name="build")
def build_fixture():
    return build


@pytest.fixture
def registry():
    return _vantiro.NodeRegistry()


@pytest.fixture(scope="session")
def roundtrip():
    """Python -> Value -> Python through a run of a NoOpNode, which returns its inputs."""
    registry = _vantiro.NodeRegistry()
    workflow = build(registry, ("NoOpNode", "n"))
    runtime = _vantiro.Runtime(registry)

    def convert(obj):
        return runtime.execute(workflow, {"v": obj})["results"]["n"]["v"]

    return convert


@pytest.fixture
def run_callback(registry):
    """Registers `fn` as a node type, runs a one-node workflow of it and returns
    the node's outputs (a failed run raises)."""

    def run(fn, inputs=None, inputs_names=("x",), outputs_names=("y",)):
        registry.register_callback("PyNode", fn, list(inputs_names), list(outputs_names))
        workflow = build(registry, ("PyNode", "py"))
        return _vantiro.Runtime(registry).execute(workflow, inputs or {})["results"]["py"]

    return run
