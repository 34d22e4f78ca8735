"""CronExpression, WorkflowSchedule and Scheduler."""
import pytest

from vantiro import _vantiro

CronExpression = _vantiro.CronExpression
Scheduler = _vantiro.Scheduler
WorkflowSchedule = _vantiro.WorkflowSchedule


@pytest.mark.parametrize(
    "expr, when, expected",
    [
        ("0 */5 * * * *", (0, 5, 12, 15, 6, 3), True),
        ("0 */5 * * * *", (1, 5, 12, 15, 6, 3), False),
        ("0 */5 * * * *", (0, 7, 12, 15, 6, 3), False),
        ("0 */5 * * * *", (0, 5, 12, 15, 13, 3), False),  # month 13: no match, no error
        ("0 */5 * * * *", (0, 5, 12, 0, 6, 3), False),  # day 0
        ("* * * * * *", (59, 59, 23, 31, 12, 6), True),
        ("1,2,3 * * * * *", (2, 0, 0, 1, 1, 0), True),
        ("1,2,3 * * * * *", (4, 0, 0, 1, 1, 0), False),
        ("10-20 * * * * *", (20, 0, 0, 1, 1, 0), True),
        ("10-20 * * * * *", (21, 0, 0, 1, 1, 0), False),
        ("20-10 * * * * *", (15, 0, 0, 1, 1, 0), False),  # a reversed range adds nothing
        ("10-20-99 * * * * *", (15, 0, 0, 1, 1, 0), True),  # after a second '-' is ignored
        ("+5 * * * * *", (5, 0, 0, 1, 1, 0), True),
        ("0 0 9 * * mon-fri", (0, 0, 9, 1, 1, 1), True),
        ("0 0 9 * * MON-FRI", (0, 0, 9, 1, 1, 0), False),
        ("0 0 9 * * sun", (0, 0, 9, 1, 1, 0), True),
        ("0 0 0 13 * fri", (0, 0, 0, 13, 9, 5), True),  # day of month AND day of week
        ("0 0 0 13 * fri", (0, 0, 0, 13, 9, 4), False),
    ],
)
def test_matches(expr, when, expected):
    assert CronExpression(expr).matches(*when) is expected


def test_matches_by_keyword():
    assert CronExpression("0 0 12 * * *").matches(sec=0, min=0, hour=12, day=1, month=1, dow=0)


@pytest.mark.parametrize(
    "expr, message",
    [
        ("* * * * *", "expected 6 fields, got 5"),
        ("", "expected 6 fields, got 0"),
        ("* * * * * * *", "expected 6 fields, got 7"),
        ("*/x * * * * *", "invalid step: */x"),
        ("*/0 * * * * *", "step cannot be 0"),
        ("a * * * * *", "invalid value: a"),
        ("1-x * * * * *", "invalid value: x"),
        ("60 * * * * *", "value 60 out of range [0, 59]"),
        ("* 60 * * * *", "value 60 out of range [0, 59]"),
        ("* * 24 * * *", "value 24 out of range [0, 23]"),
        ("* * * 0 * *", "value 0 out of range [1, 31]"),
        ("* * * * 13 *", "value 13 out of range [1, 12]"),
        ("* * * * * 7", "value 7 out of range [0, 6]"),
        ("* * * * sun *", "value 0 out of range [1, 12]"),  # day names are numbers in every field
    ],
)
def test_parse_errors(expr, message):
    with pytest.raises(ValueError) as info:
        CronExpression(expr)
    assert str(info.value) == f"invalid cron expression: {message}"


@pytest.mark.parametrize("bad", [-1, 2**32])
def test_matches_out_of_range_integer(bad):
    with pytest.raises(OverflowError) as info:
        CronExpression("* * * * * *").matches(bad, 0, 0, 1, 1, 0)
    assert "while processing 'sec'" in info.value.__notes__


