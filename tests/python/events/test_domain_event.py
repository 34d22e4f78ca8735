"""DomainEvent: creation, copies, tenant topics and the Python forms."""
import re

import pytest

from vantiro import DomainEvent

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_a_new_event_has_its_defaults():
    e = DomainEvent("order.created", "orders", "api")
    assert UUID.match(e.id)
    assert e.correlation_id == e.id
    assert e.causation_id is None
    assert e.schema_version == 1
    assert e.metadata == {}
    assert e.payload == {}
    assert DomainEvent("t", "t", "a", None).payload == {}
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$", e.timestamp)
    other = DomainEvent("order.created", "orders", "api")
    assert other.id != e.id and other != e
    assert repr(e) == str(e) == f"DomainEvent(id={e.id}, type=order.created, topic=orders, actor=api)"


def test_payload_conversion():
    e = DomainEvent("t", "t", "a", {"b": 1, "a": [True, 1.5, None, float("nan"), float("inf"), (1, 2)],
                                    "n": {"z": "x", "y": -3}})
    assert list(e.payload) == ["a", "b", "n"]
    assert e.payload["a"] == [True, 1.5, None, None, None, "(1, 2)"]
    assert list(e.payload["n"]) == ["y", "z"]
    p = e.payload
    p["b"] = 99
    assert e.payload["b"] == 1
    with pytest.raises(OverflowError):
        DomainEvent("t", "t", "a", {"big": 2 ** 63})
    with pytest.raises(TypeError, match=r"'int' object is not an instance of 'str'") as info:
        DomainEvent("t", "t", "a", {1: "x"})
    assert not getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError, match=r"'list' object is not an instance of 'dict'") as info:
        DomainEvent("t", "t", "a", [])
    assert info.value.__notes__ == ["while processing 'payload'"]
    with pytest.raises(TypeError) as info:
        DomainEvent(None, "t", "a")
    assert str(info.value) == "'None' is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'event_type'"]


def test_copies_leave_the_receiver_unchanged():
    e = DomainEvent("t", "t", "a", {"k": 1})
    target = "67e55044-10b1-426f-9247-bb680e5fe0c8"
    for form in [target.upper(), "{" + target + "}", "urn:uuid:" + target, target.replace("-", "")]:
        c = e.with_correlation(form)
        assert c.correlation_id == target
        assert c.id == e.id and c.timestamp == e.timestamp
        assert type(c) is DomainEvent
    assert e.correlation_id == e.id
    assert e.with_causation(target).causation_id == target
    with pytest.raises(TypeError):
        e.with_causation(None)
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        e.with_causation("nope")
    m = e.with_metadata("k", "1").with_metadata("k", "2")
    assert m.metadata == {"k": "2"}
    with pytest.raises(TypeError):
        e.with_metadata("k", 1)


def test_tenant_topics():
    assert DomainEvent.tenant_topic("acme", "order.created") == "acme:order.created"
    assert DomainEvent.tenant_topic("a:b", "order.created") == "a%3Ab:order.created"
    assert DomainEvent.tenant_topic("a%3Ab", "order.created") == "a%253Ab:order.created"
    assert DomainEvent.tenant_topic("", "order.created") == ":order.created"
    assert DomainEvent("t", "t", "a").tenant_topic("x", "y:z") == "x:y:z"
    with pytest.raises(TypeError) as info:
        DomainEvent.tenant_topic(1, "t")
    assert info.value.__notes__ == ["while processing 'tenant_id'"]
