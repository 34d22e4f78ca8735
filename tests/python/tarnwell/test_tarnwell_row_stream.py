"""Row streams of TarnWell on a SQLite file, PostgreSQL and MariaDB: 10,000
rows read row by row and batch by batch, with a keyset key, closed, dropped
and abandoned; argument checks with their exact messages, and the class
itself."""
import gc
import sys
import threading

import pytest

from tarnwell_fixtures import mysql_url, postgres_url, table  # noqa: F401 (fixtures)
from vantiro import PoolSize, RowStream, TarnWell, TarnWellConfig, _vantiro

ROWS = 10_000


@pytest.fixture(params=["sqlite", "postgres", "mysql"])
def db(request, tmp_path, table):
    """(kind, engine, table) with ROWS rows: id 1..ROWS, grp id % 7, name "n{id}"."""
    kind = request.param
    if kind == "sqlite":
        url = f"sqlite:{tmp_path / 'stream.db'}?mode=rwc"
    else:
        url = request.getfixturevalue("postgres_url" if kind == "postgres" else "mysql_url")
    tw = TarnWell(url, config=TarnWellConfig(url, pool_size=PoolSize.fixed(2), connect_timeout_secs=5))
    tw.execute_raw(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, name VARCHAR(40))")
    for start in range(1, ROWS + 1, 1000):
        values = ", ".join(f"({i}, {i % 7}, 'n{i}')" for i in range(start, start + 1000))
        tw.execute_raw(f"INSERT INTO {table} (id, grp, name) VALUES {values}")
    yield kind, tw, table
    if kind == "mysql":
        tw.execute_raw(f"DROP TABLE IF EXISTS {table}")
    tw.close()


def test_iterated_row_by_row(db):
    _, tw, t = db
    stream = tw.stream(f"SELECT id, grp, name FROM {t} ORDER BY id", batch_size=1000)
    assert iter(stream) is stream
    rows = list(stream)
    assert [r["id"] for r in rows] == list(range(1, ROWS + 1))
    assert rows[41] == {"id": 42, "grp": 0, "name": "n42"}
    with pytest.raises(StopIteration):
        next(stream)
    assert stream.next_batch() is None
    stream.close()

    # Bound parameters, and the keyset path over a unique key.
    picked = tw.stream(f"SELECT id FROM {t} WHERE grp = ? ORDER BY id", [3], batch_size=333)
    assert [r["id"] for r in picked] == [i for i in range(1, ROWS + 1) if i % 7 == 3]
    keyed = tw.stream_keyset(f"SELECT id, name FROM {t}", key_column="id", batch_size=999)
    assert [r["id"] for r in keyed] == list(range(1, ROWS + 1))
    keyed_param = tw.stream_keyset(f"SELECT id FROM {t} WHERE grp = ?", key_column="id", params=[5], batch_size=100)
    assert [r["id"] for r in keyed_param] == [i for i in range(1, ROWS + 1) if i % 7 == 5]


def test_batches(db):
    _, tw, t = db
    with tw.stream(f"SELECT id FROM {t} ORDER BY id", batch_size=3000) as stream:
        sizes = []
        while (batch := stream.next_batch()) is not None:
            sizes.append(len(batch))
        assert sizes == [3000, 3000, 3000, 1000]
        assert stream.next_batch() is None
    # Exactly full batches: one more fetch finds nothing.
    stream = tw.stream(f"SELECT id FROM {t} WHERE id <= 4 ORDER BY id", batch_size=2)
    assert [[r["id"] for r in stream.next_batch()] for _ in range(2)] == [[1, 2], [3, 4]]
    assert stream.next_batch() is None and stream.next_batch() is None
    stream.close()
    # 0 stands for 1000; an empty result ends at once.
    stream = tw.stream(f"SELECT id FROM {t} ORDER BY id", batch_size=0)
    assert len(stream.next_batch()) == 1000
    stream.close()
    empty = tw.stream(f"SELECT id FROM {t} WHERE id < 0")
    assert list(empty) == [] and list(empty) == [] and empty.next_batch() is None
    empty.close()


def test_close_discards_buffer_and_returns_connection(db):
    _, tw, t = db
    for _ in range(3):  # more streams than the pool has connections: each close gives one back
        stream = tw.stream(f"SELECT id FROM {t} ORDER BY id", batch_size=50)
        assert next(stream) == {"id": 1}
        assert stream.close() is None
        with pytest.raises(StopIteration):
            next(stream)  # 49 rows were buffered
        assert stream.next_batch() is None and stream.close() is None
    with tw.stream(f"SELECT id FROM {t} ORDER BY id") as stream:
        with pytest.raises(ZeroDivisionError):
            with stream:
                next(stream)
                1 / 0
        assert list(stream) == []
    assert tw.execute_raw(f"SELECT COUNT(*) AS n FROM {t}") == [{"n": ROWS}]


def test_dropped_and_abandoned_streams_give_their_connection_back(db):
    kind, tw, t = db
    _vantiro._diag.capture()
    for _ in range(3):
        stream = tw.stream(f"SELECT id FROM {t} ORDER BY id", batch_size=10)
        next(stream)
        del stream  # read partly, never closed
        abandoned = tw.stream_keyset(f"SELECT id FROM {t}", key_column="id")
        del abandoned  # never read
    gc.collect()
    # With two connections in the pool, both must be back for these to run.
    with tw.stream(f"SELECT id FROM {t} ORDER BY id", batch_size=ROWS) as a, \
            tw.stream(f"SELECT id FROM {t} ORDER BY id", batch_size=ROWS) as b:
        assert len(a.next_batch()) == len(b.next_batch()) == ROWS
    dropped = [e for e in _vantiro._diag.events() if dict(e[3]).get("event") == "tarnwell.stream.dropped_without_close"]
    assert len(dropped) == (6 if kind == "postgres" else 0)


