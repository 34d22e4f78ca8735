"""10,000 GETs to one loopback keep-alive server: HTTPRequestNode executions
in sequence and one HTTPBatchNode execution at 32 in flight, beside Python's
urllib.request in sequence and from 32 threads, in the same run."""
import concurrent.futures
import os
import pathlib
import subprocess
import time
import urllib.request

from vantiro import _vantiro

SERVER = pathlib.Path(__file__).resolve().parent / "http_get_server.mjs"
GETS = int(os.environ.get("GETS", "10000"))
IN_FLIGHT = 32


def urllib_get(url):
    with urllib.request.urlopen(url) as r:
        return r.status, r.read()


def peer_sequence(url):
    start = time.perf_counter()
    for _ in range(GETS):
        urllib_get(url)
    return GETS / (time.perf_counter() - start)


def peer_threads(url):
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT) as pool:
        for _ in pool.map(urllib_get, [url] * GETS):
            pass
    return GETS / (time.perf_counter() - start)


def ours_sequence(url):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("HTTPRequestNode", "get", {"max_retries": 0})
    workflow = builder.build(registry)
    for _ in range(50):
        runtime.execute(workflow, {"url": url})
    start = time.perf_counter()
    for _ in range(GETS):
        assert runtime.execute(workflow, {"url": url})["results"]["get"]["status_code"] == 200
    return GETS / (time.perf_counter() - start)


def ours_batch(url):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("HTTPBatchNode", "batch", {"max_concurrent": IN_FLIGHT})
    workflow = builder.build(registry)
    runtime.execute(workflow, {"requests": [{"url": url}] * 100})
    start = time.perf_counter()
    out = runtime.execute(workflow, {"requests": [{"url": url}] * GETS})["results"]["batch"]
    rate = GETS / (time.perf_counter() - start)
    assert out["success_count"] == GETS, out["error_count"]
    return rate


def main():
    os.environ["VANTIRO_OUTBOUND_ALLOW"] = "127.0.0.1"
    child = subprocess.Popen(["node", str(SERVER)], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(child.stdout.readline())}/item"
        seq_ours, seq_peer = ours_sequence(url), peer_sequence(url)
        par_ours, par_peer = ours_batch(url), peer_threads(url)
    finally:
        child.kill()
        child.wait()
    print(f"http GET x{GETS} in sequence:  HTTPRequestNode {seq_ours:9.0f}/s   urllib.request {seq_peer:9.0f}/s"
          f"   ratio {seq_ours / seq_peer:.2f}x")
    print(f"http GET x{GETS} {IN_FLIGHT} in flight: HTTPBatchNode   {par_ours:9.0f}/s   urllib 32 threads {par_peer:9.0f}/s"
          f"   ratio {par_ours / par_peer:.2f}x")


if __name__ == "__main__":
    main()
