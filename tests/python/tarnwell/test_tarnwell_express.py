"""TarnWellExpress on real databases (SQLite file, in-memory SQLite,
PostgreSQL, MariaDB): single-record, listing, aggregate, raw-SQL and bulk
operations, tenant isolation through every `_with_tenant` and `_scoped` form,
the awaitables, masking by the caller's clearance, argument checks with their
exact messages, and the class catalogue of both express classes."""
import asyncio
import gc
import inspect
import sys
import threading
import warnings

import pytest

from tarnwell_fixtures import backend, mysql_url, orders, postgres_url, public_clearance, table  # noqa: F401
from vantiro import (AggregateOp, AggregateSpec, DataClassification, FieldType, FilterCondition, ModelDefinition,
                     RowClassificationRequiredError, TarnWellExpress, TarnWellExpressSync, TenantRequiredError,
                     WriteScope, with_caller_clearance)

PUBLIC = DataClassification.public()
PII = DataClassification.pii()
TOP = DataClassification.highly_confidential()
TENANT_REQUIRED = "tenant required: model {} is multi-tenant but no tenant_id was provided"
# Tenant ids a caller could craft to widen a statement.
CRAFTED = ["t1' OR '1'='1", "t1; DROP TABLE x; --", "%", "t1\\", "t\u00e9\u4e2d"]


