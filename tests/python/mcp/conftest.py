import pathlib
import subprocess

import pytest

SERVER = pathlib.Path(__file__).resolve().parents[2] / "peers" / "node" / "mcp_server.mjs"


@pytest.fixture
def http_peer(request):
    """The SDK server over stateless Streamable HTTP on 127.0.0.1; yields its base URL."""
    def start(json_answers):
        args = ["node", str(SERVER), "http"] + (["--json"] if json_answers else [])
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        request.addfinalizer(lambda: (proc.terminate(), proc.wait()))
        return "http://127.0.0.1:" + line.split()[1]
    return start
