"""Connection-checkout tracking from Python: LeakDetector's ids, counts and
leak reports, CheckoutGuard in and out of with blocks and on release, and
the threshold's argument checks."""
import gc
import math

import pytest

from vantiro import CheckoutGuard, LeakDetector, LeakRecord


def test_checkouts_checkins_and_leaks():
    detector = LeakDetector(0)
    assert detector.checkout("a") == 1 and detector.checkout("b") == 2
    assert LeakDetector(30.0).checkout("x") == 1  # ids are per detector
    assert detector.active_count() == 2
    leaks = sorted(detector.check_leaks(), key=lambda r: r.id)
    assert [(r.id, r.location) for r in leaks] == [(1, "a"), (2, "b")]
    assert all(isinstance(r, LeakRecord) and r.age_secs >= 0 for r in leaks)
    assert repr(leaks[0]).startswith('LeakRecord(id=1, location="a", age_secs=0.0')
    assert detector.checkin(1) is None and detector.checkin(1) is None and detector.checkin(99) is None
    assert detector.active_count() == 1
    assert [r.id for r in detector.check_leaks()] == [2]
    # A large threshold reports nothing held a moment ago.
    slow = LeakDetector(3600)
    slow.checkout("now")
    assert slow.check_leaks() == []
    assert LeakDetector(1).check_leaks() == []
    with pytest.raises(OverflowError):
        detector.checkin(-1)


@pytest.mark.parametrize("value, shown", [(-1.0, "-1"), (math.nan, "NaN"), (math.inf, "inf")])
def test_threshold_must_be_a_duration(value, shown):
    with pytest.raises(ValueError) as e:
        LeakDetector(value)
    assert str(e.value) == f"threshold_secs must be a finite, non-negative duration value (got {shown})"


def test_negative_zero_is_zero():
    detector = LeakDetector(-0.0)
    detector.checkout("x")
    assert len(detector.check_leaks()) == 1


def test_checkout_guards():
    detector = LeakDetector(0)
    guard = CheckoutGuard(detector, "made")
    assert detector.active_count() == 1  # counted from construction
    with guard as entered:
        assert entered is guard
        assert detector.active_count() == 1
    assert detector.active_count() == 0
    assert guard.__exit__() is False and detector.active_count() == 0
    with pytest.raises(KeyError):
        with CheckoutGuard(detector, "raising"):
            assert detector.active_count() == 1
            raise KeyError("passes through")
    assert detector.active_count() == 0
    dropped = CheckoutGuard(detector, "released without exit")
    assert detector.active_count() == 1
    del dropped
    gc.collect()
    assert detector.active_count() == 0
    # The detector's state outlives the detector while a guard holds it.
    kept = CheckoutGuard(LeakDetector(0), "orphan")
    del kept
    with pytest.raises(TypeError):
        CheckoutGuard("detector", "x")
