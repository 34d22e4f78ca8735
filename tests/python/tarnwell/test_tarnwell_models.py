"""ModelDefinition, FieldDef and FieldType: construction, the builder
methods, validation and their exact messages."""
import re

import pytest

from vantiro import DataClassification, FieldType, MaskingStrategy, ModelDefinition

FP = r"len=\d+\+h=[0-9a-f]{8}"


def users():
    m = ModelDefinition("User", "users")
    m.field("id", FieldType.integer(), primary_key=True)
    return m


def flags(field):
    return (field.is_primary_key, field.is_required, field.is_nullable)


def test_constructor_checks_table_then_name():
    with pytest.raises(ValueError, match=re.escape("model definition error: model name must not be empty")):
        ModelDefinition("", "users")
    # The table is checked first, and shown only as its fingerprint.
    for table in ["", "1abc", "a-b", "é", "a" * 64]:
        with pytest.raises(ValueError) as e:
            ModelDefinition("", table)
        assert str(e.value).startswith("invalid SQL identifier: table name must be a valid SQL identifier (len=")
        assert re.search(FP, str(e.value))
        if table and table != "é":
            assert table not in str(e.value)
    assert "len=64" in str(pytest.raises(ValueError, ModelDefinition, "x", "a" * 64).value)
    assert ModelDefinition("x", "a" * 63).table_name == "a" * 63
    with pytest.raises(TypeError) as e:
        ModelDefinition(1, "users")
    assert "while processing 'name'" in e.value.__notes__[0]
    m = ModelDefinition("Odd name", "users")
    assert repr(m) == 'ModelDefinition(name="Odd name", table="users", fields=0)'


@pytest.mark.parametrize("kwargs, expected", [
    (dict(primary_key=True), (True, True, False)),
    (dict(primary_key=True, nullable=True), (True, False, True)),
    (dict(nullable=True, required=True), (False, True, False)),
    (dict(), (False, False, False)),
])
def test_field_flags(kwargs, expected):
    m = ModelDefinition("M", "m")
    assert m.field("x", FieldType.integer(), **kwargs) is None
    assert flags(m.fields[0]) == expected


@pytest.mark.parametrize("name, ok", [
    ("a" * 63, True), ("_a1", True), ("a" * 64, False), ("", False), ("1a", False), ("a-b", False), ("é", False),
])
def test_field_name_rule(name, ok):
    m = ModelDefinition("M", "m")
    if ok:
        m.field(name, FieldType.text())
        assert m.fields[0].name == name
        return
    with pytest.raises(ValueError) as e:
        m.field(name, FieldType.text())
    text = str(e.value)
    assert text.startswith("invalid SQL identifier: field name must be a valid SQL identifier (len=")
    assert text.endswith(", must match [a-zA-Z_][a-zA-Z0-9_]* and be <= 63 chars)")
    assert m.fields == []


@pytest.mark.parametrize("kwargs, error, note", [
    (dict(field_type="text"), TypeError, "field_type"),
    (dict(primary_key=1), TypeError, "primary_key"),
    (dict(references=["t", "id"]), TypeError, "references"),
    (dict(references=("t",)), ValueError, "references"),
    (dict(references=("t", 1)), TypeError, "references"),
    (dict(classification="PII"), TypeError, "classification"),
    (dict(masking=DataClassification.pii()), TypeError, "masking"),
    (dict(allow_query_reference=None), TypeError, "allow_query_reference"),
])
def test_field_argument_errors_leave_the_model_unchanged(kwargs, error, note):
    m = ModelDefinition("M", "m")
    args = dict(name="x", field_type=FieldType.text())
    args.update(kwargs)
    with pytest.raises(error) as e:
        m.field(**args)
    assert f"while processing '{note}'" in e.value.__notes__[0]
    if error is ValueError:
        assert str(e.value) == "expected tuple of length 2, but got tuple of length 1"
    assert m.fields == []


