"""RuntimeMetrics."""
import pytest

from vantiro import _vantiro

RuntimeMetrics = _vantiro.RuntimeMetrics

READERS = ["workflows_started", "workflows_completed", "workflows_failed", "nodes_executed", "nodes_failed",
           "total_execution_us"]


def prometheus_values(metrics):
    """Family name -> value text of a Prometheus rendering."""
    lines = metrics.to_prometheus().splitlines()
    return dict(line.split(" ", 1) for line in lines if not line.startswith("#"))


def test_new_object():
    metrics = RuntimeMetrics()
    assert [getattr(metrics, name)() for name in READERS] == [0] * 6
    text = metrics.to_prometheus()
    assert len(text.splitlines()) == 27
    values = prometheus_values(metrics)
    assert len(values) == 9 and set(values.values()) == {"0"}
    assert all(name.startswith("vantiro_") for name in values)
    assert repr(metrics) == "RuntimeMetrics(started=0, completed=0, failed=0)"
    assert RuntimeMetrics.__text_signature__ == "()"
    assert RuntimeMetrics.__doc__.startswith(
        "Process-level metrics for the Vantiro workflow runtime.")
    assert RuntimeMetrics.to_prometheus.__doc__ == "Export metrics in Prometheus text format."


@pytest.mark.parametrize(
    "method, duration, counter, seconds",
    [
        ("record_workflow_complete", 1200, "workflows_completed", "0.0012"),
        ("record_workflow_failed", 2500000, "workflows_failed", "2.5"),
    ],
)
def test_run_durations(method, duration, counter, seconds):
    metrics = RuntimeMetrics()
    getattr(metrics, method)(duration_us=duration)
    assert getattr(metrics, counter)() == 1
    assert metrics.total_execution_us() == duration
    assert metrics.workflows_started() == 0  # an end does not count a start
    assert prometheus_values(metrics)["vantiro_workflow_execution_duration_seconds_total"] == seconds


def test_counters_are_per_object():
    a, b = RuntimeMetrics(), RuntimeMetrics()
    a.record_workflow_start()
    a.record_node_executed()
    a.record_node_executed()
    a.record_node_failed()
    assert (a.workflows_started(), a.nodes_executed(), a.nodes_failed()) == (1, 2, 1)
    assert (b.workflows_started(), b.nodes_executed()) == (0, 0)
    assert repr(a) == "RuntimeMetrics(started=1, completed=0, failed=0)"


@pytest.mark.parametrize("bad, error", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError)])
def test_duration_errors_record_nothing(bad, error):
    metrics = RuntimeMetrics()
    with pytest.raises(error) as info:
        metrics.record_workflow_complete(bad)
    assert info.value.__notes__ == ["while processing 'duration_us'"]
    assert metrics.workflows_completed() == 0 and metrics.total_execution_us() == 0
    with pytest.raises(TypeError):
        metrics.record_workflow_failed()
