"""TarnWellExpressSync on real databases: the blocking twin's operations and
their messages, calls from several threads at once, raw SQL through the
engine's blocking bridge, and masking by the calling thread's clearance
(carried into the operation, from plain threads and from asyncio)."""
import asyncio
import threading

import pytest

from tarnwell_fixtures import backend, mysql_url, orders, postgres_url, public_clearance, table  # noqa: F401
from vantiro import (AggregateOp, AggregateSpec, DataClassification, FieldType, FilterCondition, ModelDefinition,
                     TarnWellExpressSync, TenantRequiredError, with_caller_clearance)

PUBLIC = DataClassification.public()
PII = DataClassification.pii()
TOP = DataClassification.highly_confidential()


def tenant_orders(table):
    m = ModelDefinition("TOrder", table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("tenant_id", FieldType.text(), classification=PUBLIC)
    m.field("status", FieldType.text(), classification=PUBLIC)
    m.multi_tenant()
    return m


@pytest.fixture
def express(backend, table):
    kind, url = backend
    ex = TarnWellExpressSync(url)
    ex.register_model(orders(table))
    ex.register_model(tenant_orders(table + "_t"))
    yield kind, ex
    if kind == "mysql":
        for t in (table, table + "_t"):
            ex.execute_raw_blocking(f"DROP TABLE IF EXISTS {t}")
    ex.close()


def test_operations_and_messages(express, table):
    _, ex = express
    assert ex.create("Order", {"id": 1, "status": "a", "amount": 2})["id"] == 1
    assert ex.read("Order", 1)["amount"] == 2 and ex.read("Order", 2) is None
    assert ex.update("Order", 1, {"status": "b"})["status"] == "b"
    assert ex.upsert("Order", {"id": 2, "status": "c", "amount": 3})["id"] == 2
    assert ex.delete("Order", 2) is True and ex.read("Order", 2) is None
    assert ex.read("Order", 2, include_deleted=True)["id"] == 2
    assert ex.restore("Order", 1) is False and ex.restore("Order", 2) is True and ex.delete("Order", 99) is False
    rows = ex.bulk_create("Order", [{"id": 3, "status": "b", "amount": 5}])
    assert [r["id"] for r in rows] == [3]
    assert [r["id"] for r in ex.list("Order", [], "id", "desc")] == [3, 2, 1]
    assert ex.count("Order", [FilterCondition.eq("status", "b")]) == 2
    assert sorted((g["status"], g["count"]) for g in ex.count_by("Order", "status")) == [("b", 2), ("c", 1)]
    assert sorted((g["status"], float(g["sum"])) for g in ex.sum_by("Order", "amount", "status")) == [("b", 7), ("c", 3)]
    assert ex.aggregate("Order", [AggregateSpec(AggregateOp.max(), "amount", "top")], []) == [{"top": 5}]
    assert ex.execute_raw_blocking(f"SELECT id FROM {table} WHERE id = ?", [3]) == [{"id": 3}]
    assert ex.create_tables() is None

    with pytest.raises(RuntimeError) as e:
        ex.list("Order", limit=-1)
    assert str(e.value) == "list failed: query build error: LIMIT must be non-negative, got -1"
    with pytest.raises(ValueError, match="^aggregate requires at least one AggregateSpec$"):
        ex.aggregate("Order", [], [])
    with pytest.raises(TypeError, match="^bulk_create items must be dicts$"):
        ex.bulk_create("Order", [{"id": 9, "status": "x"}, 1])
    assert ex.read("Order", 9) is None
    with pytest.raises(TypeError) as e:
        ex.update("Order", object(), "not a dict")
    assert e.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as e:
        ex.list("Order", filters="status")
    assert e.value.__notes__ == ["while processing 'filters'"]
    with pytest.raises(RuntimeError, match=r"^SQL execution failed \(blocking\): "):
        ex.execute_raw_blocking("SELECT * FROM no_such_table_here")
    with pytest.raises(TypeError) as e:
        ex.execute_raw_blocking("SELECT 1", (1,))
    assert e.value.__notes__ == ["while processing 'params'"]
    with pytest.raises(RuntimeError, match="^read failed: not found: model not registered: Nope$"):
        ex.read("Nope", 1)
    with pytest.raises(RuntimeError, match="^model registration failed: "):
        ex.register_model(ModelDefinition("Bad", table + "_x"))
    for call, label in [(lambda: ex.list("TOrder"), "list"), (lambda: ex.count("TOrder"), "count"),
                        (lambda: ex.create("TOrder", {"id": 1, "status": "x"}), "create")]:
        with pytest.raises(TenantRequiredError) as e:
            call()
        assert str(e.value).startswith(f"{label} failed: tenant required: model TOrder") and e.value.model == "TOrder"
    assert repr(ex).startswith("TarnWellExpressSync(url=")


def test_creates_of_every_shape_in_turn(express):
    # Records naming different sets of fields make different statements: each
    # create writes its own columns, whatever shape came before it, and reads
    # of live and of deleted rows alternate on the same model.
    _, ex = express
    cases = [({"status": "a", "amount": 2, "email": "x@y.z"}, {"amount": 2, "email": "x@y.z"}),
             ({"status": "b"}, {"amount": None, "email": None}),
             ({"status": "c", "email": "p@q.r"}, {"amount": None, "email": "p@q.r"}),
             ({"status": "d", "amount": None}, {"amount": None, "email": None}),
             ({"status": "e", "amount": 7}, {"amount": 7, "email": None})]
    with with_caller_clearance(TOP):
        for round_ in range(2):
            for n, (fields, expected) in enumerate(cases):
                key = 10 * round_ + n + 1
                created = ex.create("Order", {"id": key, **fields})
                for row in (created, ex.read("Order", key)):
                    assert (row["id"], row["status"]) == (key, fields["status"])
                    assert {k: row[k] for k in expected} == expected
                assert ex.delete("Order", key) is True and ex.read("Order", key) is None
                assert ex.read("Order", key, include_deleted=True)["status"] == fields["status"]
    assert ex.count("Order", include_deleted=True) == 10 and ex.count("Order") == 0


def test_threads_share_one_object(express):
    _, ex = express
    errors = []

    def worker(base):
        try:
            for i in range(10):
                ex.create("Order", {"id": base + i + 1, "status": "t"})
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
    threads = [threading.Thread(target=worker, args=(n * 100,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and ex.count("Order") == 40


def test_masking_carries_the_calling_thread_clearance(express):
    _, ex = express
    ex.create("Order", {"id": 1, "status": "a", "email": "a@b.c"})
    assert ex.read("Order", 1)["email"] == "[REDACTED]"
    with with_caller_clearance(PII):
        assert ex.read("Order", 1)["email"] == "a@b.c"
        assert [r["email"] for r in ex.list("Order")] == ["a@b.c"]
    assert ex.list("Order")[0]["email"] == "[REDACTED]"
    out = {}

    def cleared():
        with with_caller_clearance(TOP):
            return ex.read("Order", 1)["email"]
    t = threading.Thread(target=lambda: out.update(thread=cleared(), plain=ex.read("Order", 1)["email"]))
    t.start()
    t.join()
    assert out == {"thread": "a@b.c", "plain": "[REDACTED]"}

    async def main():
        with with_caller_clearance(TOP):
            on_loop = ex.read("Order", 1)["email"]
        return on_loop, await asyncio.to_thread(cleared), await asyncio.to_thread(lambda: ex.read("Order", 1)["email"])
    assert asyncio.run(main()) == ("a@b.c", "a@b.c", "[REDACTED]")


def test_constructor_arguments(tmp_path):
    with pytest.raises(TypeError) as e:
        TarnWellExpressSync(1)
    assert e.value.__notes__ == ["while processing 'database_url'"]
    with pytest.raises(TypeError) as e:
        TarnWellExpressSync("sqlite::memory:", auto_migrate=1)
    assert e.value.__notes__ == ["while processing 'auto_migrate'"]
    ex = TarnWellExpressSync(f"sqlite:{tmp_path / 'manual.db'}?mode=rwc", auto_migrate=False)
    ex.register_model(orders("t_manual"))
    with pytest.raises(RuntimeError, match="^create failed: "):
        ex.create("Order", {"id": 1, "status": "a"})
    ex.create_tables()
    assert ex.create("Order", {"id": 1, "status": "a"})["id"] == 1
    assert ex.close() is None and ex.close() is None
