"""10,000 GETs to one loopback keep-alive server: HTTPRequestNode executions
in sequence and HTTPBatchNode executions at 32 in flight, beside Python's
urllib.request in sequence and from 32 threads, in the same run (in
alternating rounds, the best round of each side counting).

Both clients talk to the same server: the C++ one of bench/http_get_server.cpp
from the build tree (BUILD, default build), whose own time per request is a
few microseconds, or with HTTP_GET_SERVER=node (or when that is not built)
the Node.js one of bench/http_get_server.mjs, which answers the same bytes
but takes far longer per request than either client."""
import concurrent.futures
import os
import pathlib
import subprocess
import time
import urllib.request

from vantiro import _vantiro

HERE = pathlib.Path(__file__).resolve().parent
GETS = int(os.environ.get("GETS", "10000"))
IN_FLIGHT = 32
# The GETs of each side go in this many rounds, ours and the peer's taking
# turns; the best round of each counts, so that a change of load from other
# processes meanwhile affects both alike.
ROUNDS = 5


def urllib_get(url):
    with urllib.request.urlopen(url) as r:
        return r.status, r.read()


def rate(count, run):
    start = time.perf_counter()
    run(count)
    return count / (time.perf_counter() - start)


def peer_sequence(url):
    def run(count):
        for _ in range(count):
            urllib_get(url)
    return run


def peer_threads(url):
    def run(count):
        with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT) as pool:
            for _ in pool.map(urllib_get, [url] * count):
                pass
    return run


def ours_sequence(url):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("HTTPRequestNode", "get", {"max_retries": 0})
    workflow = builder.build(registry)
    for _ in range(50):
        runtime.execute(workflow, {"url": url})

    def run(count):
        for _ in range(count):
            assert runtime.execute(workflow, {"url": url})["results"]["get"]["status_code"] == 200
    return run


def ours_batch(url):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("HTTPBatchNode", "batch", {"max_concurrent": IN_FLIGHT})
    workflow = builder.build(registry)
    runtime.execute(workflow, {"requests": [{"url": url}] * 100})

    def run(count):
        out = runtime.execute(workflow, {"requests": [{"url": url}] * count})["results"]["batch"]
        assert out["success_count"] == count, out["error_count"]
    return run


def best_rates(ours, peer):
    count = max(1, GETS // ROUNDS)
    best_ours = best_peer = 0.0
    for _ in range(ROUNDS):
        best_ours = max(best_ours, rate(count, ours))
        best_peer = max(best_peer, rate(count, peer))
    return best_ours, best_peer


def server_command():
    native = HERE.parent / os.environ.get("BUILD", "build") / "bench" / "http_get_server"
    if os.environ.get("HTTP_GET_SERVER") != "node" and native.exists():
        return "C++", [str(native)]
    return "Node.js", ["node", str(HERE / "http_get_server.mjs")]


def main():
    os.environ["VANTIRO_OUTBOUND_ALLOW"] = "127.0.0.1"
    server, command = server_command()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(child.stdout.readline())}/item"
        seq_ours, seq_peer = best_rates(ours_sequence(url), peer_sequence(url))
        par_ours, par_peer = best_rates(ours_batch(url), peer_threads(url))
    finally:
        child.kill()
        child.wait()
    print(f"http GET server: {server} ({' '.join(command)}); rates: the best of {ROUNDS} alternating rounds")
    print(f"http GET x{GETS} in sequence:  HTTPRequestNode {seq_ours:9.0f}/s   urllib.request {seq_peer:9.0f}/s"
          f"   ratio {seq_ours / seq_peer:.2f}x")
    print(f"http GET x{GETS} {IN_FLIGHT} in flight: HTTPBatchNode   {par_ours:9.0f}/s   urllib 32 threads {par_peer:9.0f}/s"
          f"   ratio {par_ours / par_peer:.2f}x")


if __name__ == "__main__":
    main()
