"""The generated node types of every registered model, from Python:
TarnWell.register_nodes fills a NodeRegistry with the eleven types per model,
and a workflow definition naming them loads from JSON and runs with
Runtime.execute on each backend, scoped to the run's tenant."""
import json

import pytest

from tarnwell_fixtures import backend, mysql_url, postgres_url, table  # noqa: F401 (fixtures)
from vantiro import DataClassification, FieldType, ModelDefinition, NodeRegistry, Runtime, TarnWell, WorkflowBuilder

PUBLIC = DataClassification.public()

KINDS = ["Create", "Read", "Update", "Delete", "List", "Upsert", "Count",
         "BulkCreate", "BulkUpdate", "BulkDelete", "BulkUpsert"]


def notes(table):
    m = ModelDefinition("Note", table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("title", FieldType.text(), classification=PUBLIC)
    m.field("score", FieldType.float(), nullable=True, classification=PUBLIC)
    return m


def people(table):
    m = ModelDefinition("Person", table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("tenant_id", FieldType.text(), classification=PUBLIC)
    m.field("name", FieldType.text(), classification=PUBLIC)
    m.multi_tenant()
    return m


def workflow(nodes, connections=()):
    return json.dumps({
        "version": "1.0",
        "nodes": [{"type_name": t, "node_id": n, "config": c} for t, n, c in nodes],
        "connections": [{"source_node": s, "source_output": so, "target_node": t, "target_input": ti}
                        for s, so, t, ti in connections],
        "enable_cycles": False,
    })


@pytest.fixture
def engine(backend, table):
    kind, url = backend
    tw = TarnWell(url)
    tw.register_model(notes(table))
    tw.register_model(people(table + "_p"))
    tw.create_tables()
    yield tw
    if kind != "memory":
        for t in (table, table + "_p"):
            tw.execute_raw(f"DROP TABLE IF EXISTS {t}")
    tw.close()


def test_register_nodes_and_run_a_workflow_from_json(engine):
    registry = NodeRegistry()
    assert engine.register_nodes(registry) is None
    types = set(registry.list_types())
    for model in ("Note", "Person"):
        assert {k + model for k in KINDS} <= types
    # Registering the same models again is refused name by name: nothing changes.
    engine.register_nodes(registry)
    assert set(registry.list_types()) == types

    text = workflow([("CreateNote", "create", {"title": "from python", "score": 2.5}),
                     ("ReadNote", "read", {})],
                    [("create", "id", "read", "id")])
    built = WorkflowBuilder.from_json(text).build(registry)
    results = Runtime(registry).execute(built, {})["results"]
    assert results["read"]["found"] is True
    assert results["read"]["record"]["title"] == "from python"

    # A bulk create, then a bulk update of its rows, each a workflow of its own.
    runtime = Runtime(registry)
    add = workflow([("BulkCreateNote", "add", {"items": [{"id": 10, "title": "a"}, {"id": 11, "title": "a"}]})])
    change = workflow([("BulkUpdateNote", "change",
                        {"items": [{"filter": {"title": "a"}, "fields": {"score": 1.0}}]})])
    added = runtime.execute(WorkflowBuilder.from_json(add).build(registry), {})["results"]["add"]
    assert added["created_count"] == 2
    changed = runtime.execute(WorkflowBuilder.from_json(change).build(registry), {})["results"]["change"]
    assert changed == {"updated_count": 2}


def test_tenant_scope_comes_from_the_workflow_inputs(engine):
    registry = NodeRegistry()
    engine.register_nodes(registry)
    runtime = Runtime(registry)
    create = WorkflowBuilder.from_json(workflow([("CreatePerson", "c", {"name": "ann"})])).build(registry)
    count = WorkflowBuilder.from_json(workflow([("CountPerson", "n", {})])).build(registry)
    runtime.execute(create, {"__tenant_id__": "acme"})
    assert runtime.execute(count, {"__tenant_id__": "acme"})["results"]["n"] == {"count": 1}
    assert runtime.execute(count, {"__tenant_id__": "bravo"})["results"]["n"] == {"count": 0}
    with pytest.raises(Exception, match="unscoped node refused"):
        runtime.execute(count, {})
