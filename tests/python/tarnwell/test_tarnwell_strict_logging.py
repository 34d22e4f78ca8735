"""Strict-mode pre-flight checks of records against a model (exact texts,
every problem in one message) and the logging presets with their event."""
import pytest

from vantiro import FieldType, LoggingConfig, ModelDefinition, StrictMode

PREFIX = "strict validation failed: query build error: strict mode validation failed: "


def users():
    m = ModelDefinition("User", "users")
    m.field("id", FieldType.integer(), primary_key=True, required=True)
    m.field("name", FieldType.text(), required=True)
    m.field("email", FieldType.text(), required=True)
    m.field("score", FieldType.float(), nullable=True)
    m.field("meta", FieldType.json(), nullable=True)
    m.auto_timestamps()
    return m


def test_the_flag_changes_nothing_else():
    assert StrictMode.is_enabled() is False
    StrictMode.enable()
    assert StrictMode.is_enabled() is True
    with pytest.raises(RuntimeError):
        StrictMode.validate_insert(users(), {})
    StrictMode.disable()
    assert StrictMode.is_enabled() is False
    with pytest.raises(TypeError):
        StrictMode()


@pytest.mark.parametrize("insert, data, problems", [
    (True, {}, ["required field 'name' is missing on model 'User'", "required field 'email' is missing on model 'User'"]),
    (True, {"nam": "a", "email": "e"},
     ["unknown field 'nam' on model 'User' (table 'users')", "required field 'name' is missing on model 'User'"]),
    (True, {"id": 1, "name": None, "email": "e", "score": 3, "meta": {"a": 1}}, None),
    (True, {"name": "a", "email": "e", "score": 3.5, "created_at": "2024-01-01"},
     ["field 'created_at' is auto-managed and cannot be set manually on model 'User'"]),
    (True, {"Email": "e", "name": "a"},
     ["unknown field 'Email' on model 'User' (table 'users')", "required field 'email' is missing on model 'User'"]),
    (True, {"name": "a", "email": "e", "id": 3.5, "meta": [1]},
     ["type mismatch for field 'id': expected Integer, got Float",
      "type mismatch for field 'meta': expected Json, got Array"]),
    (False, {}, None),
    (False, {"id": 5}, ["cannot modify primary key field 'id' on model 'User'"]),
    (False, {"updated_at": 1, "b": 1, "a": 1},
     ["unknown field 'a' on model 'User' (table 'users')", "unknown field 'b' on model 'User' (table 'users')",
      "cannot modify auto-managed field 'updated_at' on model 'User'",
      "type mismatch for field 'updated_at': expected Timestamp, got Integer"]),
])
def test_validate_insert_and_update(insert, data, problems):
    check = StrictMode.validate_insert if insert else StrictMode.validate_update
    if problems is None:
        assert check(users(), data) is None
        return
    with pytest.raises(RuntimeError) as e:
        check(users(), data)
    assert str(e.value) == PREFIX + "; ".join(problems)


def test_strict_argument_types():
    with pytest.raises(TypeError):
        StrictMode.validate_insert("User", {})
    with pytest.raises(TypeError):
        StrictMode.validate_update(users(), [("id", 1)])


def test_logging_presets():
    cases = [
        (LoggingConfig.production(), "production", False, False, False),
        (LoggingConfig.development(), "development", True, True, True),
        (LoggingConfig.quiet(), "quiet", False, False, False),
        (LoggingConfig.custom(), "custom", True, False, True),
        (LoggingConfig.custom(log_results=True, log_timing=False, level="warning"), "custom", True, True, False),
    ]
    for config, preset, queries, results, timing in cases:
        assert (config.preset_name, config.log_queries, config.log_results, config.log_timing) == (
            preset, queries, results, timing)
        assert config.apply() is None
    assert repr(LoggingConfig.production()) == (
        'LoggingConfig(preset="production", queries=False, results=False, timing=False)')
    assert repr(LoggingConfig.development()) == (
        'LoggingConfig(preset="development", queries=True, results=True, timing=True)')
    assert LoggingConfig.custom(level="warn").preset_name == "custom"
    for level in ["WARN", "fatal"]:
        with pytest.raises(ValueError) as e:
            LoggingConfig.custom(level=level)
        assert str(e.value) == f"unknown log level: '{level}'. Valid levels: error, warn, info, debug, trace"
    with pytest.raises(TypeError):
        LoggingConfig.custom(log_queries=1)
    with pytest.raises(TypeError):
        LoggingConfig.custom(level=3)
    with pytest.raises(TypeError):
        LoggingConfig()
