"""Conversion between Python objects and engine values, both ways."""
import collections
import datetime
import decimal
import enum
import fractions
import math
import uuid

import pytest

from vantiro import _vantiro


class Colour(enum.IntEnum):
    RED = 7


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class MyList(list):
    pass


@pytest.mark.parametrize(
    "given, expected, expected_type",
    [
        (None, None, type(None)),
        (True, True, bool),  # bool is tested before int
        (False, False, bool),
        (1, 1, int),
        (-(2**63), -(2**63), int),
        (2**63 - 1, 2**63 - 1, int),
        (Colour.RED, 7, int),
        (MyInt(5), 5, int),
        (2.5, 2.5, float),
        (MyFloat(1.5), 1.5, float),
        ("héllo ✓", "héllo ✓", str),
        (MyStr("sub"), "sub", str),
        (b"\x00\xff\x01raw", b"\x00\xff\x01raw", bytes),
        (MyBytes(b"ab"), b"ab", bytes),
        ([1, "a", [None]], [1, "a", [None]], list),
        (MyList([1, 2]), [1, 2], list),
        ({}, {}, dict),
        (collections.OrderedDict(k=1), {"k": 1}, dict),
        (datetime.date(2024, 1, 2), "2024-01-02", str),
        (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05", str),
        (
            datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc),
            "2024-01-02T03:04:05+00:00",
            str,
        ),
        (datetime.time(8, 5, 9), "08:05:09", str),
        (
            uuid.UUID("12345678-1234-5678-1234-567812345678"),
            "12345678-1234-5678-1234-567812345678",
            str,
        ),
    ],
)
def test_supported_types_round_trip_to_their_base_type(roundtrip, given, expected, expected_type):
    back = roundtrip(given)
    assert type(back) is expected_type
    assert back == expected


def test_non_finite_floats_are_kept(roundtrip):
    assert math.isnan(roundtrip(float("nan")))
    assert roundtrip(float("inf")) == float("inf")
    assert roundtrip(float("-inf")) == float("-inf")


def test_nested_values_and_key_order(roundtrip):
    given = {"b": {"z": [1, 2.0, {"y": b"\xff"}], "a": None}, "a": [True, "t"], "é": 1, "Z": 2}
    back = roundtrip(given)
    assert back == given
    assert list(back) == ["Z", "a", "b", "é"]  # ascending UTF-8 bytes
    assert list(back["b"]) == ["a", "z"]


class Custom:
    pass


class MyUUID(uuid.UUID):
    pass


@pytest.mark.parametrize(
    "obj, name",
    [
        ((1, 2), "tuple"),
        ({1, 2}, "set"),
        (frozenset(), "frozenset"),
        (bytearray(b"x"), "bytearray"),
        (memoryview(b"x"), "memoryview"),
        (1j, "complex"),
        (decimal.Decimal("1.5"), "Decimal"),
        (fractions.Fraction(1, 3), "Fraction"),
        (datetime.timedelta(seconds=1), "timedelta"),
        (Custom(), "Custom"),
        (MyUUID(int=1), "MyUUID"),  # only uuid.UUID itself is recognised
    ],
)
def test_unsupported_types_raise_type_error(roundtrip, obj, name):
    with pytest.raises(TypeError) as info:
        roundtrip(obj)
    assert str(info.value) == f"cannot convert Python type '{name}' to Vantiro Value"


def test_nested_failure_is_not_wrapped(roundtrip):
    with pytest.raises(TypeError, match=r"^cannot convert Python type 'tuple' to Vantiro Value$"):
        roundtrip([1, {"k": [(1,)]}])


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 10**30])
def test_integer_out_of_range_raises_the_interpreters_overflow_error(roundtrip, value):
    with pytest.raises(OverflowError) as info:
        roundtrip([value])
    assert "too large" in str(info.value) or "too big" in str(info.value)


@pytest.mark.parametrize("key", [1, None, b"k", ("t",)])
def test_dict_keys_must_be_strings(roundtrip, key):
    with pytest.raises(TypeError, match=r"^dict keys must be strings$"):
        roundtrip({key: 1})


def test_value_error_is_reported_before_a_later_bad_key(roundtrip):
    with pytest.raises(TypeError, match="'tuple'"):
        roundtrip({"k": (1,)})


def test_text_without_utf8_form_is_refused(roundtrip):
    with pytest.raises(UnicodeEncodeError):
        roundtrip("\ud800")
    with pytest.raises(TypeError, match=r"^dict keys must be strings$"):
        roundtrip({"\ud800": 1})


def test_exceptions_of_isoformat_and_str_propagate(roundtrip):
    class BadDate(datetime.date):
        def isoformat(self):
            raise ValueError("no iso today")

    class NotText(datetime.date):
        def isoformat(self):
            return 5

    with pytest.raises(ValueError, match="no iso today"):
        roundtrip(BadDate(2024, 1, 1))
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'str'$"):
        roundtrip(NotText(2024, 1, 1))


def test_self_containing_and_deep_values_are_refused_without_crashing(roundtrip):
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(ValueError, match="nested deeper than"):
        roundtrip(cyclic)
    deep = {}
    for _ in range(10_000):
        deep = {"d": deep}
    with pytest.raises(ValueError, match="nested deeper than"):
        roundtrip(deep)
    fine = []
    for _ in range(200):
        fine = [fine]
    assert roundtrip(fine) == fine


def test_dict_mutated_during_conversion_is_an_orderly_error(roundtrip):
    target = {}

    class Grows(datetime.date):
        def isoformat(self):
            target["new"] = 1
            return "x"

    target.update(a=Grows(2024, 1, 1), b=1)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        roundtrip(target)


def test_list_shrinking_during_conversion_stops_at_its_current_length(roundtrip):
    items = []

    class Shrinks(datetime.date):
        def isoformat(self):
            del items[1:]
            return "d"

    items.extend([Shrinks(2024, 1, 1), 1, 2])
    assert roundtrip(items) == ["d"]


def test_inputs_argument_must_be_a_dict():
    registry = _vantiro.NodeRegistry()
    workflow = _vantiro.WorkflowBuilder()
    workflow.add_node("NoOpNode", "n")
    built = workflow.build(registry)
    with pytest.raises(TypeError, match=r"^'list' object is not an instance of 'dict'$") as info:
        _vantiro.Runtime(registry).execute(built, [])
    assert info.value.__notes__ == ["while processing 'inputs'"]
