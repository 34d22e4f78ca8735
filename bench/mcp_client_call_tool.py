"""call_tool round trips per second against the MCP SDK's stdio server: our
McpClient (blocking calls, and 8 concurrent asyncio callers) beside the
SDK's own Client (one caller, and 8 concurrent callers) in the same run."""
import asyncio
import pathlib
import subprocess
import sys
import time

import vantiro

PEERS = pathlib.Path(__file__).resolve().parents[1] / "tests" / "peers" / "node"
SERVER = str(PEERS / "mcp_server.mjs")
CALLS = 2000


def ours_blocking():
    client = vantiro.McpClient(vantiro.stdio_transport("node", [SERVER, "stdio"]))
    client.initialize()
    for i in range(50):
        client.call_tool("add", {"a": i, "b": 1})
    start = time.perf_counter()
    for i in range(CALLS):
        client.call_tool("add", {"a": i, "b": 1})
    return CALLS / (time.perf_counter() - start)


def ours_concurrent(workers=8):
    client = vantiro.McpClient(vantiro.stdio_transport("node", [SERVER, "stdio"]))
    client.initialize()

    async def worker(n):
        for i in range(n):
            await client.call_tool_async("add", {"a": i, "b": 1})

    async def run():
        start = time.perf_counter()
        await asyncio.gather(*(worker(CALLS // workers) for _ in range(workers)))
        return CALLS / (time.perf_counter() - start)
    return asyncio.run(run())


def sdk(workers=1):
    out = subprocess.run(["node", str(PEERS / "mcp_bench_client.mjs"), str(CALLS), str(workers)], capture_output=True,
                         text=True, check=True).stdout.split()
    return int(out[0]) / float(out[1])


def main():
    if not (PEERS / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        print("mcp_client_call_tool: skipped (MCP SDK peer not installed)")
        return
    theirs = sdk()
    mine = ours_blocking()
    theirs_concurrent = sdk(8)
    concurrent = ours_concurrent()
    print(f"MCP call_tool over stdio, {CALLS} calls:")
    print(f"  SDK Client (sequential):        {theirs:10.0f} calls/s")
    print(f"  vantiro McpClient (sequential): {mine:10.0f} calls/s  ({mine / theirs:.2f}x)")
    print(f"  SDK Client (8 concurrent):      {theirs_concurrent:10.0f} calls/s")
    print(f"  vantiro McpClient (8 asyncio):  {concurrent:10.0f} calls/s  ({concurrent / theirs_concurrent:.2f}x)")


if __name__ == "__main__":
    sys.exit(main())
