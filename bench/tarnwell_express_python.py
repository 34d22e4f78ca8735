"""The express API from Python against its peers, in one run.

1. Create plus read by key on a SQLite file: TarnWellExpressSync and
   TarnWellExpress against Python's sqlite3 with the same statements and
   settings (WAL, synchronous=NORMAL, busy_timeout=5000, foreign_keys=ON,
   autocommit: what the engine's connections run; a create
   is the INSERT and the read-back of the row by key, as ours does), and
   against SQLAlchemy Core and ORM.
2. bulk_create of 10,000 rows on PostgreSQL against SQLAlchemy Core over
   psycopg2 (one executemany; then, like ours, the rows read back).

Run under Debian's Python 3.11 (where SQLAlchemy lives) with the build's
module on PYTHONPATH; PostgreSQL from scripts/services.sh (BUILD/services).
Prints microseconds per create+read pair and seconds per bulk load, ours
beside the peers'. The pairs are timed in rounds that take the contenders in
turn, each on a fresh file, and each contender's best round counts: on a
shared machine a single round mostly measures the load of its moment.
"""
import os
import pathlib
import tempfile
import time
import uuid

from vantiro import DataClassification, FieldType, ModelDefinition, TarnWellExpress, TarnWellExpressSync

PAIRS = int(os.environ.get("BENCH_PAIRS", "2000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
BULK = 10000
PUBLIC = DataClassification.public()
PRAGMAS = ["PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"]


def model(table):
    m = ModelDefinition("Item", table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("name", FieldType.text(), classification=PUBLIC)
    m.field("amount", FieldType.integer(), classification=PUBLIC)
    return m


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def ours_pairs(cls, path):
    ex = cls(f"sqlite:{path}?mode=rwc")
    ex.register_model(model("items"))

    def run():
        for i in range(PAIRS):
            ex.create("Item", {"id": i, "name": "n", "amount": i})
            assert ex.read("Item", i)["amount"] == i
    took = timed(run)
    ex.close()
    return took


def sqlite3_pairs(path):
    import sqlite3
    conn = sqlite3.connect(path, isolation_level=None)
    for p in PRAGMAS:
        conn.execute(p)
    conn.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount INTEGER NOT NULL)")
    conn.row_factory = lambda cur, row: dict(zip([d[0] for d in cur.description], row))
    select = "SELECT id, name, amount FROM items WHERE id = ?"

    def run():
        for i in range(PAIRS):
            conn.execute("INSERT INTO items (id, name, amount) VALUES (?, ?, ?)", (i, "n", i))
            conn.execute(select, (i,)).fetchone()
            assert conn.execute(select, (i,)).fetchone()["amount"] == i
    took = timed(run)
    conn.close()
    return took


def sqlalchemy_engine(path):
    import sqlalchemy as sa
    # One pooled connection kept open, as ours and sqlite3 keep theirs (the
    # file default would open a new connection, and run the pragmas, per session).
    engine = sa.create_engine(f"sqlite:///{path}", poolclass=sa.pool.StaticPool)

    @sa.event.listens_for(engine, "connect")
    def pragmas(dbapi_conn, _):
        for p in PRAGMAS:
            dbapi_conn.execute(p)
    return engine


def sqlalchemy_core_pairs(path):
    import sqlalchemy as sa
    engine = sqlalchemy_engine(path)
    meta = sa.MetaData()
    items = sa.Table("items", meta, sa.Column("id", sa.Integer, primary_key=True),
                     sa.Column("name", sa.Text, nullable=False), sa.Column("amount", sa.Integer, nullable=False))
    meta.create_all(engine)
    by_key = sa.select(items).where(items.c.id == sa.bindparam("k"))

    def run():
        with engine.connect() as conn:
            for i in range(PAIRS):
                with conn.begin():
                    conn.execute(items.insert(), {"id": i, "name": "n", "amount": i})
                dict(conn.execute(by_key, {"k": i}).mappings().one())
                assert dict(conn.execute(by_key, {"k": i}).mappings().one())["amount"] == i
    took = timed(run)
    engine.dispose()
    return took


def sqlalchemy_orm_pairs(path):
    import sqlalchemy as sa
    from sqlalchemy import orm
    engine = sqlalchemy_engine(path)
    base = orm.declarative_base()

    class Item(base):
        __tablename__ = "items"
        id = sa.Column(sa.Integer, primary_key=True)
        name = sa.Column(sa.Text, nullable=False)
        amount = sa.Column(sa.Integer, nullable=False)
    base.metadata.create_all(engine)

    def run():
        with orm.Session(engine, expire_on_commit=True) as session:
            for i in range(PAIRS):
                session.add(Item(id=i, name="n", amount=i))
                session.commit()
                session.expunge_all()
                assert session.get(Item, i).amount == i
    took = timed(run)
    engine.dispose()
    return took


def pg_url():
    url = os.environ.get("VANTIRO_TEST_PG_URL")
    if url:
        return url
    path = pathlib.Path(os.environ.get("BUILD", "build")) / "services" / "postgres.url"
    return path.read_text().strip() if path.exists() else None


def bulk_ours(url, table):
    ex = TarnWellExpress(url)
    ex.register_model(model(table))
    rows = [{"id": i, "name": "n", "amount": i} for i in range(BULK)]
    took = timed(lambda: ex.bulk_create("Item", rows))
    ex.execute_raw(f"DROP TABLE {table}")
    ex.close()
    return took


def bulk_sqlalchemy(url, table, read_back):
    import sqlalchemy as sa
    scheme, rest = url.split("://", 1)
    engine = sa.create_engine("postgresql+psycopg2://" + rest)
    meta = sa.MetaData()
    items = sa.Table(table, meta, sa.Column("id", sa.Integer, primary_key=True),
                     sa.Column("name", sa.Text, nullable=False), sa.Column("amount", sa.Integer, nullable=False))
    meta.create_all(engine)
    rows = [{"id": i, "name": "n", "amount": i} for i in range(BULK)]

    def run():
        with engine.begin() as conn:
            conn.execute(items.insert(), rows)
        if read_back:
            with engine.connect() as conn:
                assert len([dict(r) for r in conn.execute(sa.select(items)).mappings()]) == BULK
    took = timed(run)
    meta.drop_all(engine)
    engine.dispose()
    return took


def main():
    results = {}
    contenders = [("TarnWellExpressSync", lambda p: ours_pairs(TarnWellExpressSync, p)),
                  ("TarnWellExpress", lambda p: ours_pairs(TarnWellExpress, p)),
                  ("sqlite3", sqlite3_pairs), ("SQLAlchemy Core", sqlalchemy_core_pairs),
                  ("SQLAlchemy ORM", sqlalchemy_orm_pairs)]
    skipped = set()
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(ROUNDS):
            for name, fn in contenders:
                if name in skipped:
                    continue
                try:
                    took = fn(str(pathlib.Path(tmp) / f"{uuid.uuid4().hex}.db"))
                except ImportError as missing:
                    print(f"{name}: skipped ({missing})")
                    skipped.add(name)
                    continue
                results[name] = min(took, results.get(name, took))
    print(f"create + read by key on a SQLite file, {PAIRS} pairs, best of {ROUNDS} rounds (us per pair):")
    base = results.get("sqlite3")
    for name, took in results.items():
        ratio = f"  ({took / base:.2f}x sqlite3)" if base else ""
        print(f"  {name:<22}{took / PAIRS * 1e6:9.1f}{ratio}")

    url = pg_url()
    if url is None:
        print("bulk_create on PostgreSQL: skipped (no server; scripts/services.sh start)")
        return
    table = "bench_bulk_" + uuid.uuid4().hex[:8]
    ours = bulk_ours(url, table)
    print(f"bulk_create of {BULK} rows on PostgreSQL (s):")
    print(f"  {'TarnWellExpress':<36}{ours:8.3f}  (insert + rows read back)")
    try:
        core = bulk_sqlalchemy(url, table, True)
        core_insert = bulk_sqlalchemy(url, table, False)
        print(f"  {'SQLAlchemy Core (psycopg2)':<36}{core:8.3f}  (insert + rows read back)")
        print(f"  {'SQLAlchemy Core (psycopg2)':<36}{core_insert:8.3f}  (insert only)")
    except ImportError as missing:
        print(f"  SQLAlchemy Core: skipped ({missing})")


if __name__ == "__main__":
    main()
