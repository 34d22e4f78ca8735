"""The governance posture switch as seen from Python."""
import inspect
import subprocess
import sys

import pytest

from vantiro import _vantiro

ENV = "VANTIRO_GOVERNANCE_REQUIRED"


@pytest.fixture(autouse=True)
def clean_posture(monkeypatch):
    monkeypatch.delenv(ENV, raising=False)
    _vantiro.clear_governance_required_override()
    yield
    _vantiro.clear_governance_required_override()


@pytest.mark.parametrize(
    "value, on",
    [(None, False), ("   ", False), ("0", False), ("off", False), ("TRUE", True), (" 1 ", True), ("yes", True)],
)
def test_environment_decides_while_the_override_is_unset(monkeypatch, value, on):
    if value is not None:
        monkeypatch.setenv(ENV, value)
    assert _vantiro.is_governance_required() is on


def test_override_wins_until_cleared(monkeypatch):
    monkeypatch.setenv(ENV, "1")
    _vantiro.set_governance_required(False)
    assert _vantiro.is_governance_required() is False
    monkeypatch.setenv(ENV, "0")
    _vantiro.set_governance_required(value=True)
    assert _vantiro.is_governance_required() is True
    _vantiro.clear_governance_required_override()
    assert _vantiro.is_governance_required() is False


def test_environment_is_read_on_every_call(monkeypatch):
    assert _vantiro.is_governance_required() is False
    monkeypatch.setenv(ENV, "on")
    assert _vantiro.is_governance_required() is True


@pytest.mark.parametrize("value", [1, 0, None, "true"])
def test_set_needs_a_bool(value):
    with pytest.raises(TypeError) as info:
        _vantiro.set_governance_required(value)
    assert info.value.__notes__ == ["while processing 'value'"]
    assert _vantiro.is_governance_required() is False


def test_unrecognised_value_is_on_with_one_warning():
    # A fresh interpreter: the one-time warning is process-wide.
    code = (
        "import os; os.environ['VANTIRO_GOVERNANCE_REQUIRED'] = 'enabled'\n"
        "from vantiro import _vantiro as m\n"
        "print(m.is_governance_required(), m.is_governance_required())"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True"]
    assert out.stderr.count("WARNING: VANTIRO_GOVERNANCE_REQUIRED is set to an unrecognized value (\"enabled\")") == 1


def test_functions_signatures_and_owner():
    assert str(inspect.signature(_vantiro.set_governance_required)) == "(value)"
    assert str(inspect.signature(_vantiro.is_governance_required)) == "()"
    assert str(inspect.signature(_vantiro.clear_governance_required_override)) == "()"
    assert _vantiro.is_governance_required.__self__ is _vantiro
    assert _vantiro.is_governance_required.__doc__.startswith(
        "Read whether the opt-in `governance_required` posture is currently ACTIVE"
    )
    assert _vantiro.set_governance_required.__doc__.startswith(
        "Set the process-global `governance_required` posture override, superseding"
    )
    assert _vantiro.clear_governance_required_override.__doc__.startswith(
        "Clear the process-global override, restoring `VANTIRO_GOVERNANCE_REQUIRED`"
    )
