"""WorkflowScheduler and WorkflowSchedulerBuilder: the primitives, the admin
verbs and the scheduler exceptions."""
import threading

import pytest

from vantiro import InvalidCron, ScheduleNotFound, SchedulerError, WorkflowScheduler, WorkflowSchedulerBuilder


@pytest.fixture
def scheduler():
    return WorkflowScheduler.builder().build()


def listed(scheduler, schedule_id):
    return next(s for s in scheduler.list_schedules() if s["schedule_id"] == schedule_id)


def test_builder_and_empty_scheduler():
    builder = WorkflowScheduler.builder()
    s = builder.build()
    assert s.list_schedules() == [] and s.schedule_count() == 0 and repr(s) == "WorkflowScheduler(schedules=0)"
    with pytest.raises(RuntimeError, match="^WorkflowSchedulerBuilder.build\\(\\) already called \u2014 builder is "
                                           "consumed$"):
        builder.build()
    s.schedule_cron("wf", "0 * * * * *")
    assert s.schedule_count() == 1
    for cls in (WorkflowScheduler, WorkflowSchedulerBuilder):
        with pytest.raises(TypeError):
            cls()


def test_schedule_cron_and_listing(scheduler):
    a = scheduler.schedule_cron("wf", "0 0 9 * * MON", {"a": 1}, "q1")
    b = scheduler.schedule_cron("wf", "*/5 * * * * *", inputs={"__queue_override__": "old"}, queue_name="q2")
    assert len(a) == 36 and a[14] == "4" and a != b
    assert listed(scheduler, a) == {
        "schedule_id": a, "cron_expr": "0 0 9 * * MON", "workflow_hash": "wf", "enabled": True,
        "time_limit_secs": None, "soft_time_limit_secs": None, "inputs": {"__queue_override__": "q1", "a": 1},
        "retry_policy": None}
    assert list(listed(scheduler, a)["inputs"]) == ["__queue_override__", "a"]
    assert listed(scheduler, b)["inputs"] == {"__queue_override__": "q2"}
    assert "__queue_override__" not in listed(scheduler, scheduler.schedule_cron("wf", "0 10-5 * * * *"))["inputs"]


@pytest.mark.parametrize("cron, reason", [
    ("* * * * *", "expected 6 fields, got 5"),
    ("", "expected 6 fields, got 0"),
    ("0 0 24 * * *", "value 24 out of range [0, 23]"),
    ("*/0 * * * * *", "step cannot be 0"),
    ("0 0 0 * * 7", "value 7 out of range [0, 6]"),
])
def test_invalid_cron(scheduler, cron, reason):
    with pytest.raises(InvalidCron, match=f"^invalid cron expression: {reason.replace('[', '.').replace(']', '.')}$"):
        scheduler.schedule_cron("wf", cron)
    assert scheduler.schedule_count() == 0


def test_add_schedule_dict(scheduler):
    with pytest.raises(RuntimeError, match="^schedule dict missing 'schedule_id'$"):
        scheduler.add_schedule({"cron_expr": "0 * * * * *"})
    with pytest.raises(RuntimeError, match="^schedule dict missing 'cron_expr'$"):
        scheduler.add_schedule({"schedule_id": "x"})
    with pytest.raises(TypeError):
        scheduler.add_schedule({"schedule_id": "x", "cron_expr": "0 * * * * *", "workflow_hash": "h", "enabled": None})
    with pytest.raises(TypeError):
        scheduler.add_schedule("x")
    base = {"schedule_id": "x", "cron_expr": "0 * * * * *", "workflow_hash": "first", "inputs": None,
            "retry_policy": {"ignored": True}}
    scheduler.add_schedule(base)
    scheduler.add_schedule({**base, "workflow_hash": "second"})
    assert scheduler.schedule_count() == 1
    row = listed(scheduler, "x")
    assert (row["workflow_hash"], row["enabled"], row["inputs"]) == ("second", True, {})


def test_admin_verbs(scheduler):
    sid = scheduler.schedule_cron("wf", "0 * * * * *")
    scheduler.pause_schedule(sid)
    scheduler.pause_schedule(sid)
    assert listed(scheduler, sid)["enabled"] is False
    scheduler.resume_schedule(sid)
    assert listed(scheduler, sid)["enabled"] is True
    with pytest.raises(InvalidCron):
        scheduler.update_cron(sid, "nope")
    assert listed(scheduler, sid)["cron_expr"] == "0 * * * * *"
    scheduler.update_cron(sid, "30 * * * * *")
    assert listed(scheduler, sid)["cron_expr"] == "30 * * * * *"
    with pytest.raises(InvalidCron):
        scheduler.update_cron("missing", "nope")  # parsed before the id is looked up
    for verb in (scheduler.pause_schedule, scheduler.resume_schedule, scheduler.delete_schedule,
                 lambda i: scheduler.update_cron(i, "0 * * * * *"), lambda i: scheduler.set_enabled(i, True)):
        with pytest.raises(ScheduleNotFound, match="^schedule not found: missing$"):
            verb("missing")
    assert scheduler.remove("missing") is False
    scheduler.delete_schedule(sid)
    assert scheduler.remove(sid) is False
    for exc in (InvalidCron, ScheduleNotFound):
        assert issubclass(exc, SchedulerError) and issubclass(exc, RuntimeError)


def test_admin_verbs_from_many_threads(scheduler):
    ids = [scheduler.schedule_cron("wf", "0 * * * * *") for _ in range(8)]
    errors = []

    def toggle(i):
        try:
            for _ in range(10):
                scheduler.pause_schedule(i)
                scheduler.resume_schedule(i)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=toggle, args=(i,)) for i in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and all(s["enabled"] for s in scheduler.list_schedules())