def test_cron_argument_types():
    with pytest.raises(TypeError) as info:
        CronExpression(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'expr'"]


def test_cron_text_forms():
    expr = CronExpression("0  */5 * * * *")
    assert str(expr) == "0  */5 * * * *"  # whitespace kept as given
    assert repr(CronExpression("0 */5 * * * *")) == 'CronExpression("0 */5 * * * *")'
    assert CronExpression.__text_signature__ == "(expr)"
    assert CronExpression.__doc__.startswith("A parsed cron expression for matching against timestamps.")
    assert CronExpression.matches.__text_signature__ == "($self, sec, min, hour, day, month, dow)"


def test_schedule_defaults_and_attributes():
    s = WorkflowSchedule("daily", "0 0 9 * * *", "hash1")
    assert (s.schedule_id, s.cron_expr, s.workflow_hash, s.enabled, s.inputs) == (
        "daily", "0 0 9 * * *", "hash1", True, {})
    assert repr(s) == str(s) == 'WorkflowSchedule("daily", "0 0 9 * * *", enabled=true)'
    off = WorkflowSchedule("d", "x", "h", enabled=False, inputs={"n": 1})
    assert repr(off) == 'WorkflowSchedule("d", "x", enabled=false)'
    first = off.inputs
    first["n"] = 2
    assert off.inputs == {"n": 1} and off.inputs is not first
    with pytest.raises(AttributeError):
        s.enabled = False
    assert WorkflowSchedule.__text_signature__ == "(schedule_id, cron_expr, workflow_hash, enabled=True, inputs=None)"


@pytest.mark.parametrize(
    "kwargs, parameter",
    [
        ({"schedule_id": 1}, "schedule_id"),
        ({"enabled": 1}, "enabled"),
        ({"inputs": [1]}, "inputs"),
    ],
)
def test_schedule_argument_types(kwargs, parameter):
    args = {"schedule_id": "s", "cron_expr": "* * * * * *", "workflow_hash": "h", **kwargs}
    with pytest.raises(TypeError) as info:
        WorkflowSchedule(**args)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_scheduler_table():
    sched = Scheduler()
    assert repr(sched) == "Scheduler(schedules=0)" and len(sched) == 0
    sched.add(WorkflowSchedule("a", "0 0 9 * * *", "h1"))
    sched.add(WorkflowSchedule("a", "0 0 10 * * *", "h2"))  # same id: replaces
    assert sched.schedule_count() == 1
    [only] = sched.list_schedules()
    assert (only.cron_expr, only.workflow_hash) == ("0 0 10 * * *", "h2")

    sched.set_enabled("a", False)
    assert only.enabled is True  # listed copies do not follow the table
    assert sched.list_schedules()[0].enabled is False

    assert sched.remove("a") is True
    assert sched.remove("a") is False
    assert sched.remove("never") is False


def test_scheduler_errors_leave_the_table_unchanged():
    sched = Scheduler()
    sched.add(WorkflowSchedule("ok", "* * * * * *", "h"))
    with pytest.raises(ValueError) as info:
        sched.add(WorkflowSchedule("bad", "* * * * *", "h"))  # accepted by the record itself
    assert str(info.value) == "failed to add schedule: invalid cron expression: expected 6 fields, got 5"
    with pytest.raises(ValueError) as info:
        sched.set_enabled("missing", True)
    assert str(info.value) == "schedule not found: missing"
    with pytest.raises(TypeError) as info:
        sched.add({"schedule_id": "x"})
    assert str(info.value) == "'dict' object is not an instance of 'WorkflowSchedule'"
    assert info.value.__notes__ == ["while processing 'schedule'"]
    assert sched.schedule_count() == 1


def test_scheduler_stop_is_repeatable_and_table_stays_usable():
    sched = Scheduler()
    assert sched.stop() is None
    sched.stop()
    sched.add(WorkflowSchedule("a", "* * * * * *", "h"))
    assert len(sched) == 1
