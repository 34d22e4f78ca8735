"""LogProcessorNode over 1,000,000 combined access-log lines with one filter
(status greater than 299) and two extracted fields (path, status), beside the
same work in Python (`re` and dicts) in the same run; both must keep the same
entries and extract the same values. This measures through the Python
module, conversions included; bench_log_processor measures the node itself.

With `--peer FILE` only the Python side runs, on the lines of FILE, and
prints its best time in seconds and the number of lines it kept (for
bench_log_processor)."""
import random
import re
import sys
import time

PATTERN = re.compile(r'^(\S+) \S+ (\S+) \[([^\]]+)\] "(\S+) (\S+) (\S+)" (\d+) (\d+|-)')
STATUSES = [200, 200, 200, 201, 204, 301, 304, 404, 500, 503]


def make_lines(n, seed=11):
    rnd = random.Random(seed)
    paths = [f"/api/v1/items/{i}" for i in range(200)]
    lines = []
    for i in range(n):
        size = "-" if rnd.random() < 0.05 else str(rnd.randrange(100000))
        lines.append(f'10.{rnd.randrange(256)}.{rnd.randrange(256)}.{rnd.randrange(256)} - user{i % 50} '
                     f'[10/Oct/2024:13:{i % 60:02d}:{i % 60:02d} +0000] "{rnd.choice(("GET", "POST"))} '
                     f'{rnd.choice(paths)} HTTP/1.1" {rnd.choice(STATUSES)} {size} "-" "bench/1.0"')
    return lines


def peer(lines):
    kept, paths, statuses = [], [], []
    for line in lines:
        m = PATTERN.match(line)
        if not m:
            continue
        status = int(m.group(7))
        entry = {"remote_addr": m.group(1), "remote_user": m.group(2), "timestamp": m.group(3),
                 "method": m.group(4), "path": m.group(5), "protocol": m.group(6), "status": status}
        if m.group(8) != "-":
            entry["body_bytes_sent"] = int(m.group(8))
        entry["level"] = "error" if status >= 500 else "warning" if status >= 400 else "info"
        if status > 299:
            kept.append(entry)
            paths.append(entry["path"])
            statuses.append(status)
    return kept, {"path": paths, "status": statuses}


def peer_only(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        kept, _ = peer(lines)
        best = min(best, time.perf_counter() - start)
    print(best, len(kept))


def main():
    from vantiro import _vantiro

    lines = make_lines(1_000_000)
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("LogProcessorNode", "logs", {})
    flow = builder.build(registry)
    inputs = {"log_lines": lines, "format": "nginx",
              "filters": [{"field": "status", "operator": "gt", "value": 299}],
              "fields_to_extract": ["path", "status"]}
    best_ours = best_peer = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        ours = runtime.execute(flow, inputs)["results"]["logs"]
        best_ours = min(best_ours, time.perf_counter() - start)
        start = time.perf_counter()
        kept, extracted = peer(lines)
        best_peer = min(best_peer, time.perf_counter() - start)
    assert ours["matched_count"] == len(kept) and ours["extracted_fields"] == extracted, "outputs differ"
    assert ours["parsed_entries"][:100] == kept[:100], "entries differ"
    n = len(lines) / 1e6
    print(f"log processor, 1,000,000 access-log lines, {len(kept)} kept: LogProcessorNode {n / best_ours:.2f} M lines/s, "
          f"Python re+dicts {n / best_peer:.2f} M lines/s, {best_peer / best_ours:.2f}x (aim 5x)")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer_only(sys.argv[2])
    else:
        main()
