"""Fixtures of the event-bus tests."""
import pytest

from vantiro import _vantiro


@pytest.fixture
def diag():
    """The engine's diagnostic events of this test: (level, target, message, fields)."""
    _vantiro._diag.capture()
    return _vantiro._diag.events