def test_field_defaults_references_and_repr():
    m = users()
    m.field("team_id", FieldType.integer(), references=("teams", "id"), default_value=(1, 2))
    m.field("state", FieldType.text(), default_value="new", classification=DataClassification.pii(),
            masking=MaskingStrategy.last_four(), allow_query_reference=True, unique=True, index=True)
    team, state = m.fields[1], m.fields[2]
    assert team.references == {"table": "teams", "column": "id"}
    assert list(team.references) == ["table", "column"]
    assert (state.is_unique, state.is_indexed, state.allows_query_reference) == (True, True, True)
    assert repr(m.fields[0]) == 'FieldDef(name="id", type="Integer", pk=true)'
    assert repr(FieldType.real()) == str(FieldType.float()) == "FieldType.float"
    assert FieldType.text() != FieldType.text()
    assert m.fields is not m.fields
    m.fields.clear()
    assert len(m.fields) == 3


def test_soft_delete():
    m = users()
    m.soft_delete()
    m.soft_delete()
    marker = [f for f in m.fields if f.is_soft_delete]
    assert [f.name for f in marker] == ["deleted_at"] and marker[0].is_nullable
    assert repr(marker[0].field_type) == "FieldType.timestamp"
    t = users()
    t.field("deleted_at", FieldType.text(), required=True)
    t.soft_delete(enabled=True)
    assert repr(t.fields[1].field_type) == "FieldType.text" and t.fields[1].is_soft_delete
    assert (t.fields[1].is_nullable, t.fields[1].is_required) == (True, False)
    t.soft_delete(False)
    assert t.has_soft_delete
    with pytest.raises(TypeError):
        t.soft_delete(enabled=1)


def test_pg_type_mode_and_tenant_columns():
    m = users()
    for bad in ["Native", " native", "x"]:
        with pytest.raises(ValueError) as e:
            m.pg_type_mode(bad)
        assert str(e.value) == f'invalid pg_type_mode: "{bad}" (expected "any_compat" or "native")'
    m.pg_type_mode("native")
    m.pg_type_mode("any_compat")
    with pytest.raises(ValueError) as e:
        m.multi_tenant_on("tenant-id")
    assert str(e.value).startswith("tenant column must be a valid SQL identifier of at most 63 bytes (invalid SQL "
                                   "identifier: field name must be a valid SQL identifier (len=9")
    assert "tenant-id" not in str(e.value)
    with pytest.raises(ValueError, match="^row classification column"):
        m.row_classified_on("a" * 64)
    assert not m.is_multi_tenant and m.tenant_column == "tenant_id"
    m.multi_tenant_on("org_id")
    m.multi_tenant()
    assert m.is_multi_tenant and m.tenant_column == "org_id"
    m.row_classified()
    assert m.is_row_classified and m.row_classification_column == "classification_level"


def test_auto_timestamps():
    m = users()
    m.field("created_at", FieldType.text())
    assert m.auto_timestamps() is None
    m.auto_timestamps()
    names = [f.name for f in m.fields]
    assert names == ["id", "created_at", "updated_at"]
    assert repr(m.fields[1].field_type) == "FieldType.text"
    assert all(f.is_auto_managed for f in m.fields[1:])
    assert not m.fields[2].is_nullable and m.has_auto_timestamps


def validation_message(m):
    with pytest.raises(RuntimeError) as e:
        m.validate()
    text = str(e.value)
    assert text.startswith("model validation failed: model definition error: ")
    return text[len("model validation failed: model definition error: "):]


def test_validate_rules_in_order():
    assert validation_message(ModelDefinition("Odd name", "t")).startswith("invalid model name (len=8")
    assert validation_message(ModelDefinition("M", "t")) == "model has no fields"
    m = ModelDefinition("M", "t")
    m.field("x", FieldType.text())
    assert validation_message(m) == "model must have a primary key field"
    m.field("y", FieldType.integer(), primary_key=True)
    m.field("z", FieldType.integer(), primary_key=True)
    assert validation_message(m) == "model must have exactly one primary key"
    t = users()
    t.multi_tenant()
    assert validation_message(t).startswith('model "User" declares tenant column "tenant_id" but has no such field')
    c = users()
    c.field("classification_level", FieldType.text())
    c.row_classified()
    assert "as Text; it must be FieldType::Integer" in validation_message(c)
    ok = users()
    ok.field("classification_level", FieldType.integer())
    ok.row_classified()
    assert ok.validate() is None
    assert ModelDefinition("M", "t").primary_key == "id"
