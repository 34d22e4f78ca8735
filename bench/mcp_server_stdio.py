"""Requests per second through an MCP stdio server from a pipelining driver:
the engine's stdio loop (tests/drivers/mcp_stdio_server) beside the SDK's
low-level Server over StdioServerTransport with the same echo tool, same run.
The driver writes every request at once from one thread and counts the
replies on another, so the figure is the server's, not a round trip's."""
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
PEERS = ROOT / "tests" / "peers" / "node"
REQUESTS = 20000


def _ours():
    build = pathlib.Path(os.environ.get("BUILD", "build"))
    return [str((build if build.is_absolute() else ROOT / build) / "tests" / "drivers" / "mcp_stdio_server")]


def _theirs():
    return ["node", str(PEERS / "mcp_echo_server.mjs")]


def _requests(kind, n):
    lines = [json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "0"}}}),
             json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})]
    for i in range(1, n + 1):
        if kind == "ping":
            lines.append(json.dumps({"jsonrpc": "2.0", "id": i, "method": "ping"}))
        else:
            lines.append(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                     "params": {"name": "echo", "arguments": {"text": f"hello {i}"}}}))
    return ("\n".join(lines) + "\n").encode()


def rate(command, kind, n=REQUESTS):
    """Requests per second: from the first byte written to the last reply read."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            bufsize=0)
    # Warm up with the handshake alone.
    proc.stdin.write(_requests(kind, 0))
    proc.stdout.readline()
    payload = b"\n".join(_requests(kind, n).split(b"\n")[2:])

    def write():
        proc.stdin.write(payload)
    start = time.perf_counter()
    writer = threading.Thread(target=write)
    writer.start()
    seen = 0
    pending = b""
    while seen < n:
        chunk = proc.stdout.read(1 << 16)
        if not chunk:
            break
        seen += chunk.count(b"\n")
        pending = chunk
    elapsed = time.perf_counter() - start
    writer.join()
    proc.stdin.close()
    proc.wait(timeout=30)
    if seen < n:
        raise RuntimeError(f"{command[0]}: {seen} of {n} replies; last bytes {pending[-200:]!r}")
    return n / elapsed


def main():
    if not (PEERS / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        print("mcp_server_stdio: skipped (MCP SDK peer not installed)")
        return
    if not pathlib.Path(_ours()[0]).exists():
        print("mcp_server_stdio: skipped (tests/drivers/mcp_stdio_server not built)")
        return
    print(f"MCP stdio server, {REQUESTS} pipelined requests:")
    for kind in ("ping", "tools/call"):
        theirs = rate(_theirs(), kind)
        mine = rate(_ours(), kind)
        print(f"  {kind:10}  SDK Server: {theirs:9.0f} req/s   vantiro: {mine:9.0f} req/s  ({mine / theirs:.2f}x)")


if __name__ == "__main__":
    sys.exit(main())
