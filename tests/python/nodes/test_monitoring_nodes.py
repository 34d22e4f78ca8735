"""The in-process monitoring nodes through workflows: the metrics collector's
text read back with prometheus_client's parser (Debian's python3), and the
deadlock detector's cycles."""
import json
import random
import re
import subprocess

import pytest

from vantiro import _vantiro

PARSE = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for family in text_string_to_metric_families(sys.stdin.read()):
    out.append([family.name, family.type, sorted([s.name, s.value] for s in family.samples)])
print(json.dumps(out))
"""


def run(type_name, inputs):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node(type_name, "n", {"ignored": 1})
    return runtime.execute(builder.build(registry), inputs)["results"]["n"]


def test_metrics_text_reads_back_with_the_prometheus_parser():
    metrics = [
        {"name": "req", "type": "counter", "value": 2}, {"name": "req", "type": "counter", "value": 3.5,
                                                         "labels": {"path": "/a"}},
        {"name": "temp", "type": "gauge", "value": 20}, {"name": "temp", "value": 18},
        {"name": "lat", "type": "histogram", "value": 1}, {"name": "lat", "type": "histogram", "value": 2},
        {"name": "lat", "type": "histogram", "value": 4},
        {"name": "odd", "type": "Counter", "value": True}, {},
        5, "x", None,
    ]
    out = run("MetricsCollectorNode", {"metrics": metrics})
    assert out["recorded"] == 9
    text = out["prometheus_text"]
    assert text == "\n".join(["# TYPE req counter", "req 5.5", "# TYPE odd gauge", "odd 1", "# TYPE temp gauge",
                              "temp 18", "# TYPE unknown gauge", "unknown 1", "# TYPE lat histogram", "lat_sum 7",
                              "lat_count 3"])
    assert out["metrics_snapshot"] == {"counters": {"req": 5.5}, "gauges": {"odd": 1.0, "temp": 18.0, "unknown": 1.0},
                                       "histograms": {"lat": [1.0, 2.0, 4.0]}}
    parsed = subprocess.run(["/usr/bin/python3", "-c", PARSE], input=text + "\n", capture_output=True, text=True,
                            check=True)
    families = {name: (kind, samples) for name, kind, samples in json.loads(parsed.stdout)}
    assert families["req"][0] == "counter" and [v for _, v in families["req"][1]] == [5.5]
    assert families["temp"] == ("gauge", [["temp", 18.0]])
    assert families["lat"] == ("histogram", [["lat_count", 3.0], ["lat_sum", 7.0]])


def test_metrics_collector_edges():
    empty = run("MetricsCollectorNode", {"metrics": []})
    assert empty == {"recorded": 0, "prometheus_text": "",
                     "metrics_snapshot": {"counters": {}, "gauges": {}, "histograms": {}}}
    both = run("MetricsCollectorNode", {"metrics": [{"name": "a", "type": "counter", "value": 1},
                                                    {"name": "a", "value": 2}, {"name": "h", "type": "histogram",
                                                                                "value": 1e21}]})
    assert both["prometheus_text"].split("\n") == ["# TYPE a counter", "a 1", "# TYPE a gauge", "a 2",
                                                   "# TYPE h histogram", "h_sum 1000000000000000000000",
                                                   "h_count 1"]
    for bad in ({}, {"metrics": {"a": 1}}, {"metrics": "x"}):
        with pytest.raises(RuntimeError, match="metrics"):
            run("MetricsCollectorNode", bad)


@pytest.mark.parametrize("edges, cycles, involved", [
    ([], [], []),
    ([{"holder": "B", "waiter": "A"}, {"holder": "A", "waiter": "B"}], [["B", "A"]], ["A", "B"]),
    ([{"holder": "P", "waiter": "P", "resource": "r"}], [["P"]], ["P"]),
    ([{}], [["unknown"]], ["unknown"]),
    ([{"holder": "B", "waiter": "A", "resource": "r1"}, {"holder": "B", "waiter": "A", "resource": "r2"},
      {"holder": "A", "waiter": "B"}], [["B", "A"], ["B", "A"]], ["A", "B"]),
    ([{"holder": "A", "waiter": "B"}, {"holder": "B", "waiter": "A", "resource": "r1"},
      {"holder": "B", "waiter": "A", "resource": "r2"}], [["A", "B"]], ["A", "B"]),
    ([{"holder": "B", "waiter": "A"}, {"holder": "C", "waiter": "B"}, 7], [], []),
])
def test_deadlock_detector_cycles(edges, cycles, involved):
    out = run("DeadlockDetectorNode", {"edges": edges, "detection_algorithm": "other"})
    assert out["cycles"] == cycles and out["involved_processes"] == involved
    assert out["deadlock_detected"] is bool(cycles)
    assert out["resolution_suggestion"] == (
        f"Deadlock detected involving {len(involved)} processes. Consider releasing resources in a consistent order "
        "or using timeout-based acquisition." if cycles else "No deadlock detected.")


def test_deadlock_detector_long_chain_and_missing_edges():
    n = 200_000
    edges = [{"holder": f"p{i + 1}", "waiter": f"p{i}"} for i in range(n)] + [{"holder": "p0", "waiter": f"p{n}"}]
    out = run("DeadlockDetectorNode", {"edges": edges})
    assert out["deadlock_detected"] and len(out["cycles"]) == 1 and len(out["cycles"][0]) == n + 1
    with pytest.raises(RuntimeError, match="edges"):
        run("DeadlockDetectorNode", {"edges": {"holder": "a"}})


ACCESS = [
    '10.0.0.1 - alice [10/Oct/2024:13:55:36 +0000] "GET /a HTTP/1.1" 200 512 "-" "curl"',
    '10.0.0.2 - - [10/Oct/2024:13:55:37 +0000] "POST /b HTTP/1.1" 404 -',
    '10.0.0.3 - - [10/Oct/2024:13:55:38 +0000] "GET /c HTTP/1.1" 503 0',
    # Unicode digits match the status class but are not a number: the text stays.
    '10.0.0.4 - - [t] "GET /d HTTP/1.1" ٢٠٠ 1',
    # A no-break space is white space, so this line does not match.
    '10.0.0.5\u00a0- - [t] "GET /e HTTP/1.1" 200 1',
    "garbage",
]


def test_log_processor_formats_filters_and_extraction():
    out = run("LogProcessorNode", {"log_lines": ACCESS, "format": "nginx",
                                   "filters": [{"field": "method", "value": "GET"}, {"value": "ignored"}, 5],
                                   "fields_to_extract": ["status", "path", "status", "missing"]})
    assert out["error_count"] == 1 and out["warning_count"] == 1 and out["matched_count"] == 3
    first = out["parsed_entries"][0]
    assert first == {"remote_addr": "10.0.0.1", "remote_user": "alice", "timestamp": "10/Oct/2024:13:55:36 +0000",
                     "method": "GET", "path": "/a", "protocol": "HTTP/1.1", "status": 200, "body_bytes_sent": 512,
                     "level": "info"}
    assert out["parsed_entries"][2]["status"] == "٢٠٠" and "level" not in out["parsed_entries"][2]
    assert out["extracted_fields"] == {"status": [200, 200, 503, 503, "٢٠٠", "٢٠٠"], "path": ["/a", "/c", "/d"]}

    syslog = run("LogProcessorNode", {"log_lines": ["Oct 11 22:14:15 host1 sshd[4123]: Accepted key",
                                                    "Oct 11 22:14:16 host1 cron: ", "no"],
                                      "format": "syslog"})
    assert syslog["parsed_entries"] == [
        {"timestamp": "Oct 11 22:14:15", "hostname": "host1", "process": "sshd", "pid": 4123,
         "message": "Accepted key", "level": "info"},
        {"timestamp": "Oct 11 22:14:16", "hostname": "host1", "process": "cron", "message": "", "level": "info"}]

    lines = ['{"level": "ERROR", "n": 5, "big": 18446744073709551615, "obj": {"a": [1, 2]}, "f": 1.5}',
             '{"severity": "Warn", "n": 7, "msg": "disk full"}', '{"log_level": 3, "level2": "error"}',
             "[1, 2]", "{broken", 9]
    out = run("LogProcessorNode", {"log_lines": lines})
    assert (out["error_count"], out["warning_count"], out["matched_count"]) == (1, 1, 3)
    assert out["parsed_entries"][0] == {"level": "ERROR", "n": 5, "big": 18446744073709551615.0, "obj": '{"a":[1,2]}',
                                        "f": 1.5}
    cases = [
        ([{"field": "n", "operator": "gt", "value": 5}], [7]),
        ([{"field": "n", "operator": "gt", "value": 5.0}], []),
        ([{"field": "n", "operator": "lt", "value": 7}], [5]),
        ([{"field": "msg", "operator": "contains", "value": ""}], [7]),
        ([{"field": "msg", "operator": "regex", "value": "d.sk\\s+f"}], [7]),
        ([{"field": "msg", "operator": "regex", "value": "(unclosed"}], []),
        ([{"field": "n", "operator": "between", "value": 1}], [5, 7]),
        ([{"field": "n", "value": 5}, {"field": "msg", "value": "x"}], []),
    ]
    for filters, kept in cases:
        got = run("LogProcessorNode", {"log_lines": lines, "filters": filters, "fields_to_extract": ["n"]})
        assert got["extracted_fields"].get("n", []) == kept, filters

    assert run("LogProcessorNode", {"log_lines": ["a b"], "format": "custom"})["parsed_entries"] == [{"raw": "a b"}]
    empty = run("LogProcessorNode", {"log_lines": []})
    assert empty == {"parsed_entries": [], "error_count": 0, "warning_count": 0, "matched_count": 0,
                     "extracted_fields": {}}
    with pytest.raises(RuntimeError, match="log_lines"):
        run("LogProcessorNode", {"log_lines": "one line"})


ACCESS_RE = re.compile(r'^(\S+) \S+ (\S+) \[([^\]]+)\] "(\S+) (\S+) (\S+)" (\d+) (\d+|-)')


def access_oracle(line):
    m = ACCESS_RE.match(line)
    if not m:
        return None
    entry = dict(zip(("remote_addr", "remote_user", "timestamp", "method", "path", "protocol"), m.groups()))
    status = int(m.group(7))
    entry["status"] = status
    if m.group(8) != "-":
        entry["body_bytes_sent"] = int(m.group(8))
    entry["level"] = "error" if status >= 500 else "warning" if status >= 400 else "info"
    return entry


def test_access_lines_match_the_regex_exactly():
    # Lines near the pattern, with the characters that decide where its groups
    # end, against Python's own regex of the same pattern.
    rnd = random.Random(7)
    alphabet = [" ", " ", "\t", "\n", "\r", "\x0b", "[", "]", '"', '""', "-", "0", "42", "a", "/x"]
    base = '1.2.3.4 - u [t] "GET /p HTTP/1.1" 200 12 "r"'
    lines = [base, base[:-6], base.replace("12", "-"), base.replace(" - ", "  - "), 'a b c [] "x y z" 1 2',
             'a b c [x]] "x y z"" 1 2', 'a b c [x] "x y ""z" 1 -x', 'a b c [x] "x y z" 1 -', 'a b c [x] "x y z" 1 2x']
    for _ in range(4000):
        cut = list(base)
        for _ in range(rnd.randint(1, 3)):
            k = rnd.randrange(len(cut) + 1)
            if rnd.random() < 0.5 and k < len(cut):
                cut[k] = rnd.choice(alphabet)
            else:
                cut.insert(k, rnd.choice(alphabet))
        lines.append("".join(cut))
    out = run("LogProcessorNode", {"log_lines": lines, "format": "apache"})
    expected = [e for e in map(access_oracle, lines) if e is not None]
    assert 100 < len(expected) < len(lines)
    assert out["parsed_entries"] == expected


@pytest.mark.parametrize("filters, kept", [
    ([{"field": "status", "operator": "gt", "value": 299}], ["/b", "/c"]),
    ([{"field": "status", "operator": "gt", "value": 299.0}], []),
    ([{"field": "status", "value": 404}], ["/b"]),
    ([{"field": "level", "value": "error"}], ["/c"]),
    ([{"field": "path", "operator": "contains", "value": "a"}], ["/a"]),
    ([{"field": "remote_user", "operator": "regex", "value": "^al"}], ["/a"]),
    ([{"field": "body_bytes_sent", "operator": "lt", "value": 600}], ["/a", "/c", "/d"]),
    ([{"field": "body_bytes_sent", "operator": "between", "value": 0}], ["/a", "/c", "/d"]),
    ([{"field": "referer", "value": "-"}], []),
    ([{"field": "protocol", "value": "HTTP/1.1"}, {"field": "method", "value": "GET"}], ["/a", "/c", "/d"]),
])
def test_log_processor_filters_on_access_fields(filters, kept):
    out = run("LogProcessorNode", {"log_lines": ACCESS, "format": "apache", "filters": filters,
                                   "fields_to_extract": ["path"]})
    assert out["extracted_fields"].get("path", []) == kept
    assert (out["error_count"], out["warning_count"], out["matched_count"]) == (1, 1, len(kept))


def test_performance_benchmark_statistics_and_caps():
    out = run("PerformanceBenchmarkNode", {"values": [100, 200, 300, 400]})
    assert out["mean_ns"] == 250 and out["min_ns"] == 100 and out["max_ns"] == 400 and out["p50_ns"] == 250
    assert out["p95_ns"] == pytest.approx(385) and out["p99_ns"] == pytest.approx(397)
    assert out["std_dev_ns"] == pytest.approx(12500 ** 0.5) and out["throughput_ops_per_sec"] == 4e6
    assert out["sample_count"] == 4
    pair = run("PerformanceBenchmarkNode", {"values": [-10, 10]})
    assert (pair["mean_ns"], pair["throughput_ops_per_sec"], pair["std_dev_ns"], pair["p95_ns"]) == (0, 0, 10, 9)
    assert run("PerformanceBenchmarkNode", {"values": ["x", None]})["sample_count"] == 0
    measured = run("PerformanceBenchmarkNode", {"values": "not a list", "iterations": 5.0})
    assert measured["sample_count"] == 100 and measured["min_ns"] >= 0
    assert run("PerformanceBenchmarkNode", {"iterations": 0})["sample_count"] == 0
    for inputs in ({"iterations": 10_000_001}, {"iterations": -1}, {"warmup_iterations": 10 ** 12}):
        with pytest.raises(RuntimeError, match="iterations"):
            run("PerformanceBenchmarkNode", inputs)


def test_connection_dashboard():
    conns = [{"status": "active", "protocol": "tcp", "metrics": {"latency_ms": 10}},
             {"status": "Active", "metrics": {"latency_ms": 20.0}},
             {"status": "failed", "protocol": "udp", "metrics": {"latency_ms": "30"}},
             {"protocol": "tcp", "metrics": {"latency_ms": 30}}, "not a record", {"status": "connected", "metrics": 5}]
    out = run("ConnectionDashboardNode", {"connections": conns, "aggregate_by": "protocol"})
    assert (out["total_connections"], out["active_count"], out["error_count"]) == (6, 2, 1)
    assert out["aggregation"] == {"tcp": 2, "udp": 1, "unknown": 2}
    assert out["dashboard"] == {"total_connections": 6, "active_count": 2, "error_count": 1,
                                "avg_latency_ms": 20.0, "p95_latency_ms": 20.0}
    by_status = run("ConnectionDashboardNode", {"connections": conns, "aggregate_by": "other"})["aggregation"]
    assert by_status == {"Active": 1, "active": 1, "connected": 1, "failed": 1, "unknown": 1}
    twenty = [{"metrics": {"latency_ms": i}} for i in range(20, 0, -1)]
    assert run("ConnectionDashboardNode", {"connections": twenty})["dashboard"]["p95_latency_ms"] == 19.0
    empty = run("ConnectionDashboardNode", {"connections": []})
    assert empty["dashboard"] == {"total_connections": 0, "active_count": 0, "error_count": 0}
    assert empty["aggregation"] == {}
    with pytest.raises(RuntimeError, match="connections"):
        run("ConnectionDashboardNode", {"connections": {"a": 1}})


def test_performance_anomaly_methods():
    series = [{"timestamp": 1, "value": 10}, {"value": 10.0}, "skip", {"timestamp": "x", "value": 10},
              {"timestamp": 9, "value": 10}, {"timestamp": 10, "value": 50}, {"value": "nope"}]
    z = run("PerformanceAnomalyNode", {"metrics_history": series})
    assert [p["timestamp"] for p in z["anomalies"]] == [1, 1, 3, 9, 10]
    assert z["baseline_mean"] == 18.0 and z["baseline_stddev"] == 16.0
    assert [p["is_anomaly"] for p in z["anomalies"]] == [False] * 4 + [False]  # |50-18|/16 = 2.0, not above 2.0
    z = run("PerformanceAnomalyNode", {"metrics_history": series, "sensitivity": 1.9, "detection_method": "ZSCORE"})
    assert z["anomaly_count"] == 1 and z["anomalies"][4]["score"] == 2.0
    assert run("PerformanceAnomalyNode", {"metrics_history": series, "sensitivity": 1})["anomaly_count"] == 0
    flat = run("PerformanceAnomalyNode", {"metrics_history": [{"value": 3}] * 3, "sensitivity": -0.5})
    assert flat["anomaly_count"] == 3 and {p["score"] for p in flat["anomalies"]} == {0.0}

    iqr = run("PerformanceAnomalyNode", {"metrics_history": [{"value": v} for v in (1, 2, 3, 4)],
                                         "detection_method": "iqr", "sensitivity": 0.1})
    # q1 = 2, q3 = 4, fences 1.8 and 4.2: only 1 lies outside.
    assert [p["is_anomaly"] for p in iqr["anomalies"]] == [True, False, False, False]
    assert iqr["anomalies"][0]["score"] == 1.0

    moving = run("PerformanceAnomalyNode", {"metrics_history": [{"value": v} for v in (10, 12, 10, 12, 40)],
                                            "detection_method": "moving_average", "window_size": 3})
    flags = [p["is_anomaly"] for p in moving["anomalies"]]
    assert flags == [False, False, False, False, True]
    assert moving["anomalies"][0]["score"] == 0.0
    empty = run("PerformanceAnomalyNode", {"metrics_history": [], "detection_method": "iqr"})
    assert empty == {"anomalies": [], "baseline_mean": 0.0, "baseline_stddev": 0.0, "anomaly_count": 0}
    with pytest.raises(RuntimeError, match="metrics_history"):
        run("PerformanceAnomalyNode", {})
    big = [{"value": i % 7} for i in range(30_000)]
    with pytest.raises(RuntimeError, match="moving_average_window_points"):
        run("PerformanceAnomalyNode", {"metrics_history": big, "detection_method": "moving_average",
                                       "window_size": -1})


def ev(thread, op, resource, ts):
    return {"thread_id": thread, "operation": op, "resource": resource, "timestamp": ts}


def race(thread1, thread2, resource="x", t1=0, t2=0):
    return {"resource": resource, "thread1": thread1, "thread2": thread2, "timestamp1": t1, "timestamp2": t2}


LOCKED = [ev("T1", "lock", "m", 1), ev("T1", "write", "x", 2), ev("T1", "unlock", "m", 3),
          ev("T2", "lock", "m", 4), ev("T2", "write", "x", 5), ev("T2", "unlock", "m", 6)]


@pytest.mark.parametrize("trace, analysis, races, score", [
    ([], None, [], 0.0),
    ([ev("T1", "write", "x", 1), ev("T2", "read", "x", 2)], None, [race("T1", "T2", t1=1, t2=2)], 0.75),
    # Trace order, not the timestamps, decides which access is first.
    ([ev("T2", "read", "x", 2), ev("T1", "write", "x", 1)], None, [race("T2", "T1", t1=2, t2=1)], 0.75),
    ([ev("T1", "write", "x", 1), ev("T1", "write", "x", 2)], None, [], 0.02),
    ([ev(t, "write", "x", i) for i, t in enumerate(["T1", "T2", "T3"])], "happens_before",
     [race("T1", "T2", t2=1), race("T1", "T3", t2=2), race("T2", "T3", t1=1, t2=2)], 1.0),
    ([ev(f"T{i}", "read", "x", i) for i in range(10)], None, [], 0.1),
    ([ev(f"T{i}", "read", "x", i) for i in range(90)], None, [], 0.8),
    # Groups in ascending resource order; "modify" writes, "Write" does not.
    ([ev("A", "modify", "b", 1), ev("B", "read", "b", 2), ev("A", "Write", "a", 3), ev("B", "WRITE", "a", 4),
      ev("A", "write", "a", 5), ev("B", "read", "a", 6)], None,
     [race("B", "A", "a", 4, 5), race("A", "B", "a", 5, 6), race("A", "B", "b", 1, 2)], 0.75),
    # Malformed elements are dropped and not counted.
    ([ev("T1", "write", "x", 1), ev("T2", "write", "x", 5.0), ev("T2", "write", "x", "5"), {}, 3,
      {"thread_id": "T2", "operation": "read", "resource": "x"}], None, [], 0.01),
    (LOCKED, "lock_based", [], 0.06),
    (LOCKED, "Lock_based", [race("T1", "T2", t1=2, t2=5)], 1 / 6 * 0.5 + 0.5),
    (LOCKED, "lock_based ", [race("T1", "T2", t1=2, t2=5)], 1 / 6 * 0.5 + 0.5),
    # A lock on another resource protects; one protected side is not enough.
    ([ev("T1", "lock", "a", 1), ev("T1", "write", "x", 2), ev("T2", "read", "x", 3)], "lock_based",
     [race("T1", "T2", t1=2, t2=3)], 1 / 3 * 0.5 + 0.5),
    # One unlock releases a lock taken twice; an unlock of nothing is no-op.
    ([ev("T1", "lock", "m", 1), ev("T1", "lock", "m", 2), ev("T1", "unlock", "m", 3), ev("T1", "write", "x", 4),
      ev("T2", "unlock", "m", 5), ev("T2", "write", "x", 6)], "lock_based", [race("T1", "T2", t1=4, t2=6)],
     1 / 6 * 0.5 + 0.5),
    ([ev("T1", "lock", "m", 1), ev("T1", "read", "x", 2), ev("T2", "lock", "n", 3), ev("T2", "read", "x", 4),
      ev("T3", "write", "x", 5)], "lock_based", [race("T1", "T3", t1=2, t2=5), race("T2", "T3", t1=4, t2=5)],
     2 / 5 * 0.5 + 0.5),
])
def test_race_detector(trace, analysis, races, score):
    inputs = {"execution_trace": trace}
    if analysis is not None:
        inputs["analysis_type"] = analysis
    out = run("RaceConditionDetectorNode", inputs)
    assert out == {"races_detected": bool(races), "race_conditions": races, "confidence_score": pytest.approx(score)}


def races_by_definition(trace, lock_based):
    held, groups = {}, {}
    for e in trace:
        protected = False
        if lock_based:
            if e["operation"] == "lock":
                held.setdefault(e["thread_id"], []).append(e["resource"])
                continue
            if e["operation"] == "unlock":
                if e["thread_id"] in held:
                    held[e["thread_id"]] = [r for r in held[e["thread_id"]] if r != e["resource"]]
                continue
            protected = bool(held.get(e["thread_id"]))
        groups.setdefault(e["resource"], []).append((e, protected))
    out = []
    for resource in sorted(groups, key=lambda r: r.encode()):
        group = groups[resource]
        for i, (a, pa) in enumerate(group):
            for b, pb in group[i + 1:]:
                writes = a["operation"] in ("write", "modify") or b["operation"] in ("write", "modify")
                if a["thread_id"] != b["thread_id"] and writes and not (pa and pb):
                    out.append(race(a["thread_id"], b["thread_id"], resource, a["timestamp"], b["timestamp"]))
    return out


def test_race_detector_lists_every_pair_of_the_definition():
    rnd = random.Random(3)
    for _ in range(150):
        trace = [ev(rnd.choice("ABC"), rnd.choice(["read", "write", "modify", "lock", "unlock", "Write"]),
                    rnd.choice(["x", "y", "m"]), rnd.randrange(100)) for _ in range(rnd.randrange(25))]
        for analysis in ("lock_based", "happens_before"):
            out = run("RaceConditionDetectorNode", {"execution_trace": trace, "analysis_type": analysis})
            assert out["race_conditions"] == races_by_definition(trace, analysis == "lock_based"), trace


def test_race_detector_large_traces_and_cap():
    # One writer among many readers of one resource: every reader pairs with it.
    trace = [ev(f"R{i}", "read", "x", i) for i in range(5000)] + [ev("W", "write", "x", 9)]
    out = run("RaceConditionDetectorNode", {"execution_trace": trace})
    assert len(out["race_conditions"]) == 5000 and out["race_conditions"][-1] == race("R4999", "W", t1=4999, t2=9)
    # Accesses that never pair cost no quadratic walk.
    lone = [ev("T", "write", "x", i) for i in range(200_000)]
    assert run("RaceConditionDetectorNode", {"execution_trace": lone})["races_detected"] is False
    both = [ev(f"T{i % 2}", "write", "x", i) for i in range(2000)]
    with pytest.raises(RuntimeError, match=r"resource limit exceeded: race_conditions \(limit: 100000\)"):
        run("RaceConditionDetectorNode", {"execution_trace": both})
    for bad in ({}, {"execution_trace": {"a": 1}}, {"execution_trace": "x"}, {"execution_trace": None}):
        with pytest.raises(RuntimeError, match="missing required input: execution_trace"):
            run("RaceConditionDetectorNode", bad)


def tx(op, tid=None, duration=None):
    out = {"operation": op}
    if tid is not None:
        out["transaction_id"] = tid
    if duration is not None:
        out["duration_ms"] = duration
    return out


def tx_out(status, duration=0, steps=0, rate=None, settled=0, active=0):
    return {"status": status, "duration_ms": duration, "step_count": steps, "success_rate": rate,
            "settled_transactions": settled, "active_transactions": active}


@pytest.mark.parametrize("inputs, expected", [
    ({"transaction_id": "A", "operation": "start", "metadata": {"k": 1}}, tx_out("active", active=1)),
    ({"transaction_id": "A", "operation": "complete", "duration_ms": 250}, tx_out("unknown")),
    ({"transactions": [tx("start", "A"), tx("start", "B"), tx("complete", "A", 120), tx("fail", "B", 30)]},
     tx_out("failed", 30, rate=0.5, settled=2)),
    ({"transactions": [tx("start", "b"), tx("start", "a")]}, tx_out("active", active=2)),
    ({"transactions": [tx("start", "A"), tx("update", "A"), tx("update", "A"), tx("complete", "A", 5.0)]},
     tx_out("completed", steps=2, rate=1.0, settled=1)),
    ({"transactions": [tx("start", "A"), tx("complete", "A"), tx("complete", "A")]},
     tx_out("completed", rate=1.0, settled=2)),
    ({"transactions": [tx("start", "A"), tx("complete", "A", 9), tx("start", "A")]},
     tx_out("active", rate=1.0, settled=1, active=1)),
    ({"transactions": [], "transaction_id": 5}, tx_out("unknown")),
    ({"transactions": [{}, 7, {"transaction_id": "z", "operation": "update"}]}, tx_out("active", active=1)),
    ({"transactions": [tx("start", "A"), tx("fail", "A", -4), tx("update", "A")]},
     tx_out("failed", -4, 1, 0.0, 1)),
])
def test_transaction_monitor(inputs, expected):
    assert run("TransactionMonitorNode", inputs) == expected


@pytest.mark.parametrize("inputs, message", [
    ({"transactions": [tx("start", "A"), tx("Start", "B")]},
     "invalid input 'operation': expected start, update, complete, or fail, got Start"),
    ({"transaction_id": "A", "operation": ""}, "invalid input 'operation': expected start, update, complete, or fail, got "),
    ({"transactions": {"a": 1}, "operation": "start"}, "missing required input: transaction_id"),
    ({"transaction_id": 3, "operation": 4}, "missing required input: transaction_id"),
    ({"transaction_id": "A"}, "missing required input: operation"),
])
def test_transaction_monitor_errors(inputs, message):
    with pytest.raises(RuntimeError) as raised:
        run("TransactionMonitorNode", inputs)
    assert f"node 'n' failed" in str(raised.value) and message in str(raised.value)
