"""The database framework's class catalogue: names in the module, text
signatures, final classes, classes without constructor, the typed
exceptions, and references given back when objects are released."""
import gc
import inspect
import sys

import pytest

from vantiro import _vantiro

CONSTRUCTIBLE = {
    "TarnWell": "(database_url, config=None, auto_migrate=False, test_mode=False)",
    "LazyTarnWell": "(database_url)",
    "ModelDefinition": "(name, table)",
    "FilterCondition": "(column, operator, value=None)",
    "AggregateSpec": "(op, field, alias=None)",
    "TenantContext": "(tenant_id, column_name='tenant_id', bypass=False)",
    "QueryInterceptor": "(tenant_context, column_name_override=None)",
    "WriteScope": "(tenant_id=None, classification=None)",
    "DataRetentionEnforcer": "()",
    "DataClassificationPolicy": "(mask_threshold, audit_access=False)",
    "ModelRetentionPolicy": "(max_age_days=None, max_rows=None, archive_to=None)",
    "DebugAgent": "(tarnwell)",
    "LeakDetector": "(threshold_secs)",
    "CheckoutGuard": "(detector, location)",
    "FieldValidationError": "(field, message, validator)",
    "EmailValidator": "()",
    "UrlValidator": "()",
    "UuidValidator": "()",
    "PhoneValidator": "()",
    "LengthValidator": "(min=None, max=None)",
    "RangeValidator": "(min=None, max=None)",
    "PatternValidator": "(pattern)",
    "CrossFieldRule": "(field_a, field_b, comparison, message)",
    "QueryEngine": "(slow_threshold_ms)",
    "TarnWellEngine": "(database_url, slow_query_threshold_ms=1000)",
    "ValidationLayer": "()",
}
WITHOUT_CONSTRUCTOR = ["PoolSize", "PoolMetrics", "FieldDef", "FieldType", "AggregateOp", "DataClassification",
                       "ComplianceTag", "MaskingStrategy", "RetentionPolicy", "RetentionAction", "_CallerClearanceGuard",
                       "TarnWellTransaction", "TarnWellTransactionSync", "RowStream",
                       "ErrorEnhancer", "LeakRecord", "StrictMode", "LoggingConfig", "QueryStats",
                       "TarnWellEngineBuilder", "PoolMonitorHandle"]


def test_constructible_classes_and_their_signatures():
    for name, signature in CONSTRUCTIBLE.items():
        cls = getattr(_vantiro, name)
        assert name in _vantiro.__all__
        assert str(inspect.signature(cls)) == signature, name
        assert cls.__module__ == "builtins"
        assert cls.__doc__ and not cls.__doc__.startswith(name + "(")  # the signature went to __text_signature__
    config = inspect.signature(_vantiro.TarnWellConfig)
    assert list(config.parameters)[:3] == ["database_url", "max_connections", "min_connections"]
    assert config.parameters["pg_type_mode"].default == "any_compat"


def test_final_classes_and_classes_without_constructor():
    for name in list(CONSTRUCTIBLE) + WITHOUT_CONSTRUCTOR + ["TarnWellConfig"]:
        cls = getattr(_vantiro, name)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for name in WITHOUT_CONSTRUCTOR:
        with pytest.raises(TypeError):
            getattr(_vantiro, name)()
    with pytest.raises(AttributeError):
        _vantiro.WriteScope().extra = 1


def test_method_signatures():
    md = _vantiro.ModelDefinition
    assert md.field.__text_signature__ == (
        "($self, name, field_type, primary_key=False, nullable=False, required=False, soft_delete=False, "
        "default_value=None, unique=False, index=False, references=None, classification=None, masking=None, "
        "allow_query_reference=False)")
    assert md.field.__doc__.endswith("Add a field to the model definition.")
    assert _vantiro.TarnWell.execute_raw.__text_signature__ == "($self, sql, params=None)"
    assert _vantiro.TarnWell.resolve_pool_size.__text_signature__ == "($self, pool_size=None)"
    assert str(inspect.signature(_vantiro.mask_value)) == "(value, classification, strategy=None)"
    assert _vantiro.current_caller_clearance.__text_signature__ == "()"
    assert _vantiro.AggregateSpec.from_dict.__text_signature__ == "(dict)"


def test_typed_exceptions():
    for name in ["TenantRequiredError", "RowClassificationRequiredError"]:
        cls = getattr(_vantiro, name)
        assert cls.__bases__ == (Exception,) and cls.__module__ == "_vantiro"
        assert name in _vantiro.__all__


def test_release_gives_references_back(tmp_path):
    fc_type = _vantiro.FieldType
    md = _vantiro.ModelDefinition("M", "m")
    text = fc_type.text()
    before = sys.getrefcount(text), sys.getrefcount(md), sys.getrefcount(fc_type)
    for _ in range(50):
        md.field("x", text)
        _ = md.fields
        _vantiro.apply_read_classification(md, {"x": "v"})
        _vantiro.QueryInterceptor(_vantiro.TenantContext("t")).intercept_query("SELECT 1 FROM t")
    gc.collect()
    assert (sys.getrefcount(text), sys.getrefcount(md), sys.getrefcount(fc_type)) == before
    tw = _vantiro.TarnWell(f"sqlite:{tmp_path / 'r.db'}?mode=rwc")
    assert sys.getrefcount(tw) == 2
    tw.close()
    del tw
    gc.collect()


def test_registration_order():
    names = list(_vantiro.__all__)
    start = names.index("PoolSize")
    expected = ["PoolSize", "PoolMetrics", "TarnWell", "TarnWellConfig", "ModelDefinition", "FieldType", "FieldDef",
                "FilterCondition", "TarnWellTransaction", "TenantContext", "WriteScope", "QueryInterceptor",
                "TarnWellInspector", "AggregateOp", "AggregateSpec", "TarnWellExpress", "TarnWellExpressSync",
                "TarnWellTransactionSync", "Migration", "MigrationManager", "LoggingConfig", "SchemaCache",
                "StrictMode", "ValidationLayer", "ErrorEnhancer", "DebugAgent", "FieldValidationError",
                "EmailValidator", "UrlValidator", "UuidValidator", "PhoneValidator", "LengthValidator",
                "RangeValidator", "PatternValidator", "DataClassification", "RetentionPolicy", "MaskingStrategy",
                "ComplianceTag", "RetentionAction", "DataClassificationPolicy", "DataRetentionEnforcer", "QueryStats",
                "QueryEngine", "LazyTarnWell", "TarnWellEngine", "TarnWellEngineBuilder", "DataFabricEngine",
                "CrossFieldRule",
                "CacheStats", "ModelRetentionPolicy", "PoolMonitorHandle", "LeakDetector", "LeakRecord",
                "CheckoutGuard", "_CallerClearanceGuard",
                "apply_read_classification", "mask_value", "apply_classification_to_record",
                "format_record_id_for_event", "current_caller_clearance", "set_caller_clearance",
                "reset_caller_clearance", "with_caller_clearance", "TenantRequiredError",
                "RowClassificationRequiredError"]
    assert names[start:start + len(expected)] == expected
    assert _vantiro.TenantRequiredError.__doc__.splitlines()[0] == (
        "Raised when a multi-tenant TarnWell model is accessed without a tenant_id.")
    assert _vantiro.current_caller_clearance.__doc__.splitlines()[0] == (
        "Returns the caller clearance currently in force on this thread.")
