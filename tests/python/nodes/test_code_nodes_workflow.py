"""The code nodes as a user drives them: a syntax check, a Python step and a
JavaScript step in one workflow, and an allowed command; the engine's
secrets never reach a child."""
from node_workflows import build
from vantiro import _vantiro


def test_python_result_feeds_javascript(monkeypatch):
    monkeypatch.setenv("VANTIRO_FAKE_API_KEY", "sk-never-seen")
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    flow = build(
        registry,
        [("EmbeddedPythonNode", "py", {
            "timeout_seconds": 10,
            "code": "import statistics\nmean = statistics.mean(xs)\n"
                    "key = open('/proc/self/environ').read().find('sk-never')",
            "inputs": {"xs": [1, 2, 3, 6]},
            "output_vars": ["mean", "key"]}),
         ("EmbeddedJSNode", "js", {
            "timeout_ms": 10000,
            "code": "double = mean * 2; seen = typeof process.env.VANTIRO_FAKE_API_KEY",
            "output_vars": ["double", "seen"]})],
        [("py", "outputs", "js", "inputs")])
    result = runtime.execute(flow, {})
    py = result["results"]["py"]
    assert py["outputs"] == {"mean": 3, "key": -1}
    js = result["results"]["js"]
    assert js["outputs"] == {"double": 6, "seen": "undefined"}


def test_validation_and_allowed_command():
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    check = build(registry, [("CodeValidationNode", "v", {})])
    out = runtime.execute(check, {"code": "fn main() { (", "language": "rust"})["results"]["v"]
    assert out["valid"] is False
    assert [e["message"] for e in out["errors"]] == ["Unclosed bracket '('", "Unclosed bracket '{'"]

    command = build(registry, [("SubprocessNode", "s", {"allowed_commands": ["tr"]})])
    out = runtime.execute(command, {"command": "tr", "args": ["a-z", "A-Z"], "stdin_data": "hello"})["results"]["s"]
    assert (out["stdout"], out["exit_code"], out["timed_out"]) == ("HELLO", 0, False)
