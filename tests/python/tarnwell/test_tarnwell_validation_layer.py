"""ValidationLayer from Python: the five rule kinds and custom checks by
callables, every failure reported as a dict (never an exception), absent
and None values skipped, and the rule counts."""
import pytest

from vantiro import ValidationLayer


def failures(layer, data, model="User"):
    return sorted((f["field"], f["rule"], f["message"]) for f in layer.validate(model, data))


def test_rules_and_failures():
    layer = ValidationLayer()
    assert repr(layer) == "ValidationLayer()"
    assert layer.validate("User", {"name": 1}) == [] and not layer.has_rules("User") and layer.rule_count("User") == 0
    layer.add_rule("User", "name", "min_length", 3)
    layer.add_rule("User", "name", "max_length", 5)
    layer.add_rule("User", "code", "pattern", "^A*Z$")
    layer.add_rule("User", "age", "range", [0, 100])
    layer.add_rule("User", "role", "one_of", ["admin", "user"])
    assert layer.has_rules("User") and layer.rule_count("User") == 5
    assert layer.validate("User", {"name": "abcd", "code": "A*Z", "age": 30, "role": "user"}) == []
    assert failures(layer, {"name": "ab", "age": 100.5, "role": "guest"}) == [
        ("age", "range", "value 100.5 is outside range [0, 100]"),
        ("name", "min_length", "value length 2 is less than minimum 3"),
        ("role", "one_of", "value 'guest' is not one of: [admin, user]"),
    ]
    # Absent and None values run no rule; a value of another kind fails its rule.
    assert layer.validate("User", {"name": None}) == []
    assert failures(layer, {"name": 7}) == [
        ("name", "max_length", "rule 'max_length' cannot be evaluated: expected a string, got integer"),
        ("name", "min_length", "rule 'min_length' cannot be evaluated: expected a string, got integer"),
    ]
    first = layer.validate("User", {"name": "abcdefgh"})[0]
    assert list(first) == ["field", "rule", "message"]
    with pytest.raises(ValueError):
        layer.add_rule("User", "name", "nope", 1)
    with pytest.raises(TypeError):
        layer.validate("User", [("name", "x")])


def test_custom_rules():
    layer = ValidationLayer()
    layer.add_custom_rule("Order", "qty", lambda v: v > 0, "must be positive")
    layer.add_custom_rule("Order", "note", lambda v: 1)
    layer.add_custom_rule("Order", "code", lambda v: int(v))
    assert layer.rule_count("Order") == 3
    assert layer.validate("Order", {"qty": 2}) == []
    assert failures(layer, {"qty": 0, "note": "x", "code": "abc"}, "Order") == [
        ("code", "custom", "custom rule on 'code' raised: ValueError: invalid literal for int() with base 10: 'abc'"),
        ("note", "custom", "custom rule on 'note' returned int, expected bool"),
        ("qty", "custom", "must be positive"),
    ]
