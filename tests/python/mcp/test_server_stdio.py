"""The engine's MCP stdio server (the test executable around a fixed handler):
driven by the official SDK client, and by raw lines for what no SDK client sends."""
import json
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
PEERS = ROOT / "tests" / "peers" / "node"
needs_sdk = pytest.mark.skipif(not (PEERS / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
                               reason="MCP SDK peer not installed (scripts/deps.sh runs npm ci in tests/peers/node)")


def _server():
    build = pathlib.Path(os.environ.get("BUILD", "build"))
    path = (build if build.is_absolute() else ROOT / build) / "tests" / "drivers" / "mcp_stdio_server"
    if not path.exists():
        pytest.skip(f"MCP stdio server not built at {path}")
    return str(path)


def _sdk(*flags):
    out = subprocess.run(["node", str(PEERS / "mcp_sdk_client.mjs"), _server(), *flags],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@needs_sdk
def test_sdk_client_drives_every_method():
    r = _sdk()
    assert r["protocolVersion"] == "2025-06-18"  # the SDK offers 2025-11-25
    assert r["serverVersion"] == {"name": "vantiro-test-server", "version": "0.1.0"}
    assert r["capabilities"] == {"tools": {"listChanged": False}, "resources": {"listChanged": False, "subscribe": False},
                                 "prompts": {"listChanged": False}}
    assert r["tools"]["ok"] == ["echo", "add", "fail"]
    assert r["echo"]["ok"] == "hi"
    assert r["add"]["ok"] == "7.0"
    assert r["fail"] == {"code": -32000, "message": "MCP error -32000: tool execution error: fail always fails"}
    assert r["unknown"] == {"code": -32601, "message": "MCP error -32601: tool not found: nope"}
    assert r["resources"]["ok"] == [{"uri": "mem://greeting", "name": "greeting", "description": "A greeting",
                                     "mimeType": "text/plain"}]
    assert r["read"]["ok"] == [{"uri": "mem://greeting", "mimeType": "text/plain", "text": "hello"}]
    assert r["prompts"]["ok"] == [{"name": "greet", "description": "Greets someone",
                                   "arguments": [{"name": "who", "description": "Whom to greet", "required": True}]}]
    assert r["prompt"]["ok"] == [{"role": "user", "content": {"type": "text", "text": "Hello, Ada!"}}]
    assert r["setLevel"] == {"ok": {}}
    assert r["badLevel"]["code"] == -32602 and "unknown logging level \"LOUD\"" in r["badLevel"]["message"]
    assert r["ping"] == {"ok": {}}
    assert r["complete"] == {"code": -32601, "message": "MCP error -32601: Method not found: completion/complete"}
    assert r["big"] == {"ok": 2 * 1024 * 1024}
    assert "changed my mind" in r["cancelled"]["message"]  # settled locally; the server sends nothing
    assert r["afterCancel"] == {"ok": {}}


@needs_sdk
def test_sdk_client_sees_refusals():
    r = _sdk("--permissions")
    assert r["echo"]["code"] == -32000
    assert "permission denied: authenticated caller identity required" in r["echo"]["message"]
    r = _sdk("--permissions", "--enforcer", "--verified", "alice")
    assert r["echo"] == {"ok": "hi"}
    assert r["fail"]["message"].endswith(
        "governance blocked: tool is not registered \u2014 default-deny policy (Layer 1.5)")


class Raw:
    """The server as a child, fed raw bytes."""

    def __init__(self, *flags):
        self.proc = subprocess.Popen([_server(), *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)

    def exchange(self, data):
        out, err = self.proc.communicate(data, timeout=120)
        return out, err, self.proc.returncode


def _lines(out):
    return [json.loads(line) for line in out.decode().splitlines()]


PARSE_ERROR = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}


def test_raw_lines():
    sent = [
        b"not json",
        b'[{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}]',
        b'{"jsonrpc":"2.0","foo":1}',
        b'{"jsonrpc":"2.0","id":1,"method":"ping","extra":true}',
        b'{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}',
        b'{"jsonrpc":"2.0","id":3,"method":"ping"}\xff',
        b"",
        b"   \t",
        b'{"jsonrpc":"2.0","method":"notifications/initialized"}',
        b'{"jsonrpc":"2.0","id":"srv-1","result":{}}',
        b'{"jsonrpc":"2.0","id":null,"method":"ping"}',
        b'{"jsonrpc":"2.0","id":4,"method":"Ping"}',
        b'{"jsonrpc":"2.0","id":"five","method":"tools/call","params":{"name":7}}',
        b'{"jsonrpc":"2.0","id":6,"method":"ping"}',
    ]
    out, _, code = Raw().exchange(b"\n".join(sent))  # the last line has no line feed
    assert code == 0
    assert _lines(out) == [PARSE_ERROR] * 6 + [
        {"jsonrpc": "2.0", "id": None, "result": {}},
        {"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Method not found: Ping"}},
        {"jsonrpc": "2.0", "id": "five", "error": {"code": -32602, "message": "tools/call missing name"}},
        {"jsonrpc": "2.0", "id": 6, "result": {}},
    ]


def test_message_size_limit():
    # A ping padded with spaces to exactly 64 MiB is served; one byte more ends the loop.
    ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
    limit = 67_108_864
    exact = ping + b" " * (limit - len(ping))
    out, _, code = Raw().exchange(exact + b"\n" + exact + b" \n" + ping + b"\n")
    assert code == 1
    assert _lines(out) == [
        {"jsonrpc": "2.0", "id": 1, "result": {}},
        {"jsonrpc": "2.0", "id": None,
         "error": {"code": -32600, "message": "Invalid Request", "data": {"maxMessageBytes": limit}}},
    ]


def test_elicitation_replies_over_stdio():
    """The loop serves one message at a time, so answers to unknown requests
    are all a client can send here; they are answered, not refused."""
    out, _, code = Raw().exchange(
        b'{"jsonrpc":"2.0","id":1,"method":"elicitation/result","params":{"requestId":"r-1","content":{"a":1}}}\n'
        b'{"jsonrpc":"2.0","id":2,"method":"elicitation/cancel","params":{"requestId":"r-1"}}\n'
        b'{"jsonrpc":"2.0","id":3,"method":"elicitation/result","params":{"requestId":7}}\n')
    assert code == 0
    assert _lines(out) == [
        {"jsonrpc": "2.0", "id": 1, "result": {"delivered": False, "requestId": "r-1"}},
        {"jsonrpc": "2.0", "id": 2, "result": {"cancelled": False, "requestId": "r-1"}},
        {"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "elicitation/result missing requestId"}},
    ]


def test_content_length_framing_and_metrics():
    ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
    call = b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"\xc3\xa9"}}}'
    data = b"".join(b"Content-Length: %d\r\n\r\n%s" % (len(m), m) for m in (ping, call))
    out, err, code = Raw("--content-length", "--metrics").exchange(data)
    assert code == 0, err
    body = b'{"jsonrpc":"2.0","id":1,"result":{}}'
    assert out.startswith(b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    assert b'"text":"\xc3\xa9"' in out
    metrics = err.decode()
    assert 'vantiro_mcp_requests_total{tool="ping",transport="server"} 1' in metrics
    assert 'vantiro_mcp_requests_total{tool="echo",transport="server"} 1' in metrics

    out, err, code = Raw("--content-length").exchange(b"Content-Length: 67108865\r\n\r\n")
    assert code == 1 and out == b""
    assert "Content-Length 67108865 exceeds maximum allowed size (67108864 bytes)" in err.decode()