def tenant_orders(table, name="TOrder"):
    m = ModelDefinition(name, table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("tenant_id", FieldType.text(), classification=PUBLIC)
    m.field("status", FieldType.text(), classification=PUBLIC)
    m.field("amount", FieldType.integer(), nullable=True, classification=PUBLIC)
    m.multi_tenant()
    m.soft_delete()
    return m


def classified_rows(table):
    m = ModelDefinition("Secret", table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("classification_level", FieldType.integer(), nullable=True, classification=PUBLIC)
    m.field("body", FieldType.text(), classification=PUBLIC)
    m.row_classified()
    return m


@pytest.fixture
def express(backend, table):
    kind, url = backend
    ex = TarnWellExpress(url)
    ex.register_model(orders(table))
    ex.register_model(tenant_orders(table + "_t"))
    ex.register_model(classified_rows(table + "_c"))
    yield kind, ex
    if kind == "mysql":
        for t in (table, table + "_t", table + "_c"):
            ex.execute_raw(f"DROP TABLE IF EXISTS {t}")
    ex.close()


def strip(row):
    return {k: row[k] for k in ("id", "status", "amount") if k in row}


def test_single_record_operations(express):
    _, ex = express
    created = ex.create("Order", {"id": 1, "status": "new", "amount": 5})
    assert strip(created) == {"id": 1, "status": "new", "amount": 5}
    assert strip(ex.read("Order", 1)) == strip(created)
    assert strip(ex.read("Order", "1")) == strip(created)  # a decimal text for an integer key
    assert ex.read("Order", 99) is None
    assert strip(ex.update("Order", 1, {"status": "paid"})) == {"id": 1, "status": "paid", "amount": 5}
    with pytest.raises(RuntimeError, match="^update failed: not found: record not found after update in model"):
        ex.update("Order", 99, {"status": "x"})
    assert strip(ex.upsert("Order", {"id": 2, "status": "up", "amount": 1})) == {"id": 2, "status": "up", "amount": 1}
    assert strip(ex.upsert("Order", {"id": 2, "status": "up2", "amount": 1}))["status"] == "up2"
    # Soft delete: gone from default reads, back with include_deleted and after restore.
    assert ex.delete("Order", 1) is True
    assert ex.read("Order", 1) is None
    assert ex.read("Order", 1, include_deleted=True)["id"] == 1
    assert ex.restore("Order", 2) is False  # live row
    assert ex.restore("Order", 1) is True and ex.read("Order", 1)["status"] == "paid"
    assert ex.delete("Order", 77) is False and ex.restore("Order", 77) is False


def test_listing_counting_and_aggregates(express):
    _, ex = express
    for i, (status, amount) in enumerate([("a", 1), ("a", 2), ("b", 4), ("c", 8)], start=1):
        ex.create("Order", {"id": i, "status": status, "amount": amount})
    ex.delete("Order", 4)
    assert [r["id"] for r in ex.list("Order", order_by="id")] == [1, 2, 3]
    assert [r["id"] for r in ex.list("Order", order_by="id", order_dir="DESC")] == [3, 2, 1]
    assert [r["id"] for r in ex.list("Order", order_by="id", order_dir="descending")] == [1, 2, 3]
    assert [r["id"] for r in ex.list("Order", order_by="id", include_deleted=True)] == [1, 2, 3, 4]
    assert [r["id"] for r in ex.list("Order", order_by="id", limit=1, offset=1)] == [2]
    assert ex.list("Order", limit=0) == [] and len(ex.list("Order", limit=True)) == 1
    assert [r["id"] for r in ex.list("Order", filters=(FilterCondition.eq("status", "a"),), order_by="id")] == [1, 2]
    # Two conditions on one column with one operator are refused, never half applied.
    two = [FilterCondition.eq("status", "a"), FilterCondition.eq("status", "b")]
    with pytest.raises(RuntimeError, match="^list failed: invalid filter operator: filter conditions on column"):
        ex.list("Order", filters=two)
    assert [r["id"] for r in ex.list("Order", filters=[FilterCondition.gt("amount", 1),
                                                       FilterCondition.lt("amount", 4)])] == [2]
    assert ex.count("Order") == 3 and ex.count("Order", include_deleted=True) == 4
    assert ex.count("Order", []) == 3 and ex.count("Order", [FilterCondition.gt("amount", 1)]) == 2
    for kwargs, detail in [({"limit": -1}, "LIMIT must be non-negative, got -1"),
                           ({"offset": -5}, "OFFSET must be non-negative, got -5"),
                           ({"limit": -1, "offset": -5}, "OFFSET must be non-negative, got -5")]:
        with pytest.raises(RuntimeError) as e:
            ex.list("Order", **kwargs)
        assert str(e.value) == f"list failed: query build error: {detail}"
    with pytest.raises(RuntimeError, match=r"^list failed: query build error: unknown column in ORDER BY \("):
        ex.list("Order", order_by="nope")
    with pytest.raises(RuntimeError, match="^list failed: invalid filter operator: .*operator In"):
        ex.list("Order", filters=[FilterCondition.in_list("status", [])])

    groups = sorted(ex.count_by("Order", "status"), key=lambda g: g["status"])
    assert groups == [{"count": 2, "status": "a"}, {"count": 1, "status": "b"}]
    assert list(groups[0]) == ["count", "status"]
    sums = {g["status"]: g["sum"] for g in ex.sum_by("Order", "amount", "status")}
    assert {k: float(v) for k, v in sums.items()} == {"a": 3, "b": 4}
    rows = ex.aggregate("Order", [AggregateSpec(AggregateOp.count(), "*"), AggregateSpec(AggregateOp.sum(), "amount")],
                        [])
    assert len(rows) == 1 and rows[0]["count_star"] == 3 and float(rows[0]["sum_amount"]) == 7
    with pytest.raises(ValueError, match="^aggregate requires at least one AggregateSpec$"):
        ex.aggregate("Order", [], [])
    with pytest.raises(ValueError, match="^aggregate_with_tenant requires at least one AggregateSpec$"):
        ex.aggregate_with_tenant("Order", [], [], "t1")
    with pytest.raises(RuntimeError, match="^aggregate failed: query build error: SUM does not support wildcard"):
        ex.aggregate("Order", [AggregateSpec(AggregateOp.sum(), "*")], [])
    with pytest.raises(RuntimeError, match="^aggregate failed: query build error: duplicate output column name"):
        ex.aggregate("Order", [AggregateSpec(AggregateOp.count(), "*", "status")], ["status"])
    with pytest.raises(RuntimeError, match=r"^count_by failed: query build error: unknown column in GROUP BY \("):
        ex.count_by("Order", "nope")
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        ex.aggregate("Order", [AggregateSpec(AggregateOp.count(), "*")], "status")


def test_raw_sql(express, table):
    _, ex = express
    ex.create("Order", {"id": 1, "status": "a", "amount": 1})
    assert ex.execute_raw(f"SELECT id, status FROM {table} WHERE id = ?", [1]) == [{"id": 1, "status": "a"}]
    assert ex.execute_raw(f"SELECT COUNT(*) AS n FROM {table}") == ex.execute_raw(
        f"SELECT COUNT(*) AS n FROM {table}", []) == [{"n": 1}]
    with pytest.raises(TypeError) as e:
        ex.execute_raw("SELECT 1", (1,))
    assert e.value.__notes__ == ["while processing 'params'"]
    with pytest.raises(TypeError, match="^cannot convert Python type 'set' to Vantiro Value$"):
        ex.execute_raw("SELECT 1", [{1}])
    with pytest.raises(RuntimeError, match="^SQL execution failed: "):
        ex.execute_raw("SELECT * FROM no_such_table_here")


def test_bulk_operations(express):
    _, ex = express
    rows = ex.bulk_create("Order", [{"id": i, "status": "s", "amount": i} for i in range(1, 4)])
    assert [r["id"] for r in rows] == [1, 2, 3]  # the created rows, in item order
    with pytest.raises(TypeError, match="^bulk_create items must be dicts$"):
        ex.bulk_create("Order", [{"id": 9, "status": "s"}, 5, "x"])
    assert ex.read("Order", 9) is None
    with pytest.raises(TypeError) as e:
        ex.bulk_create("Order", ({"id": 9, "status": "s"},))
    assert e.value.__notes__ == ["while processing 'items'"]
    with pytest.raises(RuntimeError, match="^bulk_create failed: query build error: bulk insert requires at least one"):
        ex.bulk_create("Order", [])
    result = ex.bulk_update("Order", [FilterCondition.lte("amount", 2)], {"status": "low"})
    assert list(result) == ["operation", "model", "attempted", "succeeded", "failed", "first_error"]
    assert result == {"operation": "bulk_update", "model": "Order", "attempted": 2, "succeeded": 2, "failed": 0,
                      "first_error": None}
    with pytest.raises(TypeError, match="^bulk_update requires an updates dict$"):
        ex.bulk_update("Order", None)
    assert ex.bulk_update("Order", None, {"amount": 0})["attempted"] == 3
    assert ex.bulk_delete("Order", [FilterCondition.eq("id", 3)])["attempted"] == 1
    with pytest.raises(RuntimeError, match="^bulk_delete failed: query build error: filter-based delete requires"):
        ex.bulk_delete("Order", [])
    with pytest.raises(TypeError) as e:
        ex.bulk_delete("Order", None)
    assert e.value.__notes__ == ["while processing 'filter'"]
    up = ex.bulk_upsert("Order", [{"id": 1, "status": "u1", "amount": 1}, {"id": 8, "status": "u8", "amount": 8}])
    assert (up["operation"], up["attempted"]) == ("bulk_upsert", 2)
    assert ex.read("Order", 8)["status"] == "u8" and ex.read("Order", 1)["status"] == "u1"
    assert ex.bulk_upsert("Order", [{"id": 8, "status": "v", "amount": 8}], ["id"])["attempted"] == 1
    with pytest.raises(RuntimeError, match="^bulk_upsert failed: query build error: bulk_upsert conflict_columns"):
        ex.bulk_upsert("Order", [{"id": 8, "status": "v"}], ["status"])
    with pytest.raises(TypeError, match="^bulk_upsert records must be dicts$"):
        ex.bulk_upsert("Order", [{"id": 20, "status": "x"}, [1]])
    assert ex.read("Order", 20) is None
    with pytest.raises(TypeError):
        ex.bulk_upsert_scoped("Order", [{"id": 9, "status": "x"}], None, WriteScope())
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'scope'"):
        ex.bulk_upsert_scoped("Order", [{"id": 9, "status": "x"}])


def test_tenant_isolation_through_every_form(express):
    kind, ex = express
    m = "TOrder"
    with pytest.warns(DeprecationWarning):
        a = ex.create_with_tenant(m, {"id": 1, "status": "a", "tenant_id": "t2"}, "t1")
    assert a["tenant_id"] == "t1"  # the caller's value replaced
    b = ex.create_scoped(m, {"id": 2, "status": "b"}, True, WriteScope(tenant_id="t2"))
    assert b["tenant_id"] == "t2"
    assert ex.read_with_tenant(m, 2, "t1") is None and ex.read_with_tenant(m, 1, "t1")["id"] == 1
    assert [r["id"] for r in ex.list_with_tenant(m, "t1")] == [1]
    assert ex.count_with_tenant(m, "t2") == 1
    assert ex.count_by_with_tenant(m, "status", "t1") == [{"count": 1, "status": "a"}]
    assert [float(g["sum"]) for g in ex.sum_by_with_tenant(m, "id", "status", "t2")] == [2]
    agg = ex.aggregate_with_tenant(m, [AggregateSpec(AggregateOp.count(), "*")], [], "t1")
    assert agg == [{"count_star": 1}]
    # Another tenant's row is neither changed nor removed.
    with pytest.raises(RuntimeError, match="^update_scoped failed: not found"):
        ex.update_scoped(m, 2, {"status": "x"}, WriteScope(tenant_id="t1"))
    with pytest.warns(DeprecationWarning):
        with pytest.raises(RuntimeError, match="^update_with_tenant failed: not found"):
            ex.update_with_tenant(m, 2, {"status": "x"}, "t1")
    assert ex.update_scoped(m, 1, {"status": "a2", "tenant_id": "t2"}, WriteScope(tenant_id="t1"))["tenant_id"] == "t1"
    assert ex.delete_with_tenant(m, 2, "t1") is False and ex.restore_with_tenant(m, 2, "t1") is False
    with pytest.raises(RuntimeError, match="^upsert_scoped failed: not found"):
        ex.upsert_scoped(m, {"id": 2, "status": "stolen"}, WriteScope(tenant_id="t1"))
    with pytest.warns(DeprecationWarning):
        with pytest.raises(RuntimeError, match="^upsert_with_tenant failed: not found"):
            ex.upsert_with_tenant(m, {"id": 2, "status": "stolen"}, "t1")
    assert ex.read_with_tenant(m, 2, "t2")["status"] == "b"
    assert ex.bulk_update_with_tenant(m, "t1", None, {"status": "all"})["attempted"] == 1
    assert ex.bulk_delete_with_tenant(m, "t1", [FilterCondition.eq("id", 2)])["attempted"] == 0
    with pytest.raises(RuntimeError, match="^bulk_delete_with_tenant failed: query build error: filter-based delete"):
        ex.bulk_delete_with_tenant(m, "t1", [FilterCondition.eq("tenant_id", "t2")])
    with pytest.raises(RuntimeError, match="^bulk_update_with_tenant failed: query build error: filter-based update "
                                           "supplied 1 condition"):
        ex.bulk_update_with_tenant(m, "t1", [FilterCondition.eq("tenant_id", "t2")], {"status": "x"})
    with pytest.raises(RuntimeError, match="^bulk_update failed: tenant required: `bulk_update` applies no tenant"):
        ex.bulk_update(m, None, {"status": "x"})
    with pytest.raises(RuntimeError, match="^bulk_upsert_with_tenant failed: not found: bulk upsert on model"):
        with pytest.warns(DeprecationWarning):
            ex.bulk_upsert_with_tenant(m, [{"id": 2, "status": "stolen"}], "t1")
    got = ex.bulk_create_scoped(m, [{"id": 3, "status": "c", "tenant_id": "t2"}], WriteScope(tenant_id="t1"))
    assert [(r["id"], r["tenant_id"]) for r in got] == [(3, "t1")]
    with pytest.warns(DeprecationWarning):
        got = ex.bulk_create_with_tenant(m, [{"id": 4, "status": "d"}], "t2")
    assert [(r["id"], r["tenant_id"]) for r in got] == [(4, "t2")]
    assert ex.bulk_upsert_scoped(m, [{"id": 3, "status": "c2"}], scope=WriteScope(tenant_id="t1"))["attempted"] == 1
    assert ex.read_with_tenant(m, 2, "t2")["status"] == "b"  # never touched by t1

    # Crafted tenant ids match nothing and widen nothing; filter values likewise.
    for crafted in CRAFTED:
        assert ex.list_with_tenant(m, crafted) == [] and ex.count_with_tenant(m, crafted) == 0
        assert ex.read_with_tenant(m, 1, crafted) is None and ex.delete_with_tenant(m, 1, crafted) is False
        assert ex.bulk_update_with_tenant(m, crafted, None, {"status": "z"})["attempted"] == 0
        assert ex.list_with_tenant(m, "t1", [FilterCondition.eq("status", crafted)]) == []
    assert ex.count_with_tenant(m, "t1") == 2 and ex.count_with_tenant(m, "t2") == 2

    # No tenant, or a blank one: the typed error with the model's name.
    for call, label in [(lambda: ex.read(m, 1), "read"), (lambda: ex.list(m), "list"), (lambda: ex.count(m), "count"),
                        (lambda: ex.create(m, {"id": 9, "status": "x"}), "create"),
                        (lambda: ex.count_by(m, "status"), "count_by"),
                        (lambda: ex.count_with_tenant(m, "  "), "count_with_tenant"),
                        (lambda: ex.read_with_tenant(m, 1, ""), "read_with_tenant"),
                        (lambda: ex.create_scoped(m, {"id": 9, "status": "x"}, True, WriteScope()), "create_scoped")]:
        with pytest.raises(TenantRequiredError) as e:
            call()
        assert str(e.value) == f"{label} failed: " + TENANT_REQUIRED.format("TOrder") and e.value.model == "TOrder"
    # A model that is not multi-tenant ignores the tenant.
    with pytest.warns(DeprecationWarning):
        assert ex.create_with_tenant("Order", {"id": 1, "status": "s"}, "")["id"] == 1
    assert ex.count_with_tenant("Order", "whatever") == ex.count("Order") == 1


def test_row_classification_and_validation(express):
    _, ex = express
    with pytest.raises(RowClassificationRequiredError) as e:
        ex.create_scoped("Secret", {"id": 1, "body": "x"}, True, WriteScope())
    assert str(e.value).startswith("create_scoped failed: row classification required: model Secret")
    assert e.value.model == "Secret"
    with pytest.raises(RowClassificationRequiredError, match="^create failed"):
        ex.create("Secret", {"id": 1, "body": "x"})
    with with_caller_clearance(TOP):
        row = ex.create_scoped("Secret", {"id": 1, "body": "x", "classification_level": 0}, False,
                               WriteScope(classification=PII))
    assert row["classification_level"] == PII.sensitivity_level


def test_deprecation_warnings_once_per_call_and_as_errors(express):
    _, ex = express
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ex.create_with_tenant("TOrder", {"id": 1, "status": "a"}, "t1")
        ex.upsert_with_tenant("TOrder", {"id": 1, "status": "b"}, "t1")
        ex.update_with_tenant("TOrder", 1, {"status": "c"}, "t1")
        ex.bulk_create_with_tenant("TOrder", [{"id": 2, "status": "a"}], "t1")
        ex.bulk_upsert_with_tenant("TOrder", [{"id": 2, "status": "b"}], "t1")
        ex.read_with_tenant("TOrder", 1, "t1")
    texts = [str(w.message) for w in caught]
    assert all(w.category is DeprecationWarning for w in caught) and len(texts) == 5
    assert texts[0] == ("TarnWellExpress.create_with_tenant is deprecated \u2014 use create_scoped with a WriteScope: "
                        "replace the trailing `tenant_id` argument with `WriteScope(tenant_id=...)`. Warns now, removed "
                        "in 5.0.0. The two are already ONE implementation, so the migration is a rename plus a scope "
                        "object, never a behaviour change (issue #2575).")
    assert [t.split(" is ")[0] for t in texts[1:]] == ["TarnWellExpress.upsert_with_tenant",
                                                       "TarnWellExpress.update_with_tenant",
                                                       "TarnWellExpress.bulk_create_with_tenant",
                                                       "TarnWellExpress.bulk_upsert_with_tenant"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            ex.create_with_tenant("TOrder", {"id": 5, "status": "a"}, "t1")
        with pytest.raises(DeprecationWarning):
            ex.bulk_create_with_tenant("TOrder", [{"id": 6, "status": "a"}, 5], "t1")
        # A bad tenant id is reported before the warning.
        with pytest.raises(TypeError):
            ex.bulk_create_with_tenant("TOrder", [5], 7)
    assert ex.read_with_tenant("TOrder", 5, "t1") is None and ex.read_with_tenant("TOrder", 6, "t1") is None


def test_argument_checks(express):
    _, ex = express
    cases = [
        (lambda: ex.create(1, {}), "model_name"),
        (lambda: ex.create("Order", []), "data"),
        (lambda: ex.update("Order", object(), [1]), "data"),  # data before id
        (lambda: ex.read("Order", 1, include_deleted=1), "include_deleted"),
        (lambda: ex.create_scoped("Order", {}, 1, WriteScope()), "validate"),
        (lambda: ex.create_scoped("Order", {}, True, None), "scope"),
        (lambda: ex.read_with_tenant("Order", 1, 5), "tenant_id"),
        (lambda: ex.list("Order", filters="status"), "filters"),
        (lambda: ex.list("Order", filters=5), "filters"),
        (lambda: ex.list("Order", filters=[FilterCondition.eq("id", 1), 5]), "filters"),
        (lambda: ex.list("Order", order_by=1), "order_by"),
        (lambda: ex.list("Order", limit=2.5), "limit"),
        (lambda: ex.count("Order", include_deleted=0), "include_deleted"),
        (lambda: ex.aggregate("Order", [1], []), "specs"),
        (lambda: ex.aggregate("Order", [AggregateSpec(AggregateOp.count(), "*")], [1]), "group_by"),
        (lambda: ex.bulk_upsert("Order", [], "id"), "conflict_columns"),
        (lambda: ex.bulk_update("Order", None, [1]), "updates"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert e.value.__notes__ == [f"while processing '{name}'"], name
    with pytest.raises(OverflowError) as e:
        ex.list("Order", limit=2 ** 63)
    assert e.value.__notes__ == ["while processing 'limit'"]
    with pytest.raises(TypeError) as e:
        ex.list("Order", filters=[FilterCondition.eq("id", 1), 5])
    assert str(e.value) == "'int' object is not an instance of 'FilterCondition'"
    with pytest.raises(TypeError) as e:
        ex.list("Order", filters=5)
    assert str(e.value) == "'int' object is not an instance of 'Sequence'"
    with pytest.raises(TypeError) as e:
        ex.read("Order", (1,))
    assert str(e.value) == "cannot convert Python type 'tuple' to Vantiro Value" and not hasattr(e.value, "__notes__")
    with pytest.raises(TypeError) as e:
        ex.create("Order", {1: "x"})
    assert not hasattr(e.value, "__notes__")
    with pytest.raises(RuntimeError) as e:
        ex.read("Nope", 1)
    assert str(e.value) == "read failed: not found: model not registered: Nope"


# The argument checks that the blocking class, the awaitables and the tenant
# forms share with the plain methods: the same parameter named, in the same
# order of checks, whichever form is called. (name, args, kwargs, parameter,
# forms): "s" the blocking class, "a" the `_async` form, "t" the
# `_with_tenant` form with "t1" inserted at `tenant_at`.
SHARED_CHECKS = [
    ("create", (1, {}), {}, "model_name", "sa"),
    ("create", ("Order", []), {}, "data", "sat"),
    ("upsert", ("Order", "x"), {}, "data", "sat"),
    ("update", ("Order", object(), [1]), {}, "data", "sa"),  # data before id
    ("read", ("Order", 1), {"include_deleted": 1}, "include_deleted", "s"),
    ("delete", (2, 1), {}, "model_name", "sat"),
    ("restore", (2, 1), {}, "model_name", "st"),
    ("list", ("Order",), {"filters": "status"}, "filters", "sat"),
    ("list", ("Order",), {"order_dir": 1}, "order_dir", "sat"),
    ("list", ("Order",), {"offset": 1.5}, "offset", "sat"),
    ("list", ("Order",), {"include_deleted": 0}, "include_deleted", "st"),
    ("count", ("Order",), {"filters": 5}, "filters", "sat"),
    ("count", ("Order",), {"include_deleted": 0}, "include_deleted", "st"),
    ("count_by", ("Order", 1), {}, "group_by", "st"),
    ("count_by", ("Order", "status"), {"filters": "x"}, "filters", "st"),
    ("sum_by", ("Order", 1, "status"), {}, "field", "st"),
    ("sum_by", ("Order", "amount", 2), {}, "group_by", "st"),
    ("aggregate", ("Order", "x", []), {}, "specs", "st"),
    ("aggregate", ("Order", [], "status"), {}, "group_by", "st"),
    ("aggregate", ("Order", [], []), {"filters": 1}, "filters", "st"),
    ("bulk_create", ("Order", ({},)), {}, "items", "sa"),
    ("bulk_delete", ("Order",), {"filter": "x"}, "filter", "t"),
    ("bulk_update", ("Order",), {"filter": 5, "updates": {}}, "filter", "t"),
]
TENANT_AT = {"create": 2, "upsert": 2, "delete": 2, "restore": 2, "list": 1, "count": 1, "count_by": 2, "sum_by": 3,
             "aggregate": 3, "bulk_delete": 1, "bulk_update": 1}


def test_the_same_argument_checks_in_every_form():
    ex, sync = TarnWellExpress("sqlite::memory:"), TarnWellExpressSync("sqlite::memory:")
    for o in (ex, sync):
        o.register_model(orders("orders"))

    def calls(name, args, kwargs, parameter, forms):
        yield f"TarnWellExpress.{name}", getattr(ex, name), args, kwargs
        if "s" in forms:
            yield f"TarnWellExpressSync.{name}", getattr(sync, name), args, kwargs
        if "a" in forms:
            yield f"TarnWellExpress.{name}_async", getattr(ex, name + "_async"), args, kwargs
        if "t" in forms:
            at = TENANT_AT[name]
            yield (f"TarnWellExpress.{name}_with_tenant", getattr(ex, name + "_with_tenant"),
                   args[:at] + ("t1",) + args[at:], kwargs)
            if parameter in kwargs:  # checked after the tenant: a bad tenant is named first
                yield (f"TarnWellExpress.{name}_with_tenant (tenant)", getattr(ex, name + "_with_tenant"),
                       args[:at] + (5,) + args[at:], kwargs)

    for name, args, kwargs, parameter, forms in SHARED_CHECKS:
        for label, method, call_args, call_kwargs in calls(name, args, kwargs, parameter, forms):
            expected = "tenant_id" if label.endswith("(tenant)") else parameter
            with pytest.raises(TypeError) as e:
                method(*call_args, **call_kwargs)
            assert e.value.__notes__ == [f"while processing '{expected}'"], (label, call_args, call_kwargs)
    for method in (ex.bulk_create, sync.bulk_create, ex.bulk_create_async):
        with pytest.raises(TypeError, match="^bulk_create items must be dicts$"):
            method("Order", [{"id": 1, "status": "a"}, 1])
    for method, args, message in [(ex.aggregate, (), "aggregate"), (sync.aggregate, (), "aggregate"),
                                  (ex.aggregate_with_tenant, ("t1",), "aggregate_with_tenant")]:
        with pytest.raises(ValueError, match=f"^{message} requires at least one AggregateSpec$"):
            method("Order", [], [], *args)
    # Nothing was written by a refused call.
    assert ex.count("Order") == 0 and sync.count("Order") == 0
    ex.close()
    sync.close()


def test_awaitables(express):
    _, ex = express

    async def main():
        created = await ex.create_async("Order", {"id": 1, "status": "a", "amount": 1})
        assert created["id"] == 1
        assert (await ex.read_async("Order", 1))["status"] == "a"
        assert await ex.read_async("Order", 404) is None
        assert (await ex.update_async("Order", 1, {"status": "b"}))["status"] == "b"
        assert (await ex.upsert_async("Order", {"id": 2, "status": "u"}))["id"] == 2
        assert [r["id"] for r in await ex.bulk_create_async("Order", [{"id": 3, "status": "c"}])] == [3]
        assert [r["id"] for r in await ex.list_async("Order", order_by="id", limit=2)] == [1, 2]
        assert await ex.count_async("Order") == ex.count("Order") == 3
        assert await ex.delete_async("Order", 3) is True and await ex.delete_async("Order", 3) is False
        with pytest.raises(RuntimeError, match="^upsert failed: not found: model not registered: Nope$"):
            await ex.upsert_async("Nope", {"id": 1})
        # Awaited twice: the second await is refused by Python; the row exists once.
        twice = ex.create_async("Order", {"id": 7, "status": "t"})
        await twice
        with pytest.raises(RuntimeError):
            await twice
        assert ex.count("Order", [FilterCondition.eq("id", 7)]) == 1
        with pytest.raises(TenantRequiredError, match="^count failed: "):
            await ex.count_async("TOrder")

    asyncio.run(main())
    # Argument errors come from the call itself.
    with pytest.raises(TypeError):
        ex.list_async("Order", filters="x")
    with pytest.raises(TypeError, match="^bulk_create items must be dicts$"):
        ex.bulk_create_async("Order", [1])
    with pytest.raises(TypeError) as e:
        ex.update_async("Order", object(), 1)
    assert e.value.__notes__ == ["while processing 'data'"]
    # Never awaited: nothing runs; while it lives, registration is refused.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        pending = ex.create_async("Order", {"id": 50, "status": "never"})
        with pytest.raises(RuntimeError, match="^cannot register model: async operations are still in flight$"):
            ex.register_model(orders("unused_t", "Other"))
        del pending
        gc.collect()
    assert ex.read("Order", 50) is None


def test_awaitable_callable_runs_once(express):
    _, ex = express
    captured = {}
    real = asyncio.to_thread

    async def grab(fn, *a, **k):
        captured["fn"] = fn
        return await real(fn, *a, **k)

    asyncio.to_thread = grab
    try:
        async def main():
            await ex.list_async("Order")
        asyncio.run(main())
    finally:
        asyncio.to_thread = real
    with pytest.raises(RuntimeError, match="^list_async coroutine was awaited more than once$"):
        captured["fn"]()


def test_masking_follows_the_caller_clearance(express):
    _, ex = express
    ex.create("Order", {"id": 1, "status": "a", "email": "a@b.c"})
    assert ex.read("Order", 1)["email"] == "[REDACTED]"
    with with_caller_clearance(TOP):
        assert ex.read("Order", 1)["email"] == "a@b.c"
        assert ex.list("Order")[0]["email"] == "a@b.c"
        out = {}
        # Another thread has its own clearance: Public unless it installs one.
        t = threading.Thread(target=lambda: out.update(plain=ex.read("Order", 1)["email"]))
        t.start()
        t.join()
        assert out["plain"] == "[REDACTED]"

    def cleared():
        with with_caller_clearance(PII):
            return ex.read("Order", 1)["email"]
    t = threading.Thread(target=lambda: out.update(cleared=cleared()))
    t.start()
    t.join()
    assert out["cleared"] == "a@b.c"

    async def main():
        # The awaitables run under their executor thread's clearance.
        with with_caller_clearance(TOP):
            masked = (await ex.read_async("Order", 1))["email"]
            sync_in_loop = ex.read("Order", 1)["email"]
        in_worker = await asyncio.to_thread(cleared)
        return masked, sync_in_loop, in_worker
    assert asyncio.run(main()) == ("[REDACTED]", "a@b.c", "a@b.c")


def test_lifecycle_repr_and_registration(backend, table):
    kind, url = backend
    ex = TarnWellExpress(url)
    assert repr(ex).startswith("TarnWellExpress(url=")
    ex.register_model(orders(table))
    ex.create("Order", {"id": 1, "status": "a"})
    ex.register_model(orders(table + "_b", "OrderB"))  # creates the second table, keeps the first
    assert ex.count("Order") == 1 and ex.count("OrderB") == 0
    with pytest.raises(RuntimeError, match="^model registration failed: "):
        bad = ModelDefinition("Bad", table + "_x")
        ex.register_model(bad)
    if kind == "mysql":
        ex.execute_raw(f"DROP TABLE IF EXISTS {table}")
        ex.execute_raw(f"DROP TABLE IF EXISTS {table}_b")
    assert ex.close() is None and ex.close() is None


def test_construction_errors():
    with pytest.raises(TypeError) as e:
        TarnWellExpress(1)
    assert e.value.__notes__ == ["while processing 'database_url'"]
    with pytest.raises(TypeError):
        TarnWellExpress("sqlite::memory:", 1)
    with pytest.raises(RuntimeError, match="^TarnWellExpress connection failed: "):
        TarnWellExpress("nosuch://x")
    with pytest.raises(RuntimeError, match="^TarnWellExpressSync connection failed: "):
        TarnWellExpressSync("nosuch://x")


SYNC_SIGNATURES = {
    "register_model": "($self, model)", "create": "($self, model_name, data)",
    "read": "($self, model_name, id, include_deleted=False)", "update": "($self, model_name, id, data)",
    "delete": "($self, model_name, id)", "restore": "($self, model_name, id)", "upsert": "($self, model_name, data)",
    "list": "($self, model_name, filters=None, order_by=None, order_dir=None, limit=None, offset=None, "
            "include_deleted=False)",
    "count": "($self, model_name, filters=None, include_deleted=False)", "bulk_create": "($self, model_name, items)",
    "count_by": "($self, model_name, group_by, filters=None)",
    "sum_by": "($self, model_name, field, group_by, filters=None)",
    "aggregate": "($self, model_name, specs, group_by, filters=None)",
    "execute_raw_blocking": "($self, sql, params=None)", "create_tables": "($self)", "close": "($self)",
}
EXPRESS_SIGNATURES = {
    "create_with_tenant": "($self, model_name, data, tenant_id)",
    "create_scoped": "($self, model_name, data, validate, scope)",
    "read_with_tenant": "($self, model_name, id, tenant_id, include_deleted=False)",
    "list_with_tenant": "($self, model_name, tenant_id, filters=None, order_by=None, order_dir=None, limit=None, "
                        "offset=None, include_deleted=False)",
    "aggregate_with_tenant": "($self, model_name, specs, group_by, tenant_id, filters=None)",
    "bulk_update": "($self, model_name, filter=None, updates=None)",
    "bulk_upsert_scoped": "($self, model_name, records, conflict_columns=None, *, scope)",
    "execute_raw": "($self, sql, params=None)",
    "list_async": "($self, model_name, filters=None, order_by=None, order_dir=None, limit=None, offset=None)",
    "bulk_create_async": "($self, model_name, items)",
}


def test_class_catalogue():
    import vantiro
    from vantiro import _vantiro
    for cls, signature in [(TarnWellExpress, "(database_url, auto_migrate=True)"),
                           (TarnWellExpressSync, "(database_url, auto_migrate=True)")]:
        assert cls.__name__ in _vantiro.__all__ and getattr(vantiro, cls.__name__) is cls
        assert str(inspect.signature(cls)) == signature and cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert TarnWellExpressSync.__doc__.startswith("Synchronous CRUD wrapper without async runtime overhead.")
    assert TarnWellExpress.__doc__.startswith("Convenience wrapper providing direct CRUD methods")
    for name, signature in SYNC_SIGNATURES.items():
        assert getattr(TarnWellExpressSync, name).__text_signature__ == signature, name
        if name not in ("execute_raw_blocking", "create_tables"):
            assert getattr(TarnWellExpress, name).__text_signature__ == signature, name
    for name, signature in EXPRESS_SIGNATURES.items():
        assert getattr(TarnWellExpress, name).__text_signature__ == signature, name
    assert TarnWellExpress.create.__doc__.endswith("Insert a record and return the created row as a dict.")
    assert TarnWellExpress.create_async.__doc__.startswith(
        "Async version of :meth:`create`. Returns an awaitable.")
    for missing in ("create_with_tenant", "bulk_update", "create_async"):
        assert not hasattr(TarnWellExpressSync, missing)
    ex = TarnWellExpress("sqlite::memory:")
    with pytest.raises(AttributeError):
        ex.extra = 1


def test_references_come_back_after_release():
    model = orders("rc_table")
    scope = WriteScope(tenant_id="t")
    filt = FilterCondition.eq("id", 1)
    before = [sys.getrefcount(o) for o in (model, scope, filt)]
    for cls in (TarnWellExpress, TarnWellExpressSync):
        ex = cls("sqlite::memory:")
        ex.register_model(model)
        ex.list("Order", [filt])
        if cls is TarnWellExpress:
            ex.create_scoped("Order", {"id": 1, "status": "a"}, True, scope)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                ex.count_async("Order", [filt])
        ex.close()
        del ex
        gc.collect()
    assert [sys.getrefcount(o) for o in (model, scope, filt)] == before


def test_repr_masks_credentials(postgres_url):
    url = postgres_url.replace("postgres@", "postgres:s3cret-pw@", 1)
    assert "s3cret-pw" in url
    for cls in (TarnWellExpress, TarnWellExpressSync):
        ex = cls(url)
        text = repr(ex)
        assert text.startswith(f"{cls.__name__}(url=") and "s3cret-pw" not in text
        ex.close()
