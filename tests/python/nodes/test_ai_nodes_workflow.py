"""The model-calling nodes as a user drives them.

The provider calls run in a network and mount namespace of their own
(`unshare -n -m`, root only): a hosts file bind-mounted over /etc/hosts maps
the six providers' host names to 127.0.0.1, where tests/support/
ai_provider_stub.py serves HTTPS on 443 with a certificate of a throw-away
CA trusted through SSL_CERT_FILE. The cases themselves are in
ai_provider_calls.py, run by pytest inside that namespace."""
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

from node_workflows import build
from vantiro import _vantiro

HERE = pathlib.Path(__file__).resolve().parent
STUB = HERE.parents[1] / "support" / "ai_provider_stub.py"
HOSTS = ["api.openai.com", "api.anthropic.com", "generativelanguage.googleapis.com",
         "api.mistral.ai", "api.cohere.ai", "api.deepseek.com"]


@pytest.fixture
def posture_on():
    _vantiro.set_governance_required(True)
    yield
    _vantiro.clear_governance_required_override()


AI_TYPES = ["LLMNode", "EmbeddingNode", "ClassificationNode", "SentimentNode", "SummarizationNode", "VisionNode",
            "AudioNode", "ImageGenerationNode", "TextToSpeechNode"]


def test_the_posture_refuses_unless_the_configuration_opts_out(posture_on, monkeypatch):
    for name in ("DEFAULT_LLM_MODEL", "EMBEDDING_MODEL", "VISION_MODEL", "OPENAI_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    inputs = {"ungoverned": True, "prompt": "hi", "text": "hi", "image": "x", "audio": "", "model": "gpt-4o",
              "labels": ["a"]}
    for node_type in AI_TYPES:
        for config in ({}, {"ungoverned": False}):
            gated = build(registry, [(node_type, "call", config)])
            # An opt-out arriving at run time is ignored.
            with pytest.raises(RuntimeError, match=f"Remedies for the {node_type} node") as refused:
                runtime.execute(gated, inputs)
            assert "VANTIRO_GOVERNANCE_REQUIRED\nposture is active \u2014" in str(refused.value)
        # Opted out, the node goes on and stops at the missing key.
        opted_out = build(registry, [(node_type, "call", {"ungoverned": True})])
        with pytest.raises(RuntimeError) as stopped:
            runtime.execute(opted_out, inputs)
        assert "Remedies" not in str(stopped.value) and "OPENAI_API_KEY" in str(stopped.value), node_type


@pytest.mark.parametrize("node_type, config", [
    ("LLMNode", {"ungoverned": "true"}),
    ("LLMNode", {"max_retries": -1}),
    ("LLMNode", {"retry_backoff_ms": -1}),
    ("EmbeddingNode", {"timeout_ms": -20}),
    ("TextSplitterNode", {"chunk_size": -1}),
    ("VectorSearchNode", {"top_k": -3}),
    ("VectorQueryNode", {"metric": "manhattan"}),
])
def test_creation_refuses_bad_settings(node_type, config):
    # The reasons are asserted where the factories are tested; a user sees
    # the build refuse the node.
    registry = _vantiro.NodeRegistry()
    with pytest.raises(RuntimeError, match=f"failed to create node 'call' \\(type: {node_type}\\)"):
        build(registry, [(node_type, "call", config)])


def test_provider_calls_in_their_own_network_namespace(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the provider namespace needs root (unshare -n -m)")
    subprocess.run([sys.executable, str(STUB), "make-certs", str(tmp_path / "tls")], check=True)
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n" + "".join(f"127.0.0.1 {h}\n" for h in HOSTS))
    hosts.chmod(0o644)
    env = dict(os.environ, SSL_CERT_FILE=str(tmp_path / "tls" / "ca.pem"), AI_STUB_TLS=str(tmp_path / "tls"),
               VANTIRO_AI_NETNS="1")
    env.pop("SSL_CERT_DIR", None)
    script = (f"ip link set lo up && mount --bind '{hosts}' /etc/hosts && "
              f"exec '{sys.executable}' -m pytest -q -p no:cacheprovider -W ignore::DeprecationWarning "
              f"'{HERE / 'ai_provider_calls.py'}'")
    run = subprocess.run(["unshare", "-n", "-m", "sh", "-c", script], env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-5000:]
    assert " passed" in run.stdout and " failed" not in run.stdout, run.stdout[-5000:]
