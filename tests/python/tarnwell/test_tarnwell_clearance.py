"""The caller clearance and the masking functions that read it, on the
calling thread, on other threads and from asyncio."""
import asyncio
import hashlib
import threading

import pytest

from tarnwell_fixtures import public_clearance  # noqa: F401 (fixture)
from vantiro import (DataClassification, FieldType, MaskingStrategy, ModelDefinition,
                     apply_classification_to_record, apply_read_classification, current_caller_clearance,
                     format_record_id_for_event, mask_value, reset_caller_clearance, set_caller_clearance,
                     with_caller_clearance)

PII = DataClassification.pii()
TOP = DataClassification.highly_confidential()


def people():
    m = ModelDefinition("Person", "people")
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("email", FieldType.text(), classification=PII)
    m.field("note", FieldType.text())
    m.field("card", FieldType.text(), classification=PII, masking=MaskingStrategy.none_())
    return m


def test_mask_value_by_level_and_strategy():
    assert mask_value("a@b.c", PII) == "[REDACTED]"
    assert mask_value("a@b.c", DataClassification.public()) == "a@b.c"
    with with_caller_clearance(TOP):
        assert mask_value("a@b.c", PII) == "a@b.c"
    set_caller_clearance(PII)
    assert mask_value("x", PII) == "x" and mask_value("x", DataClassification.gdpr()) == "[REDACTED]"
    reset_caller_clearance()
    assert mask_value(1234567, PII, MaskingStrategy.last_four()) == "***4567"
    assert mask_value(1234567, PII, MaskingStrategy.hash()) == hashlib.sha256(b"1234567").hexdigest()
    assert mask_value(1234567, PII, MaskingStrategy.encrypt()) == "[ENCRYPTED]"
    assert mask_value(1234567, PII, MaskingStrategy.none_()) == 1234567
    assert mask_value("ab", PII, MaskingStrategy.last_four()) == "ab"
    with pytest.raises(TypeError, match="cannot convert Python type 'tuple'"):
        mask_value((1,), DataClassification.public())
    with pytest.raises(TypeError) as e:
        mask_value("x", PII, strategy="hash")
    assert e.value.__notes__ == ["while processing 'strategy'"]


def test_read_classification_of_a_model_row():
    row = {"id": 7, "email": "a@b.c", "note": "n", "card": "4111", "extra": 1}
    assert apply_read_classification(people(), row) == {
        "card": "[REDACTED]", "email": "[REDACTED]", "extra": 1, "id": 7, "note": "[REDACTED]"}
    assert list(apply_read_classification(people(), row)) == ["card", "email", "extra", "id", "note"]
    with with_caller_clearance(TOP):
        assert apply_read_classification(people(), row) == row
    # The mapping form honours the None strategy; the model's read path does not.
    assert apply_classification_to_record({"card": "4111"}, {"card": (PII, MaskingStrategy.none_())}) == {"card": "4111"}
    assert apply_classification_to_record({"card": "4111"}, {"card": (PII, None)}) == {"card": "[REDACTED]"}
    assert list(apply_classification_to_record({"b": 1, "a": 2}, {})) == ["a", "b"]
    with pytest.raises(TypeError, match=r"^field_classifications\['card'\] must be a \(DataClassification, "):
        apply_classification_to_record({}, {"card": [PII, None]})
    with pytest.raises(TypeError, match="got a 3-tuple$"):
        apply_classification_to_record({}, {"card": (PII, None, None)})
    with pytest.raises(TypeError) as e:
        apply_read_classification(people(), [])
    assert e.value.__notes__ == ["while processing 'record'"]


def test_format_record_id():
    m = people()
    assert format_record_id_for_event(m) == "<missing>"
    assert format_record_id_for_event(m, 42) == "42"
    assert format_record_id_for_event(m, "k-1") == "k-1"
    assert format_record_id_for_event(m, True) == "Bool(true)"
    bare = ModelDefinition("Bare", "bare")
    bare.field("id", FieldType.text())
    out = format_record_id_for_event(bare, "secret")
    assert out == "sha256:" + hashlib.sha256(b"secret").hexdigest()[:8]


def test_guard_lifecycle():
    guard = with_caller_clearance(PII)
    assert current_caller_clearance() == DataClassification.public()
    assert guard.__exit__() is False  # never entered: nothing happens
    with pytest.raises(ValueError):
        with guard:
            assert current_caller_clearance() == PII
            raise ValueError("propagates")
    assert current_caller_clearance() == DataClassification.public()
    guard.__exit__(None, None, None)
    assert current_caller_clearance() == DataClassification.public()
    # A guard dropped while entered restores on its thread.
    g = with_caller_clearance(TOP).__enter__()
    assert current_caller_clearance() == TOP
    del g
    assert current_caller_clearance() == DataClassification.public()
    with pytest.raises(TypeError):
        type(guard)()


def test_clearance_is_per_thread():
    seen = {}
    with with_caller_clearance(TOP):
        t = threading.Thread(target=lambda: seen.update(other=mask_value("x", PII)))
        t.start()
        t.join()
        assert mask_value("x", PII) == "x"
    assert seen["other"] == "[REDACTED]"

    async def main():
        with with_caller_clearance(TOP):
            here = mask_value("x", PII)
            worker = await asyncio.to_thread(mask_value, "x", PII)
        return here, worker
    assert asyncio.run(main()) == ("x", "[REDACTED]")


def test_guard_exited_on_another_thread_keeps_the_entering_threads_clearance():
    entered = threading.Event()
    finished = threading.Event()
    box = {}

    def worker():
        box["guard"] = with_caller_clearance(TOP).__enter__()
        entered.set()
        finished.wait()
        box["after"] = current_caller_clearance()
        reset_caller_clearance()

    t = threading.Thread(target=worker)
    t.start()
    entered.wait()
    box["guard"].__exit__(None, None, None)
    assert current_caller_clearance() == DataClassification.public()
    finished.set()
    t.join()
    assert box["after"] == TOP
