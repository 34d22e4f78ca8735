"""Query statistics from Python: counts, totals and averages per query text,
slow queries by a strict threshold, the 4096-text bound, snapshots and the
duration argument checks."""
import re

import pytest

from vantiro import QueryEngine, QueryStats


def test_stats_and_slow_queries():
    q = QueryEngine(100.0)
    q.record_query("SELECT a", 50.0)
    q.record_query("SELECT a", 60.0)
    q.record_query("SELECT b", 150.0)
    stats = q.stats()
    assert [text for text, _ in stats] == ["SELECT a", "SELECT b"]
    first = stats[0][1]
    assert isinstance(first, QueryStats)
    assert (first.execution_count, first.total_duration_ms, first.avg_duration_ms) == (2, 110.0, 55.0)
    assert repr(first) == "QueryStats(count=2, avg=55.00ms)"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", first.last_executed)
    assert [text for text, _ in q.slow_queries()] == ["SELECT b"]
    assert repr(q) == "QueryEngine(threshold=100.0ms, queries=2)" and q.query_count() == 2
    # An average equal to the threshold is not slow; snapshots do not change.
    q.record_query("SELECT c", 100.0)
    assert [text for text, _ in q.slow_queries()] == ["SELECT b"]
    q.record_query("SELECT a", 1000.0)
    assert first.execution_count == 2
    q.clear_stats()
    assert q.stats() == [] and q.slow_queries() == [] and q.query_count() == 0
    zero = QueryEngine(0)
    zero.record_query("x", 0.5)
    zero.record_query("y", 0.0)
    assert [text for text, _ in zero.slow_queries()] == ["x"]


def test_at_most_4096_texts():
    q = QueryEngine(1000)
    for i in range(4096):
        q.record_query(f"q{i}", 1.0)
    q.record_query("one more", 1.0)
    assert q.query_count() == 4096
    q.record_query("q0", 3.0)
    assert dict(q.stats())["q0"].execution_count == 2
    q.clear_stats()
    q.record_query("one more", 1.0)
    assert q.query_count() == 1


@pytest.mark.parametrize("value, shown", [(-1.0, "-1"), (float("nan"), "NaN"), (float("-inf"), "-inf")])
def test_duration_arguments(value, shown):
    with pytest.raises(ValueError) as e:
        QueryEngine(1).record_query("x", value)
    assert str(e.value) == f"duration_ms must be a finite, non-negative duration value (got {shown})"
    with pytest.raises(ValueError) as e:
        QueryEngine(value)
    assert str(e.value) == f"slow_threshold_ms must be a finite, non-negative duration value (got {shown})"
    with pytest.raises(TypeError):
        QueryEngine(1).record_query(3, 1.0)
    with pytest.raises(TypeError):
        QueryEngine("1")
