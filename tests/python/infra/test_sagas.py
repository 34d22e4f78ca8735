"""The saga classes and InMemorySagaStore from Python."""
import threading

import pytest

from vantiro import (InMemorySagaStore, SagaDefinition, SagaState, SagaStatus, SagaStepDef, SagaStepState,
                     SagaStepStatus)


def test_step_def_and_definition():
    step = SagaStepDef("charge_card", "refund_card")
    assert (step.step_name, step.compensation_action) == ("charge_card", "refund_card")
    assert repr(step) == 'SagaStepDef(step_name="charge_card", compensation_action=Some("refund_card"))'
    assert repr(SagaStepDef("charge")).endswith("compensation_action=None)")
    assert SagaStepDef(step_name="charge", compensation_action=None).compensation_action is None
    assert repr(SagaStepDef('a"b\nc')) == 'SagaStepDef(step_name="a\\"b\\nc", compensation_action=None)'

    saga = SagaDefinition("saga-001", "run-1", (step, SagaStepDef("ship")))
    assert str(saga) == 'SagaDefinition(saga_id="saga-001", workflow_run_id="run-1", steps=2)'
    steps = saga.steps
    steps.clear()
    assert [s.step_name for s in saga.steps] == ["charge_card", "ship"]
    assert saga.steps[0] is not saga.steps[0]
    assert SagaDefinition("s", "r", []).steps == []


@pytest.mark.parametrize("steps, message", [
    ("abc", "Can't extract `str` to `Vec`"),
    ({SagaStepDef("a")}, "'set' object is not an instance of 'Sequence'"),
    ([SagaStepDef("a"), 1], "'int' object is not an instance of 'SagaStepDef'"),
])
def test_definition_refuses_bad_steps(steps, message):
    with pytest.raises(TypeError, match=message) as refused:
        SagaDefinition("s", "r", steps)
    assert "steps" in str(getattr(refused.value, "__notes__", [""]))


def test_statuses():
    failed = SagaStepStatus.failed("out of stock")
    assert (failed.kind, failed.error, str(failed)) == ("failed", "out of stock", "failed")
    assert repr(failed) == 'SagaStepStatus.failed("out of stock")'
    assert SagaStepStatus.pending().error is None
    assert repr(SagaStepStatus.compensated()) == "SagaStepStatus.compensated()"
    assert failed == SagaStepStatus.failed("out of stock")
    assert failed != SagaStepStatus.failed("other")
    assert SagaStepStatus.completed() != "completed"
    assert SagaStatus.running() == SagaStatus.running() and SagaStatus.failed() != SagaStatus.completed()
    assert repr(SagaStatus.compensated()) == "SagaStatus.compensated()" and str(SagaStatus.running()) == "running"
    for value in (SagaStatus.running(), SagaStepStatus.pending()):
        with pytest.raises(TypeError):
            hash(value)
        with pytest.raises(TypeError):
            value < value
    for cls in (SagaStepStatus, SagaStatus, SagaStepState, SagaState):
        with pytest.raises(TypeError):
            cls()


def test_store_course_of_a_failed_saga():
    store = InMemorySagaStore()
    assert repr(store) == str(store) == "InMemorySagaStore()"
    definition = SagaDefinition("saga-001", "run-1", [SagaStepDef("charge", "refund"), SagaStepDef("reserve"),
                                                      SagaStepDef("pack", "unpack"), SagaStepDef("ship", "recall")])
    store.create(definition)
    state = store.get("saga-001")
    assert isinstance(state, SagaState) and state.status == SagaStatus.running()
    assert repr(state) == 'SagaState(saga_id="saga-001", status="running", steps=4)'
    assert [s.status.kind for s in state.steps] == ["pending"] * 4
    assert state.created_at == state.updated_at and state.created_at.endswith("Z")
    assert store.get("nope") is None

    for index in (0, 1, 2):
        store.step_completed("saga-001", index)
    store.step_failed(saga_id="saga-001", step_index=3, error="out of stock")
    assert store.get("saga-001").status.kind == "failed"
    assert [s.saga_id for s in store.list_active()] == ["saga-001"]
    plan = store.steps_to_compensate("saga-001")
    assert [(i, s.step_name) for i, s in plan] == [(2, "pack"), (0, "charge")]
    assert repr(plan[0][1]) == 'SagaStepState(step_name="pack", status="completed")'
    store.step_compensated("saga-001", 2)
    assert [i for i, _ in store.steps_to_compensate("saga-001")] == [0]
    store.step_compensated("saga-001", 0)
    store.mark_compensated("saga-001")
    final = store.get("saga-001")
    assert final.status.kind == "compensated"
    assert final.steps[3].status == SagaStepStatus.failed("out of stock")
    assert store.list_active() == []


def test_store_errors():
    store = InMemorySagaStore()
    store.create(SagaDefinition("two", "r", [SagaStepDef("a"), SagaStepDef("b")]))
    before = store.get("two").updated_at
    with pytest.raises(RuntimeError, match=r"^step index 2 out of bounds for saga two \(has 2 steps\)$"):
        store.step_completed("two", 2)
    with pytest.raises(RuntimeError, match="^saga not found: ghost$"):
        store.steps_to_compensate("ghost")
    with pytest.raises(RuntimeError, match="^saga not found: ghost$"):
        store.step_failed("ghost", 7, "x")
    with pytest.raises(OverflowError):
        store.step_completed("ghost", -1)
    with pytest.raises(TypeError):
        store.step_completed("two", 1.0)
    with pytest.raises(TypeError, match="'None' is not an instance of 'SagaDefinition'"):
        store.create(None)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        store.get(1)
    assert store.get("two").updated_at == before
    assert InMemorySagaStore().get("two") is None


def test_concurrent_completions_complete_the_saga():
    store = InMemorySagaStore()
    store.create(SagaDefinition("s", "r", [SagaStepDef(f"step{i}") for i in range(64)]))
    threads = [threading.Thread(target=lambda k=k: [store.step_completed("s", i) for i in range(k, 64, 4)])
               for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert store.get("s").status.kind == "completed"
