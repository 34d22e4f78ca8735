"""TarnWell on real databases: SQLite file, in-memory SQLite, PostgreSQL and
MariaDB. Registration with table creation, raw SQL in its five forms, tenant
confinement of hand-written SQL, pool sizing, status and close; SQLAlchemy
(Debian's, under /usr/bin/python3) reads what the engine wrote and writes
what the engine reads."""
import asyncio
import json
import subprocess
import threading

import pytest

from tarnwell_fixtures import backend, mysql_url, postgres_url, table  # noqa: F401 (fixtures)
from vantiro import (FieldType, LazyTarnWell, ModelDefinition, NodeRegistry, PoolSize, QueryInterceptor, TarnWell,
                     TarnWellConfig, TenantContext)

PEER_PYTHON = "/usr/bin/python3"


def orders(table):
    m = ModelDefinition("Order", table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("tenant_id", FieldType.text(), index=True)
    m.field("name", FieldType.text(), nullable=True)
    m.field("total", FieldType.float(), nullable=True, index=True)
    return m


@pytest.fixture
def engine(backend, table):
    kind, url = backend
    tw = TarnWell(url, auto_migrate=True)
    tw.register_model(orders(table))
    yield kind, tw
    if kind == "mysql":
        tw.execute_raw(f"DROP TABLE IF EXISTS {table}")
    tw.close()


def test_raw_sql_round_trip(engine, table):
    kind, tw = engine
    assert tw.execute_raw(f"INSERT INTO {table} (id, tenant_id, name, total) VALUES (?, ?, ?, ?)",
                          [1, "acme", "first", 2.5]) == []
    tw.execute_raw(f"INSERT INTO {table} (id, tenant_id, name, total) VALUES (?, ?, ?, ?)", [2, "other", None, 4.0])
    rows = tw.execute_raw(f"SELECT id, name, total FROM {table} ORDER BY id")
    assert rows == [{"id": 1, "name": "first", "total": 2.5}, {"id": 2, "name": None, "total": 4.0}]
    assert tw.execute_lightweight(f"SELECT id FROM {table} WHERE id = ?", [2]) == [{"id": 2}]
    count = f"SELECT COUNT(*) AS n FROM {table}"
    assert tw.execute_raw(count, None) == tw.execute_raw(count, []) == tw.execute_raw(count) == [{"n": 2}]
    update = f"UPDATE {table} SET name = ? WHERE id = ? AND name IS NULL"
    assert tw.execute_raw_params_affected(update, ["late", 2]) == 1
    assert tw.execute_raw_params_affected(update, ["late", 2]) == 0

    # The engine's own blocking bridge: from this thread, another thread and an asyncio worker.
    query = f"SELECT id, name FROM {table} ORDER BY id"
    expected = tw.execute_raw(query)
    out = {}
    t = threading.Thread(target=lambda: out.update(thread=tw.execute_raw_blocking(query)))
    t.start()
    t.join()

    async def from_loop():
        return await asyncio.to_thread(tw.execute_lightweight_blocking, query)
    assert tw.execute_raw_blocking(query) == out["thread"] == asyncio.run(from_loop()) == expected


def test_raw_sql_errors(engine, table):
    _, tw = engine
    with pytest.raises(TypeError) as e:
        tw.execute_raw("SELECT 1", (1,))
    assert e.value.__notes__ == ["while processing 'params'"]
    with pytest.raises(TypeError, match="^cannot convert Python type 'set' to Vantiro Value$"):
        tw.execute_raw(f"INSERT INTO {table} (id, tenant_id) VALUES (?, ?)", [9, {1}])
    assert tw.execute_raw(f"SELECT id FROM {table} WHERE id = 9") == []
    with pytest.raises(RuntimeError, match="^SQL execution failed: "):
        tw.execute_raw("SELECT * FROM no_such_table_here")
    with pytest.raises(RuntimeError, match=r"^SQL execution failed \(blocking\): "):
        tw.execute_raw_blocking("SELECT * FROM no_such_table_here")
    with pytest.raises(RuntimeError, match="^lightweight SQL execution failed: "):
        tw.execute_lightweight("SELECT * FROM no_such_table_here")
    with pytest.raises(TypeError) as e:
        tw.execute_raw(b"SELECT 1")
    assert e.value.__notes__ == ["while processing 'sql'"]


TENANTS = ["acme", "x' OR '1'='1", "acme%", "", "ümlaut ✓"]


def test_tenant_isolation_through_the_interceptor(engine, table):
    _, tw = engine
    insert = f"INSERT INTO {table} (id, name) VALUES (?, ?)"
    for i, tenant in enumerate(TENANTS, start=1):
        out = QueryInterceptor(TenantContext(tenant)).intercept_query(insert)
        assert out["params"] == [json.dumps(tenant, ensure_ascii=False)]
        # The tenant placeholder comes first in the row.
        tw.execute_raw(out["sql"], [tenant, i, f"row-{i}"])
        tw.execute_raw(out["sql"], [tenant, 100 + i, f"more-{i}"])
    for i, tenant in enumerate(TENANTS, start=1):
        qi = QueryInterceptor(TenantContext(tenant))
        select = qi.intercept_query(f"SELECT id FROM {table} WHERE name LIKE ? ORDER BY id")
        assert tw.execute_raw(select["sql"], ["%-%", tenant]) == [{"id": i}, {"id": 100 + i}]
        delete = qi.intercept_query(f"DELETE FROM {table} WHERE id >= ?")
        assert tw.execute_raw_params_affected(delete["sql"], [100, tenant]) == 1
    assert sorted(r["tenant_id"] for r in tw.execute_raw(f"SELECT tenant_id FROM {table}")) == sorted(TENANTS)


def test_registration_and_tables(engine, table):
    kind, tw = engine
    assert tw.registered_models == tw._registered_models == ["Order"]
    assert [m.table_name for m in tw.models] == [table] and tw.models[0] is not tw.models[0]
    assert repr(tw) == 'TarnWell(url="[REDACTED]", models=1)'
    assert tw.create_tables() is None and tw.create_tables() is None
    with pytest.raises(RuntimeError, match="^model registration failed: model definition error: model has no fields"):
        tw.register_model(ModelDefinition("Empty", "empty_t"))
    with pytest.raises(TypeError) as e:
        tw.register_model("Order")
    assert e.value.__notes__ == ["while processing 'model'"]
    assert tw.health_check() and tw.is_connected()
    status = tw.pool_status()
    assert list(status) == ["pool_size", "idle"] and status["pool_size"] >= status["idle"]
    assert tw.resolve_pool_size(PoolSize.fixed(0)) == 0
    assert tw.resolve_pool_size(PoolSize.per_worker(0)) == 1
    if kind == "memory":
        assert repr(tw.config.pool_size) == "PoolSize.fixed(1)"
    registry = NodeRegistry()
    assert tw.register_nodes(registry) is None
    with pytest.raises(TypeError):
        tw.register_nodes({})


def test_auto_pool_size_on_sqlite(tmp_path, monkeypatch):
    for name in ["WEB_CONCURRENCY", "UVICORN_WORKERS", "WORKERS"]:
        monkeypatch.delenv(name, raising=False)
    tw = TarnWell(f"sqlite:{tmp_path / 'p.db'}?mode=rwc")
    assert tw.resolve_pool_size() == 3
    monkeypatch.setenv("WEB_CONCURRENCY", "4")
    assert tw.resolve_pool_size(PoolSize.auto_()) == 2
    assert repr(tw.config.pool_size) == "PoolSize.Auto"
    tw.close()


def test_close_and_without_auto_migrate(tmp_path, table):
    url = f"sqlite:{tmp_path / 'c.db'}?mode=rwc"
    tw = TarnWell(url)
    tw.register_model(orders(table))
    with pytest.raises(RuntimeError):
        tw.execute_raw(f"SELECT * FROM {table}")
    tw.create_tables()
    assert tw.execute_raw(f"SELECT * FROM {table}") == []
    assert tw.close() is None and tw.close() is None
    assert not tw.is_connected() and not tw.health_check() and tw.pool_metrics() is None


def test_construction_errors_and_lazy(tmp_path):
    with pytest.raises(RuntimeError, match="^TarnWell connection failed: .*unrecognized database URL scheme"):
        TarnWell("ftp://user:secret@host/db")
    with pytest.raises(TypeError) as e:
        TarnWell("sqlite::memory:", config="x")
    assert e.value.__notes__ == ["while processing 'config'"]
    lazy = LazyTarnWell(f"sqlite:{tmp_path / 'lazy.db'}?mode=rwc")
    assert repr(lazy) == "LazyTarnWell(initialized=False)" and not lazy.is_initialized
    assert lazy.get() is None and lazy.get() is None
    assert repr(lazy) == "LazyTarnWell(initialized=True)"
    broken = LazyTarnWell("postgres://nobody@127.0.0.1:1/none")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^failed to initialize TarnWell: "):
            broken.get()
    assert not broken.is_initialized


def test_config_record():
    with pytest.warns(DeprecationWarning):
        c = TarnWellConfig("postgres://u:pw@h/db")
        assert c.max_connections is None
    assert (repr(c.pool_size), c.max_lifetime_secs, c.idle_timeout_secs, c.min_connections) == \
        ("PoolSize.Auto", 1800, None, 1)
    assert repr(c) == "TarnWellConfig(url=[REDACTED], pool_size=PoolSize.Auto, min=1)"
    assert c.database_url_redacted() == "postgres://***@h/db" and c.database_url == "postgres://u:pw@h/db"
    with pytest.warns(DeprecationWarning, match="max_connections argument is deprecated"):
        assert repr(TarnWellConfig("sqlite::memory:", max_connections=20).pool_size) == "PoolSize.fixed(20)"
    with pytest.raises(ValueError, match="^max_connections and pool_size both set"):
        TarnWellConfig("sqlite::memory:", max_connections=7, pool_size=7)
    assert repr(TarnWellConfig("x", pool_size=7).pool_size) == "PoolSize.fixed(7)"
    assert repr(TarnWellConfig("x", pool_size="auto").pool_size) == "PoolSize.Auto"
    with pytest.raises(ValueError, match=r'^invalid pool_size string: "AUTO" \(expected "auto"\)$'):
        TarnWellConfig("x", pool_size="AUTO")
    for bad in [-1, 1.5, [1]]:
        with pytest.raises(ValueError, match='^pool_size must be a PoolSize, int, or "auto"$'):
            TarnWellConfig("x", pool_size=bad)
    with pytest.warns(DeprecationWarning, match="pool_recycle is deprecated"):
        assert TarnWellConfig("x", pool_recycle=60).max_lifetime_secs == 60
    with pytest.warns(DeprecationWarning, match="pool_timeout is deprecated"):
        assert TarnWellConfig("x", pool_timeout=5).connect_timeout_secs == 5
    assert TarnWellConfig("x", credential_refresh_interval_secs=-1).min_connections == 1
    with pytest.raises(ValueError, match=r"^credential_refresh_interval_secs must be a finite, non-negative "
                                         r"duration value \(got -1\)$"):
        TarnWellConfig("x", credential_provider=lambda: "x", credential_refresh_interval_secs=-1)
    with pytest.raises(ValueError, match="^invalid pg_type_mode"):
        TarnWellConfig("x", pg_type_mode="Native")
    with pytest.raises(OverflowError):
        TarnWellConfig("x", min_connections=-1)
    assert str(PoolSize.fixed(3)) == repr(PoolSize.fixed(3)) == "PoolSize.fixed(3)"
    assert repr(PoolSize.Auto) == "PoolSize.Auto"
    with pytest.raises(TypeError):
        PoolSize()
    test = TarnWellConfig.test()
    assert (test.database_url, test.auto_migrate, test.test_mode, test.leak_detection_threshold_secs) == \
        ("sqlite::memory:", True, True, 0)


def test_config_drives_the_connection(tmp_path, table):
    url = f"sqlite:{tmp_path / 'cfg.db'}?mode=rwc"
    tw = TarnWell("sqlite::memory:", config=TarnWellConfig(url, auto_migrate=True, test_mode=True))
    tw.register_model(orders(table))
    tw.execute_raw(f"INSERT INTO {table} (id, tenant_id) VALUES (1, 'a')")
    assert tw.database_url_redacted() == url.split("?")[0] or "cfg.db" in tw.database_url_redacted()
    assert tw.pool_metrics() is None
    tw.close()
    again = TarnWell(url)
    assert again.execute_raw(f"SELECT id FROM {table}") == [{"id": 1}]
    again.close()


PEER = r"""
import json, sys
import sqlalchemy as sa
args = json.loads(sys.stdin.read())
engine = sa.create_engine(args["url"])
with engine.begin() as conn:
    rows = [dict(r._mapping) for r in conn.execute(sa.text(f"SELECT id, tenant_id, name, total FROM {args['table']} ORDER BY id"))]
    conn.execute(sa.text(f"INSERT INTO {args['table']} (id, tenant_id, name, total) VALUES (:id, :t, :n, :v)"),
                 {"id": 50, "t": "peer", "n": "from sqlalchemy", "v": 1.25})
print(json.dumps({"version": sa.__version__, "rows": rows}))
"""


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_sqlalchemy_reads_and_writes_our_tables(kind, request, tmp_path, table):
    if kind == "sqlite":
        path = tmp_path / "peer.db"
        url, peer_url = f"sqlite:{path}?mode=rwc", f"sqlite:///{path}"
    else:
        url = request.getfixturevalue("postgres_url")
        peer_url = "postgresql+psycopg2://" + url.split("://", 1)[1]
    tw = TarnWell(url, auto_migrate=True)
    tw.register_model(orders(table))
    tw.execute_raw(f"INSERT INTO {table} (id, tenant_id, name, total) VALUES (?, ?, ?, ?)", [1, "acme", "ours", 9.5])
    done = subprocess.run([PEER_PYTHON, "-c", PEER], input=json.dumps({"url": peer_url, "table": table}),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["version"].startswith("1.4")
    assert seen["rows"] == [{"id": 1, "tenant_id": "acme", "name": "ours", "total": 9.5}]
    assert tw.execute_raw(f"SELECT name, total FROM {table} WHERE id = ?", [50]) == [
        {"name": "from sqlalchemy", "total": 1.25}]
    tw.close()


def test_credential_provider_supplies_the_connection_string(postgres_url, table):
    calls = []

    def provider():
        calls.append(1)
        return postgres_url

    config = TarnWellConfig("postgres://nobody@127.0.0.1:1/absent", credential_provider=provider, auto_migrate=True)
    tw = TarnWell("unused", config=config)
    tw.register_model(orders(table))
    assert tw.execute_raw(f"SELECT COUNT(*) AS n FROM {table}") == [{"n": 0}] and calls
    assert "nobody" not in repr(tw)
    tw.close()
    for bad, text in [(lambda: 1 / 0, "credential provider callback failed"),
                      (lambda: 5, "credential provider callback returned a non-string value"),
                      (lambda: "postgres://a\0b@h/d", "credential provider callback returned a DSN containing a null byte")]:
        with pytest.raises(RuntimeError) as e:
            TarnWell("unused", config=TarnWellConfig("postgres://nobody@127.0.0.1:1/absent", credential_provider=bad))
        assert str(e.value).startswith("TarnWell connection failed: ") and text in str(e.value)


def test_failed_auto_migration_keeps_the_model_registered(postgres_url, table):
    tw = TarnWell(postgres_url, auto_migrate=True)
    model = orders(table)
    model.field("team_id", FieldType.integer(), nullable=True, references=("no_such_teams", "id"))
    with pytest.raises(RuntimeError, match="^auto-migrate create table failed: "):
        tw.register_model(model)
    assert tw.registered_models == ["Order"]
    with pytest.raises(RuntimeError, match="^create table failed: "):
        tw.create_tables()
    tw.close()


def test_warnings_turned_into_errors_stop_construction():
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="max_connections argument is deprecated"):
            TarnWellConfig("sqlite::memory:", max_connections=5)
        with pytest.raises(DeprecationWarning, match="max_overflow"):
            TarnWellConfig("sqlite::memory:", max_overflow=10)
