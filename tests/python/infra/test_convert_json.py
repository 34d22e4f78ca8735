"""Conversion between Python objects and JSON documents (through the internal probe)."""
import fractions
import json
import math

import pytest

from vantiro import _vantiro

probe = _vantiro._infra_probe


@pytest.mark.parametrize(
    "text, as_float, exact",
    [
        ("18446744073709551615", 1.8446744073709552e19, 18446744073709551615),
        ("9223372036854775807", 9223372036854775807, 9223372036854775807),
        ("-9223372036854775808", -9223372036854775808, -9223372036854775808),
        ("1.5", 1.5, 1.5),
        ('[null, true, "x", {"k": []}]', [None, True, "x", {"k": []}], [None, True, "x", {"k": []}]),
    ],
)
def test_readers(text, as_float, exact):
    a, b = probe.json_value_to_py(text), probe.json_to_py_object(text)
    assert a == as_float and type(a) is type(as_float)
    assert b == exact and type(b) is type(exact)


def test_reader_key_order_and_repeats():
    assert list(probe.json_value_to_py('{"b": 1, "a": 2}')) == ["a", "b"]
    assert probe.json_to_py_object('{"a": 1, "a": 2}') == {"a": 2}


class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 7


class BadStr:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "obj, expected",
    [
        (None, "null"),
        (True, "true"),
        (-3, "-3"),
        (Indexy(), "7"),
        (2**64, "1.8446744073709552e19"),
        (10**400, '"1' + "0" * 400 + '"'),
        (float("nan"), "null"),
        (float("-inf"), "null"),
        (Floaty(), "0.25"),
        (fractions.Fraction(1, 4), "0.25"),
        ("é", '"é"'),
        ((1, 2), '"(1, 2)"'),
        (b"ab", '"b\'ab\'"'),
        ({1, }, '"{1}"'),
        ({"b": [1, {"z": None, "a": 1}], "a": 2}, '{"a":2,"b":[1,{"a":1,"z":null}]}'),
    ],
)
def test_py_to_json_value(obj, expected):
    assert probe.py_to_json_value(obj) == expected


def test_py_to_json_value_failures():
    with pytest.raises(TypeError):
        probe.py_to_json_value({1: "x"})
    with pytest.raises(ValueError, match="no text"):
        probe.py_to_json_value([BadStr()])
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        probe.py_to_json_value(loop)


def test_py_to_json_via_dumps():
    assert probe.py_to_json_via_dumps({1: "x"}) == '{"1":"x"}'
    assert probe.py_to_json_via_dumps({"b": 1, "a": [True, None]}) == '{"a":[true,null],"b":1}'
    assert json.loads(probe.py_to_json_via_dumps(2**70)) == float(2**70)
    with pytest.raises(RuntimeError) as info:
        probe.py_to_json_via_dumps(math.nan)
    assert str(info.value).startswith("json parse: ")
    with pytest.raises(TypeError):
        probe.py_to_json_via_dumps(object())


def test_numpy_scalars():
    numpy = pytest.importorskip("numpy")
    assert probe.py_to_json_value(numpy.int64(5)) == "5"
    assert probe.py_to_json_value(numpy.float64(0.5)) == "0.5"
    assert probe.py_to_json_value(numpy.bool_(True)) == "true"
