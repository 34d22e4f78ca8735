"""The debugging aids from Python: DebugAgent's explanation, dry run and
diagnosis on a connection's registered models (nothing run), and
ErrorEnhancer's context and suggestions, with their exact texts."""
import pytest

from vantiro import DataClassification, DebugAgent, ErrorEnhancer, FieldType, ModelDefinition, TarnWell

PUBLIC = DataClassification.public()


@pytest.fixture
def agent(tmp_path):
    tw = TarnWell(f"sqlite:{tmp_path / 'd.db'}?mode=rwc")
    users = ModelDefinition("User", "users")
    users.field("id", FieldType.integer(), primary_key=True, classification=PUBLIC)
    users.field("name", FieldType.text(), required=True, classification=PUBLIC)
    users.field("tenant_id", FieldType.text(), required=True, classification=PUBLIC)
    users.multi_tenant()
    tw.register_model(users)
    tags = ModelDefinition("Tag", "tags")
    tags.field("id", FieldType.integer(), primary_key=True, classification=PUBLIC)
    tags.field("label", FieldType.text(), required=True, classification=PUBLIC)
    tw.register_model(tags)
    yield DebugAgent(tw)
    tw.close()


def test_explain_query(agent):
    assert repr(agent) == "DebugAgent()"
    out = agent.explain_query("Tag", "read", {"id": 3})
    assert list(out) == ["sql", "params", "estimated_rows"]
    assert out["params"] == ["3"] and out["estimated_rows"] == 1 and "?" in out["sql"]
    assert agent.explain_query("Tag", "select", {})["params"] == ["NULL"]
    assert agent.explain_query("User", "read", {"id": 3}, "acme")["params"] == ["3", "'acme'"]
    update = agent.explain_query("Tag", "update", {"id": 3, "label": "abc"})
    assert update["params"] == ["'abc'", "3"] and update["sql"].startswith("UPDATE")
    cases = [
        ("Tag", "Insert", {}, None,
         "explain_query failed: configuration error: unknown operation 'Insert': valid operations are 'insert', "
         "'select', 'update', 'delete'"),
        ("Nope", "read", {}, None,
         "explain_query failed: configuration error: model 'Nope' is not registered with this TarnWell instance"),
        ("User", "read", {"id": 1}, "   ",
         "explain_query failed: tenant required: model User is multi-tenant but no tenant_id was provided"),
    ]
    for model, operation, data, tenant, message in cases:
        with pytest.raises(Exception) as e:
            agent.explain_query(model, operation, data, tenant)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        agent.explain_query("Tag", "read", [1])


def test_dry_run(agent):
    out = agent.dry_run("Tag", "insert", {"colour": "red"})
    assert list(out) == ["valid", "sql", "params", "warnings"]
    assert out["valid"] is False and out["sql"] == "" and out["params"] == []
    assert out["warnings"][:2] == ["unknown field 'colour' not in model 'Tag'", "required field 'label' is missing"]
    assert out["warnings"][2].startswith("query build failed: ")
    ok = agent.dry_run("User", "create", {"name": "ann"}, "acme")
    assert ok["valid"] is True and ok["warnings"] == [] and ok["sql"].startswith("INSERT")
    with pytest.raises(RuntimeError, match="^dry_run failed: configuration error: model 'Nope' is not registered"):
        agent.dry_run("Nope", "read", {})


def test_diagnose(agent):
    assert agent.diagnose("missing required field 'email'") == {
        "root_cause": "Query construction error (invalid data or missing fields)",
        "details": "query build phase",
        "suggested_fix": "Provide a value for 'email' in your data dict.",
    }
    assert agent.diagnose("something odd")["suggested_fix"] == (
        "Review the error message and check your TarnWell configuration.")


@pytest.mark.parametrize("message, kwargs, expected", [
    ("row 5 not found", dict(table="users"),
     ("not found: row 5 not found", "table: users",
      "Check that the record exists before attempting to read/update/delete it.")),
    ("duplicate key", dict(model="User", table="users"),
     ("conflict: duplicate key", "model: User, table: users",
      "Use upsert() instead of create() to handle duplicate key conflicts.")),
    ("write conflict", {},
     ("conflict: write conflict", "no additional context",
      "The operation conflicts with an existing record. Check unique constraints.")),
    ("configuration error: bad URL", {},
     ("configuration error: configuration error: bad URL", "configuration phase",
      "Check your database URL format. Examples: sqlite::memory:, postgresql://user:password@localhost:5432/mydb")),
    ("model definition error: no fields", dict(model="User"),
     ("model definition error: model definition error: no fields", "model: User",
      "Add at least one field to the model definition.")),
    ("unknown column 'nme'", dict(known_columns=["id", "name", "email"]),
     ("query build error: unknown column 'nme'", "query build phase", "Did you mean column 'name'?")),
    ("unknown column 'nme'", dict(known_columns=("id", "email")),
     ("query build error: unknown column 'nme'", "query build phase", None)),
    ("missing required field", dict(sql="SELECT 1"),
     ("query build error: missing required field", "query build phase",
      "Provide a value for 'unknown' in your data dict.")),
])
def test_error_enhancer(message, kwargs, expected):
    out = ErrorEnhancer.enhance(message, **kwargs)
    assert list(out) == ["original_message", "context", "suggestion"]
    assert (out["original_message"], out["context"], out["suggestion"]) == expected


def test_error_enhancer_argument_types():
    with pytest.raises(TypeError):
        ErrorEnhancer.enhance(1)
    with pytest.raises(TypeError):
        ErrorEnhancer.enhance("x", known_columns="id")
    with pytest.raises(TypeError):
        ErrorEnhancer.enhance("x", model=3)
    with pytest.raises(TypeError):
        DebugAgent("not a connection")


def test_health_check(tmp_path):
    tw = TarnWell(f"sqlite:{tmp_path / 'h.db'}?mode=rwc")
    tags = ModelDefinition("Tag", "tags")
    tags.field("id", FieldType.integer(), primary_key=True, classification=PUBLIC)
    tags.field("label", FieldType.text(), classification=PUBLIC)
    tw.register_model(tags)
    tw.create_tables()
    tw.execute_raw("INSERT INTO tags (id, label) VALUES (1, 'a')")
    tw.execute_raw("CREATE TABLE stray (x INTEGER)")
    notes = ModelDefinition("Note", "notes")
    notes.field("id", FieldType.integer(), primary_key=True, classification=PUBLIC)
    tw.register_model(notes)
    report = DebugAgent(tw).health_check()
    assert list(report) == ["connected", "tables", "issues"] and report["connected"] is True
    assert report["tables"] == [
        {"name": "tags", "exists": True, "row_count": 1, "issues": []},
        {"name": "notes", "exists": False, "row_count": None,
         "issues": ["table 'notes' for model 'Note' does not exist in the database"]},
    ]
    assert report["issues"] == ["database table 'stray' exists but has no registered model"]
    tw.close()
