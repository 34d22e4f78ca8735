"""The schema inspector and the schema cache on a SQLite file, in-memory
SQLite, PostgreSQL and MariaDB: tables, columns, indexes, row counts and
samples; refused table names shown by fingerprint only; the cache's hits,
misses, time-to-live (on a clock the test moves), invalidation and exact
keys; and the classes' catalogue."""
import inspect
import math
import re

import pytest

from tarnwell_fixtures import backend, mysql_url, postgres_url, table  # noqa: F401 (fixtures)
from vantiro import CacheStats, FieldType, ModelDefinition, SchemaCache, TarnWell, TarnWellInspector, _vantiro

FINGERPRINT_ONLY = re.compile(r"invalid table name for inspection \(.+\)$")
HOSTILE_NAMES = ["t; DROP TABLE x", "my-table", "two words", "it's", '"quoted"', "1abc", ""]


def orders(table):
    m = ModelDefinition("Order", table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("name", FieldType.text(), nullable=True)
    m.field("total", FieldType.float(), index=True)
    return m


@pytest.fixture
def engine(backend, table):
    kind, url = backend
    tw = TarnWell(url, auto_migrate=True)
    tw.register_model(orders(table))
    bare = table + "_bare"
    tw.execute_raw(f"CREATE TABLE {bare} (k INTEGER)")
    yield kind, tw
    if kind == "mysql":
        tw.execute_raw(f"DROP TABLE IF EXISTS {table}")
        tw.execute_raw(f"DROP TABLE IF EXISTS {bare}")
    tw.close()


def insert(tw, table, ids):
    for i in ids:
        tw.execute_raw(f"INSERT INTO {table} (id, name, total) VALUES (?, ?, ?)", [i, f"n{i}", i * 1.5])


def test_inspector_reads_tables_columns_indexes_counts_and_samples(engine, table):
    kind, tw = engine
    names = TarnWellInspector.tables(tw)
    assert {table, table + "_bare"} <= set(names) and all(isinstance(n, str) for n in names)

    info = TarnWellInspector.table_info(tw, table)
    assert list(info) == ["name", "columns", "row_count"]
    assert info["name"] == table and info["row_count"] == 0
    assert [c["name"] for c in info["columns"]] == ["id", "name", "total"]
    first = info["columns"][0]
    assert list(first) == ["name", "data_type", "is_nullable", "is_primary_key", "default_value"]
    assert first["is_primary_key"] is True
    # No default: None (the catalogue's own text is kept: MariaDB writes NULL
    # for a nullable column's implicit default, PostgreSQL gives the integer
    # key a sequence).
    assert info["columns"][2]["default_value"] is None
    assert info["columns"][1]["default_value"] == ("NULL" if kind == "mysql" else None)
    assert [c["is_primary_key"] for c in info["columns"]] == [True, False, False]
    assert info["columns"][1]["is_nullable"] is True and info["columns"][2]["is_nullable"] is False
    assert all(isinstance(c["data_type"], str) and c["data_type"] for c in info["columns"])

    [index] = [i for i in TarnWellInspector.indexes(tw, table) if i["columns"] == ["total"]]
    assert list(index) == ["name", "table", "columns", "is_unique"]
    assert index["table"] == table and index["is_unique"] is False
    assert TarnWellInspector.indexes(tw, table + "_bare") == []
    assert TarnWellInspector.indexes(tw, "no_such_table_here") == []

    assert TarnWellInspector.row_count(tw, table) == 0
    assert TarnWellInspector.sample(tw, table) == []
    insert(tw, table, range(1, 13))
    assert TarnWellInspector.row_count(tw, table) == 12
    assert TarnWellInspector.table_info(tw, table)["row_count"] == 12
    rows = TarnWellInspector.sample(tw, table)
    assert len(rows) == 10 and all(set(r) == {"id", "name", "total"} for r in rows)
    assert sorted(r["id"] for r in TarnWellInspector.sample(tw, table, limit=100)) == list(range(1, 13))
    assert TarnWellInspector.sample(tw, table, 0) == []
    assert len(TarnWellInspector.sample(tarnwell=tw, table=table, limit=3)) == 3


def test_inspector_refusals(engine, table):
    kind, tw = engine
    for name in HOSTILE_NAMES:
        for method, label in [(TarnWellInspector.indexes, "indexes"), (TarnWellInspector.row_count, "row_count"),
                              (TarnWellInspector.sample, "sample"), (TarnWellInspector.table_info, "table_info")]:
            with pytest.raises(RuntimeError) as refused:
                method(tw, name)
            text = str(refused.value)
            assert text.startswith(f"inspector {label} failed: configuration error: invalid table name"), text
            assert FINGERPRINT_ONLY.search(text), text
            if name:
                assert name not in text  # shown by fingerprint only
    assert TarnWellInspector.row_count(tw, table) == 0  # nothing was sent for "t; DROP TABLE ..."

    with pytest.raises(RuntimeError) as missing:
        TarnWellInspector.table_info(tw, "no_such_table_here")
    assert str(missing.value) == ('inspector table_info failed: not found: table "no_such_table_here" '
                                  "does not exist or has no columns")
    for method in (TarnWellInspector.row_count, TarnWellInspector.sample):
        with pytest.raises(RuntimeError, match="^inspector (row_count|sample) failed: "):
            method(tw, "no_such_table_here")

    with pytest.raises(TypeError):
        TarnWellInspector.sample(tw, table, None)
    with pytest.raises(OverflowError):
        TarnWellInspector.sample(tw, table, -1)
    with pytest.raises(TypeError) as wrong:
        TarnWellInspector.tables("not an engine")
    assert "while processing 'tarnwell'" in wrong.value.__notes__
    with pytest.raises(TypeError) as wrong_table:
        TarnWellInspector.row_count(tw, 7)
    assert "while processing 'table'" in wrong_table.value.__notes__


def test_sqlite_internal_tables_never_listed(tmp_path):
    tw = TarnWell(f"sqlite:{tmp_path / 'internal.db'}?mode=rwc")
    assert TarnWellInspector.tables(tw) == []
    tw.execute_raw("CREATE TABLE plain (id INTEGER PRIMARY KEY AUTOINCREMENT)")  # makes sqlite_sequence
    tw.execute_raw("CREATE TABLE sqliteXnotes (id INTEGER)")  # matches the pattern's "_" as well
    tw.execute_raw("CREATE TABLE withkey (code TEXT UNIQUE)")  # an automatic index
    assert sorted(TarnWellInspector.tables(tw)) == ["plain", "withkey"]
    assert TarnWellInspector.indexes(tw, "withkey") == []
    tw.close()


def test_schema_cache_hits_invalidation_and_keys(engine, table):
    kind, tw = engine
    cache = SchemaCache()
    tables = cache.get_tables(tw)
    assert table in tables
    later = table + "_later"
    tw.execute_raw(f"CREATE TABLE {later} (k INTEGER)")
    try:
        assert cache.get_tables(tw) == tables  # served from memory
        columns = cache.get_columns(tw, table)
        assert columns == TarnWellInspector.table_info(tw, table)["columns"]
        assert [i["columns"] for i in cache.get_indexes(tw, table)] == [
            i["columns"] for i in TarnWellInspector.indexes(tw, table)]

        # Empty answers are kept too: an index made later is not seen...
        assert cache.get_indexes(tw, later) == []
        tw.execute_raw(f"CREATE INDEX {later}_k ON {later} (k)")
        assert cache.get_indexes(tw, later) == []
        # ...until the table is invalidated, which also empties the table list.
        assert cache.invalidate_table(later) is None
        assert [i["columns"] for i in cache.get_indexes(tw, later)] == [["k"]]
        assert later in cache.get_tables(tw)

        tw.execute_raw(f"ALTER TABLE {later} ADD COLUMN extra INTEGER")
        assert [c["name"] for c in cache.get_columns(tw, later)] == ["k", "extra"]
        tw.execute_raw(f"ALTER TABLE {table} ADD COLUMN note TEXT")
        assert cache.get_columns(tw, table) == columns
        assert cache.invalidate_table("never_cached") is None  # still empties the table list
        assert cache.get_columns(tw, table) == columns
        cache.invalidate_table(table)
        assert [c["name"] for c in cache.get_columns(tw, table)][-1] == "note"
        cache.invalidate()
        assert cache.get_tables(tw) == TarnWellInspector.tables(tw)

        # Refusals and missing tables are never kept.
        for _ in range(2):
            with pytest.raises(RuntimeError) as refused:
                cache.get_columns(tw, "bad name")
            assert str(refused.value).startswith("schema cache get_columns failed: configuration error: "
                                                 "invalid table name for inspection (")
            assert "bad name" not in str(refused.value)
            with pytest.raises(RuntimeError, match="^schema cache get_indexes failed: configuration error: "):
                cache.get_indexes(tw, "bad name")
        ghost = table + "_ghost"
        with pytest.raises(RuntimeError) as missing:
            cache.get_columns(tw, ghost)
        assert str(missing.value) == (f'schema cache get_columns failed: not found: table "{ghost}" '
                                      "does not exist or has no columns")
        tw.execute_raw(f"CREATE TABLE {ghost} (g INTEGER)")
        try:
            assert [c["name"] for c in cache.get_columns(tw, ghost)] == ["g"]
        finally:
            tw.execute_raw(f"DROP TABLE {ghost}")
    finally:
        tw.execute_raw(f"DROP TABLE {later}")


def test_schema_cache_time_to_live_on_a_standing_clock(engine, table):
    kind, tw = engine
    cache = SchemaCache._with_manual_clock(30)
    assert repr(cache) == "SchemaCache(ttl=Some(30.0))"
    before = cache.get_columns(tw, table)
    tables = cache.get_tables(tw)
    tw.execute_raw(f"ALTER TABLE {table} ADD COLUMN late INTEGER")
    cache._advance_clock(29.999)
    assert cache.get_columns(tw, table) == before
    cache._advance_clock(0.001)  # an entry exactly as old as the time-to-live is stale
    after = cache.get_columns(tw, table)
    assert [c["name"] for c in after] == [c["name"] for c in before] + ["late"]
    assert set(cache.get_tables(tw)) >= set(tables)
    # The replaced entry counts its age from its own store.
    tw.execute_raw(f"ALTER TABLE {table} ADD COLUMN later INTEGER")
    cache._advance_clock(29)
    assert cache.get_columns(tw, table) == after

    zero = SchemaCache._with_manual_clock(0)
    first = zero.get_columns(tw, table)
    tw.execute_raw(f"ALTER TABLE {table} ADD COLUMN latest INTEGER")
    assert [c["name"] for c in zero.get_columns(tw, table)] == [c["name"] for c in first] + ["latest"]


def test_schema_cache_keys_are_exact_and_shared_across_engines(tmp_path):
    a = TarnWell(f"sqlite:{tmp_path / 'a.db'}?mode=rwc")
    b = TarnWell(f"sqlite:{tmp_path / 'b.db'}?mode=rwc")
    a.execute_raw("CREATE TABLE items (id INTEGER)")
    b.execute_raw("CREATE TABLE other (id INTEGER, x TEXT)")
    cache = SchemaCache()
    upper = cache.get_columns(a, "Items")  # SQLite finds the table whatever the case
    a.execute_raw("ALTER TABLE items ADD COLUMN added TEXT")
    assert [c["name"] for c in cache.get_columns(a, "items")] == ["id", "added"]
    assert cache.get_columns(a, "Items") == upper  # its own key, still fresh
    # An entry does not know which database it came from.
    assert cache.get_tables(a) == ["items"]
    assert cache.get_tables(b) == ["items"]
    assert cache.get_columns(b, "items") == cache.get_columns(a, "items")
    a.close()
    b.close()


def test_schema_cache_construction_and_cache_stats():
    assert repr(SchemaCache()) == "SchemaCache(ttl=None)"
    assert repr(SchemaCache(None)) == "SchemaCache(ttl=None)"
    assert repr(SchemaCache(30)) == "SchemaCache(ttl=Some(30.0))"
    assert repr(SchemaCache(ttl_secs=0.25)) == "SchemaCache(ttl=Some(0.25))"
    assert repr(SchemaCache(0)) == "SchemaCache(ttl=Some(0.0))"
    assert SchemaCache().invalidate() is None
    for bad, shown in [(-1, "-1"), (float("nan"), "NaN"), (float("inf"), "inf"), (-0.5, "-0.5")]:
        with pytest.raises(ValueError) as refused:
            SchemaCache(bad)
        assert str(refused.value) == f"ttl_secs must be a finite, non-negative duration value (got {shown})"
    with pytest.raises(TypeError) as text:
        SchemaCache("30")
    assert "while processing 'ttl_secs'" in text.value.__notes__

    stats = CacheStats(3, 1, 0, 2, 0.75)
    assert (stats.hits, stats.misses, stats.evictions, stats.entries, stats.hit_rate) == (3, 1, 0, 2, 0.75)
    assert repr(stats) == "CacheStats(hits=3, misses=1, evictions=0, entries=2, hit_rate=0.75)"
    assert repr(CacheStats(0, 0, 0, 0, 0.756)).endswith("hit_rate=0.76)")
    assert repr(CacheStats(hits=2**64 - 1, misses=0, evictions=0, entries=0, hit_rate=1)).startswith(
        f"CacheStats(hits={2**64 - 1}, ")
    assert math.isnan(CacheStats(0, 0, 0, 0, float("nan")).hit_rate)
    with pytest.raises(OverflowError):
        CacheStats(-1, 0, 0, 0, 0.0)
    with pytest.raises(OverflowError):
        CacheStats(2**64, 0, 0, 0, 0.0)
    with pytest.raises(TypeError):
        CacheStats(1.5, 0, 0, 0, 0.0)
    with pytest.raises(TypeError):
        CacheStats(0, 0, 0, 0, "high")
    with pytest.raises(TypeError):
        CacheStats(0, 0, 0, 0)


def test_catalogue():
    names = _vantiro.__all__
    assert names.index("QueryInterceptor") + 1 == names.index("TarnWellInspector")
    assert names.index("SchemaCache") < names.index("CacheStats") < names.index("ModelRetentionPolicy")
    assert str(inspect.signature(SchemaCache)) == "(ttl_secs=None)"
    assert str(inspect.signature(CacheStats)) == "(hits, misses, evictions, entries, hit_rate)"
    assert TarnWellInspector.__doc__.startswith("Runtime schema and data inspector for TarnWell databases.")
    assert TarnWellInspector.tables.__text_signature__ == "(tarnwell)"
    assert TarnWellInspector.sample.__text_signature__ == "(tarnwell, table, limit=10)"
    assert TarnWellInspector.table_info.__doc__.endswith("Get detailed metadata for a specific table.")
    assert SchemaCache.get_columns.__text_signature__ == "($self, tarnwell, table)"
    assert SchemaCache.invalidate_table.__text_signature__ == "($self, table)"
    with pytest.raises(TypeError):
        TarnWellInspector()
    for cls in (TarnWellInspector, SchemaCache, CacheStats):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        CacheStats(0, 0, 0, 0, 0.0).extra = 1
