"""PoolMonitorHandle: a sampler over a TarnWell connection's pool with its
first snapshot at once, shutdown, and the argument checks."""
import pytest

from vantiro import PoolMetrics, PoolMonitorHandle, TarnWell


def test_spawn_metrics_and_shutdown(tmp_path):
    tw = TarnWell(f"sqlite:{tmp_path / 'm.db'}?mode=rwc")
    handle = PoolMonitorHandle.spawn(tw, 0.05)
    metrics = handle.metrics()
    assert isinstance(metrics, PoolMetrics)
    assert metrics.max_connections >= 1 and 0.0 <= metrics.utilization_pct <= 100.0
    assert handle.shutdown() is None
    with pytest.raises(RuntimeError, match="^monitor has been shut down$"):
        handle.metrics()
    assert handle.shutdown() is None
    # Released without shutdown: its runtime ends the sampler.
    PoolMonitorHandle.spawn(tw, 1)
    with pytest.raises(ValueError, match="^interval_secs must be a finite, non-negative duration value \\(got -1\\)$"):
        PoolMonitorHandle.spawn(tw, -1.0)
    with pytest.raises(TypeError):
        PoolMonitorHandle.spawn("tw", 1)
    with pytest.raises(TypeError):
        PoolMonitorHandle()
    tw.close()
