import pytest

from vantiro import _vantiro

probe = _vantiro._core_probe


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
    """Python -> Value -> Python through a NoOpNode, which returns its inputs."""
    workflow = build(_vantiro.NodeRegistry(), ("NoOpNode", "n"))

    def convert(obj):
        return probe.run_node(workflow, "n", {"v": obj})["v"]

    return convert


@pytest.fixture
def run_callback(registry):
    """Registers `fn` as a node type, builds a one-node workflow and runs it."""

    def run(fn, inputs=None, inputs_names=("x",), outputs_names=("y",), **context):
        registry.register_callback("PyNode", fn, list(inputs_names), list(outputs_names))
        workflow = build(registry, ("PyNode", "py"))
        return probe.run_node(workflow, "py", inputs or {}, **context)

    return run
