import asyncio
import concurrent.futures
import pathlib
import subprocess

import pytest

import vantiro
from vantiro import McpCanonicalServerInfo, McpClient, http_transport, sse_transport, stdio_transport

PEERS = pathlib.Path(__file__).resolve().parents[2] / "peers" / "node"
SERVER = PEERS / "mcp_server.mjs"
needs_sdk = pytest.mark.skipif(not (PEERS / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
                               reason="MCP SDK peer not installed (scripts/deps.sh runs npm ci in tests/peers/node)")


@pytest.fixture
def http_peer(request):
    """The SDK server over stateless Streamable HTTP on 127.0.0.1; gives its base URL."""
    def start(json_answers):
        args = ["node", str(SERVER), "http"] + (["--json"] if json_answers else [])
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        request.addfinalizer(lambda: (proc.terminate(), proc.wait()))
        return "http://127.0.0.1:" + line.split()[1]
    return start


def _text(result):
    return result["content"][0]["text"]


def _transports(http_peer):
    yield "stdio", stdio_transport("node", [str(SERVER), "stdio"])
    yield "http-stream", http_transport(http_peer(False) + "/mcp", trusted=True)
    yield "http-json", http_transport(http_peer(True) + "/mcp", trusted=True)


@needs_sdk
def test_against_sdk_server(http_peer):
    for kind, transport in _transports(http_peer):
        client = McpClient(transport, timeout_ms=10000)
        info = client.initialize()
        assert isinstance(info, McpCanonicalServerInfo) and (info.name, info.version) == ("peer-server", "1.2.3"), kind
        assert info.capabilities.has_tools() and info.capabilities.has_logging()
        tools = client.list_tools()
        assert [t.name for t in tools] == ["add", "fail", "slow", "notify"]
        assert _text(client.call_tool("add", {"a": 2, "b": 5})) == "7"
        assert client.call_tool("fail")["isError"] is True
        with pytest.raises(RuntimeError, match="^MCP tool not found: nope: "):
            client.call_tool("nope")
        assert _text(client.call_tool("notify")) == "notified"
        assert [r.uri for r in client.list_resources()] == ["mem://greeting"]
        assert client.read_resource("mem://greeting")["contents"][0]["text"] == "hello"
        assert client.ping() is None and client.close() is None and client.ping() is None

        async def concurrent():
            return await asyncio.gather(client.call_tool_async("slow", {"ms": 300}),
                                        client.call_tool_async("slow", {"ms": 10}),
                                        client.initialize_async(), client.list_tools_async(),
                                        client.list_resources_async(), client.read_resource_async("mem://greeting"))
        slow, fast, info2, tools2, resources2, read2 = asyncio.run(concurrent())
        assert (_text(slow), _text(fast)) == ("slept 300", "slept 10")
        assert info2 == info and tools2 == tools and read2["contents"][0]["text"] == "hello"


@needs_sdk
def test_time_out_then_own_reply():
    # The limit leaves a loaded machine time to start node for the handshake.
    client = McpClient(stdio_transport("node", [str(SERVER), "stdio"]), timeout_ms=3000)
    client.initialize()
    with pytest.raises(RuntimeError, match=r"^MCP operation timed out after 3000ms$"):
        client.call_tool("slow", {"ms": 3300})
    # The late reply arrives while this call waits; it is dropped.
    assert _text(client.call_tool("slow", {"ms": 1500})) == "slept 1500"


@needs_sdk
def test_threads_share_one_stdio_client():
    client = McpClient(stdio_transport("node", [str(SERVER), "stdio"]), timeout_ms=10000)
    client.initialize()
    delays = [300, 5, 150, 40, 220, 0, 90, 10]
    with concurrent.futures.ThreadPoolExecutor(len(delays)) as pool:
        texts = list(pool.map(lambda ms: _text(client.call_tool("slow", {"ms": ms})), delays))
    assert texts == [f"slept {ms}" for ms in delays]
    # A server that is gone fails the call instead of letting it wait out its time.
    gone = McpClient(stdio_transport("node", ["-e", "process.exit(0)"]), timeout_ms=10000)
    with pytest.raises(RuntimeError) as failed:
        gone.ping()
    assert "timed out" not in str(failed.value)


def test_transport_handles_and_checks(caplog):
    with pytest.raises(RuntimeError, match="^MCP transport error: command 'sh' is not in the allowlist"):
        stdio_transport("sh", ["-c", "true"])
    with pytest.raises(RuntimeError, match=r"^MCP transport error: command contains path traversal sequence '\.\.'$"):
        stdio_transport("../node")
    with pytest.raises(TypeError):
        stdio_transport("node", "server.js")
    for url in ("http://127.0.0.1/mcp", "http://10.0.0.5/", "http://[::1]/", "http://localhost/", "http://api.localhost/"):
        with pytest.raises(RuntimeError, match="^MCP transport error: URL points to private network$"):
            http_transport(url)
    with pytest.raises(RuntimeError, match="^MCP transport error: unsupported URL scheme 'ftp'"):
        http_transport("ftp://example.com/")
    with pytest.raises(RuntimeError, match="^MCP transport error: invalid URL: "):
        http_transport("not a url")
    assert repr(http_transport("HTTPS://Example.COM:443/mcp")) == "McpTransport(kind='http', endpoint='https://example.com/mcp')"
    assert repr(http_transport("http://127.0.0.1:9/x", trusted=True)) == \
        "McpTransport(kind='http', endpoint='http://127.0.0.1:9/x')"
    with pytest.raises(TypeError):
        http_transport("https://example.com/", trusted=None)
    with pytest.raises(RuntimeError, match="^MCP transport error: URL points to private network$"):
        sse_transport("http://127.0.0.1:9/", trusted=True)
    assert repr(sse_transport("https://example.com/mcp//")) == "McpTransport(kind='sse', base='https://example.com/mcp')"
    t = http_transport("https://example.com/mcp")
    client = McpClient(t)
    assert repr(client) == "McpClient(timeout_ms=30000)" and repr(t) == "McpTransport(kind='consumed')"
    with pytest.raises(ValueError, match="^McpTransport already consumed"):
        McpClient(t)
    assert repr(McpClient(http_transport("https://example.com/"), timeout_ms=1500)) == "McpClient(timeout_ms=1500)"
    assert repr(McpClient(http_transport("https://example.com/"), None)) == "McpClient(timeout_ms=30000)"
    with pytest.raises(OverflowError):
        McpClient(http_transport("https://example.com/"), -1)
    with pytest.raises(TypeError):
        McpClient("not a transport")
    with pytest.raises(TypeError):
        vantiro.McpTransport()
    coroutine = client.list_tools_async()
    coroutine.close()  # never awaited: nothing is sent
