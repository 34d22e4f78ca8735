"""ShutdownToken and EventLoopWatchdog."""
import threading
import time

import pytest

from vantiro import EventLoopWatchdog, ShutdownToken

from events_helpers import wait_for


def test_shutdown_token():
    token = ShutdownToken()
    assert repr(token) == str(token) == "ShutdownToken(cancelled=false)"
    assert not token.is_cancelled()
    seen = []
    worker = threading.Thread(target=lambda: (wait_for(token.is_cancelled), seen.append(token.is_cancelled())))
    worker.start()
    threading.Thread(target=token.cancel).start()
    worker.join(10)
    assert seen == [True]
    assert token.cancel() is None
    assert repr(token) == "ShutdownToken(cancelled=true)"
    with pytest.raises(TypeError):
        ShutdownToken(1)


def test_watchdog_settings():
    w = EventLoopWatchdog()
    assert (w.check_interval_ms, w.warn_threshold_ms, w.error_threshold_ms, w.startup_grace_ms) == (100, 500, 2000,
                                                                                                   30000)
    assert repr(w) == str(w) == "EventLoopWatchdog(check=100ms, warn=500ms, error=2000ms, grace=30000ms)"
    assert EventLoopWatchdog(0, error_threshold_ms=1).check_interval_ms == 0
    with pytest.raises(OverflowError) as info:
        EventLoopWatchdog(-1)
    assert info.value.__notes__ == ["while processing 'check_interval_ms'"]
    with pytest.raises(TypeError) as info:
        EventLoopWatchdog(startup_grace_ms=1.5)
    assert info.value.__notes__ == ["while processing 'startup_grace_ms'"]


def test_watchdog_start_stop(diag):
    w = EventLoopWatchdog(check_interval_ms=20, startup_grace_ms=0)
    assert w.stop() is None
    assert not w.is_running()
    w.start()
    w.start()
    assert w.is_running()
    assert wait_for(lambda: any(m == "fabric.watchdog.started" for _, _, m, _ in diag()))
    started = [f for _, t, m, f in diag() if m == "fabric.watchdog.started"]
    assert len(started) == 1
    assert started[0] == {"check_interval_ms": "20", "warn_threshold_ms": "500", "error_threshold_ms": "2000",
                          "startup_grace_ms": "0"}
    w.stop()
    assert not w.is_running()
    w.stop()
    w.start()
    assert w.is_running()
    del w
    time.sleep(0.05)
