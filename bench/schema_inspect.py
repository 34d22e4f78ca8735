"""The columns and indexes of 50 tables read through TarnWellInspector and
through a warm SchemaCache, beside SQLAlchemy's inspect(engine) on the same
SQLite file and the same PostgreSQL database, in the same run.

SQLAlchemy's Inspector keeps what it has read: a new one per round is the
cold figure (as the inspector's, which keeps nothing), the same one read a
second time the warm figure (as the cache's). Each figure is the best of
the rounds, for all 50 tables. PostgreSQL is measured when scripts/services.sh
runs it (VANTIRO_TEST_PG_URL or $BUILD/services/postgres.url)."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import uuid

import sqlalchemy

from vantiro import SchemaCache, TarnWell, TarnWellInspector

TABLES = [f"bench_t{i:02d}" for i in range(50)]
ROUNDS = 7
ROOT = pathlib.Path(__file__).resolve().parents[1]


def best(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def make_tables(tw):
    for name in TABLES:
        tw.execute_raw(f"CREATE TABLE {name} (id BIGINT PRIMARY KEY, name TEXT NOT NULL, total REAL, "
                       f"note TEXT DEFAULT 'none')")
        tw.execute_raw(f"CREATE INDEX {name}_name ON {name} (name)")
        tw.execute_raw(f"CREATE UNIQUE INDEX {name}_total ON {name} (total, name)")


def inspector_pass(tw):
    for name in TABLES:
        columns = TarnWellInspector.table_info(tw, name)["columns"]
        indexes = TarnWellInspector.indexes(tw, name)
        assert len(columns) == 4 and len(indexes) >= 2, (name, columns, indexes)


def cache_pass(cache, tw):
    for name in TABLES:
        columns = cache.get_columns(tw, name)
        indexes = cache.get_indexes(tw, name)
        assert len(columns) == 4 and len(indexes) >= 2


def sqlalchemy_pass(inspector):
    for name in TABLES:
        columns = inspector.get_columns(name)
        indexes = inspector.get_indexes(name)
        assert len(columns) == 4 and len(indexes) >= 2, (name, columns, indexes)


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.1f} us"
    return f"{seconds * 1e3:9.2f} ms"


def measure(label, tw, engine):
    inspector = best(lambda: inspector_pass(tw))
    cache = SchemaCache()
    cache_pass(cache, tw)
    warm = best(lambda: cache_pass(cache, tw), rounds=ROUNDS * 10)
    peer_cold = best(lambda: sqlalchemy_pass(sqlalchemy.inspect(engine)))
    kept = sqlalchemy.inspect(engine)
    sqlalchemy_pass(kept)
    peer_warm = best(lambda: sqlalchemy_pass(kept), rounds=ROUNDS * 10)
    print(f"schema_inspect {label:<10} 50 tables, columns+indexes | TarnWellInspector {fmt(inspector)}"
          f"  vs SQLAlchemy inspect(engine) {fmt(peer_cold)} | warm SchemaCache {fmt(warm)}"
          f"  vs SQLAlchemy warm Inspector {fmt(peer_warm)}")


def postgres_admin_url():
    url = os.environ.get("VANTIRO_TEST_PG_URL")
    if url:
        return url
    path = ROOT / os.environ.get("BUILD", "build") / "services" / "postgres.url"
    return path.read_text().strip() if path.exists() else None


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "schema.db"
        tw = TarnWell(f"sqlite:{path}?mode=rwc")
        make_tables(tw)
        engine = sqlalchemy.create_engine(f"sqlite:///{path}")
        measure("sqlite", tw, engine)
        engine.dispose()
        tw.close()

    admin = postgres_admin_url()
    if admin is None:
        print("schema_inspect postgres: skipped (PostgreSQL not running: scripts/services.sh start)")
        return
    name = "vt_bench_" + uuid.uuid4().hex[:10]
    subprocess.run(["psql", "-X", "-q", admin, "-c", f"CREATE DATABASE {name}"], check=True, capture_output=True)
    try:
        url = admin.rsplit("/", 1)[0] + "/" + name
        tw = TarnWell(url)
        make_tables(tw)
        engine = sqlalchemy.create_engine(url.replace("postgres://", "postgresql+psycopg2://", 1)
                                          .replace("postgresql://", "postgresql+psycopg2://", 1))
        measure("postgres", tw, engine)
        engine.dispose()
        tw.close()
    finally:
        subprocess.run(["psql", "-X", "-q", admin, "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"],
                       check=False, capture_output=True)


if __name__ == "__main__":
    sys.exit(main())