def test_one_stream_shared_by_threads(db):
    _, tw, t = db
    stream = tw.stream(f"SELECT id FROM {t} ORDER BY id", batch_size=100)
    seen = [[] for _ in range(4)]

    def drain(out):
        for row in stream:
            out.append(row["id"])

    threads = [threading.Thread(target=drain, args=(out,)) for out in seen]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert sorted(sum(seen, [])) == list(range(1, ROWS + 1))
    stream.close()


def test_keyset_over_a_key_that_is_not_unique_skips_rows(tmp_path, table):
    tw = TarnWell(f"sqlite:{tmp_path / 'k.db'}?mode=rwc")
    tw.execute_raw(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, k INTEGER)")
    tw.execute_raw(f"INSERT INTO {table} (id, k) VALUES (1, 1), (2, 1), (3, 2), (4, 2), (5, 3)")
    assert len(list(tw.stream_keyset(f"SELECT id, k FROM {table}", key_column="k", batch_size=3))) < 5
    assert len(list(tw.stream_keyset(f"SELECT id, k FROM {table}", key_column="id", batch_size=3))) == 5
    tw.close()


def test_argument_and_engine_errors(db):
    kind, tw, t = db
    cases = [
        (lambda: tw.stream(5), TypeError, "sql"),
        (lambda: tw.stream("SELECT 1", (1,)), TypeError, "params"),
        (lambda: tw.stream("SELECT 1", batch_size="x"), TypeError, "batch_size"),
        (lambda: tw.stream("SELECT 1", batch_size=-1), OverflowError, "batch_size"),
        (lambda: tw.stream_keyset("SELECT 1", key_column=5), TypeError, "key_column"),
        (lambda: tw.stream_keyset(None, key_column="id"), TypeError, "sql"),
    ]
    for call, error, argument in cases:
        with pytest.raises(error) as e:
            call()
        assert e.value.__notes__ == [f"while processing '{argument}'"]
    with pytest.raises(TypeError, match="'None' is not an instance of 'str'"):
        tw.stream(None)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'key_column'"):
        tw.stream_keyset("SELECT 1")
    with pytest.raises(TypeError, match="^cannot convert Python type 'set' to Vantiro Value$") as e:
        tw.stream(f"SELECT id FROM {t} WHERE id = ?", [{1}])
    assert not hasattr(e.value, "__notes__")
    for key in ["id; DROP TABLE x", "a b", "", "x" * 64]:
        with pytest.raises(RuntimeError, match="^stream_keyset failed: invalid SQL identifier"):
            tw.stream_keyset(f"SELECT id FROM {t}", key_column=key)
    # A statement the database refuses: at the opening on PostgreSQL (the
    # cursor is declared there), at the first fetch elsewhere; the stream then
    # stays open and a second fetch tries again.
    bad = "SELECT nothing_here FROM no_such_table"
    if kind == "postgres":
        with pytest.raises(RuntimeError, match="^stream failed: database error: "):
            tw.stream(bad)
    else:
        stream = tw.stream(bad)
        for _ in range(2):
            with pytest.raises(RuntimeError, match="^stream.next_batch failed: database error: "):
                next(stream)
        with pytest.raises(RuntimeError, match="^stream.next_batch failed: "):
            stream.next_batch()
        stream.close()
    # The engine is still whole.
    assert tw.execute_raw(f"SELECT COUNT(*) AS n FROM {t}") == [{"n": ROWS}]


def test_class_and_signatures(tmp_path):
    assert RowStream is _vantiro.RowStream and RowStream.__module__ == "vantiro"
    assert "RowStream" in _vantiro.__all__ and _vantiro.__all__.index("RowStream") == \
        _vantiro.__all__.index("RowClassificationRequiredError") + 1
    assert RowStream.__doc__.startswith("A memory-bounded streaming read over a held database connection.")
    with pytest.raises(TypeError):
        RowStream()
    with pytest.raises(TypeError):
        type("Sub", (RowStream,), {})
    assert TarnWell.stream.__text_signature__ == "($self, sql, params=None, batch_size=1000)"
    assert TarnWell.stream_keyset.__text_signature__ == "($self, sql, *, key_column, params=None, batch_size=1000)"
    assert TarnWell.stream.__doc__.splitlines()[-1] == (
        "Opens a memory-bounded streaming read over a held pooled connection.")
    assert RowStream.next_batch.__text_signature__ == "($self)"
    assert RowStream.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_value=None, _traceback=None)"

    tw = TarnWell(f"sqlite:{tmp_path / 'c.db'}?mode=rwc")
    before = sys.getrefcount(tw)
    stream = tw.stream("SELECT 1 AS one")
    assert sys.getrefcount(stream) == 2
    with stream as entered:
        assert entered is stream
        assert list(stream) == [{"one": 1}]
    with pytest.raises(AttributeError):
        stream.extra = 1
    del stream, entered
    gc.collect()
    assert sys.getrefcount(tw) == before
    tw.close()
