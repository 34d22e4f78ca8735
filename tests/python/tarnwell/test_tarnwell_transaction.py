"""Transactions from Python on a SQLite file, PostgreSQL and MariaDB:
TarnWellTransaction (from TarnWell.transaction and transaction_with_tenant)
and TarnWellTransactionSync (a transaction of the synchronous express
facade) as context managers committing and rolling back, with the effects
checked from another connection; dropped unfinished; the finished and spent
states; argument checks with their exact messages, and the classes
themselves."""
import gc
import sys
import threading

import pytest

from tarnwell_fixtures import mysql_url, postgres_url, table  # noqa: F401 (fixtures)
from vantiro import (PoolSize, TarnWell, TarnWellConfig, TarnWellExpress, TarnWellExpressSync, TarnWellTransaction,
                     TarnWellTransactionSync, _vantiro)

FINISHED = "^transaction already committed or rolled back$"


@pytest.fixture(params=["sqlite", "postgres", "mysql"])
def db(request, tmp_path, table):
    """(kind, url, engine, observer, table): the engine with one pooled
    connection, so a transaction that does not give its connection back blocks
    the next; the observer is a second engine on the same database."""
    kind = request.param
    if kind == "sqlite":
        url = f"sqlite:{tmp_path / 'tx.db'}?mode=rwc"
    else:
        url = request.getfixturevalue("postgres_url" if kind == "postgres" else "mysql_url")
    tw = TarnWell(url, config=TarnWellConfig(url, pool_size=PoolSize.fixed(1), connect_timeout_secs=5))
    tw.execute_raw(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, name VARCHAR(40))")
    observer = TarnWell(url)
    yield kind, url, tw, observer, table
    if kind == "mysql":
        observer.execute_raw(f"DROP TABLE IF EXISTS {table}")
    observer.close()
    tw.close()


def ids(observer, t):
    return [r["id"] for r in observer.execute_raw(f"SELECT id FROM {t} ORDER BY id")]


def test_with_block_commits_and_rolls_back(db):
    _, _, tw, observer, t = db
    with tw.transaction() as tx:
        assert isinstance(tx, TarnWellTransaction) and not tx.is_finished
        assert tx.execute_raw(f"INSERT INTO {t} (id, name) VALUES (?, ?)", [1, "one"]) == []
        assert tx.execute_raw(f"SELECT id, name FROM {t}") == [{"id": 1, "name": "one"}]
        assert ids(observer, t) == []  # not yet committed
    assert tx.is_finished and repr(tx) == "TarnWellTransaction(finished=True)"
    assert ids(observer, t) == [1]

    with pytest.raises(ValueError, match="^boom$"):
        with tw.transaction() as tx:
            tx.execute_raw(f"INSERT INTO {t} (id, name) VALUES (2, 'two')")
            raise ValueError("boom")
    assert tx.is_finished and ids(observer, t) == [1]

    # Only None means "no exception": False rolls back too.
    tx = tw.transaction()
    tx.execute_raw(f"INSERT INTO {t} (id) VALUES (3)")
    assert repr(tx) == "TarnWellTransaction(finished=False)"
    assert tx.__exit__(False) is False and tx.is_finished
    tx = tw.transaction()
    tx.execute_raw(f"INSERT INTO {t} (id) VALUES (4)")
    assert tx.__exit__(None, None, None) is False
    assert ids(observer, t) == [1, 4]


def test_finished_transactions(db):
    _, _, tw, observer, t = db
    with tw.transaction() as tx:
        tx.execute_raw(f"INSERT INTO {t} (id) VALUES (1)")
        assert tx.commit() is None
        with pytest.raises(RuntimeError, match=FINISHED):
            tx.commit()
        with pytest.raises(RuntimeError, match=FINISHED):
            tx.rollback()
        with pytest.raises(RuntimeError, match=FINISHED):
            tx.execute_raw("SELECT 1")
    assert tx.__exit__() is False and tx.__enter__() is tx
    tx = tw.transaction()
    tx.execute_raw(f"INSERT INTO {t} (id) VALUES (2)")
    assert tx.rollback() is None and tx.is_finished
    assert ids(observer, t) == [1]


def test_dropped_unfinished_is_rolled_back_and_its_connection_reused(db):
    _, _, tw, observer, t = db
    for i in range(3):  # one pooled connection: each drop must give it back
        tx = tw.transaction()
        tx.execute_raw(f"INSERT INTO {t} (id) VALUES (?)", [i])
        del tx
        gc.collect()
    tenant_tx = tw.transaction_with_tenant("acme")
    tenant_tx.execute_raw(f"INSERT INTO {t} (id) VALUES (9)")
    del tenant_tx
    assert ids(observer, t) == []
    with tw.transaction() as tx:
        tx.execute_raw(f"INSERT INTO {t} (id) VALUES (5)")
    assert ids(observer, t) == [5]


def test_express_transactions(db):
    _, url, _, observer, t = db
    ex = TarnWellExpress(url)
    with ex.transaction() as tx:
        assert isinstance(tx, TarnWellTransaction) and tx.tenant_id is None
        tx.execute_raw(f"INSERT INTO {t} (id, name) VALUES (1, 'one')")
        assert ids(observer, t) == []
    first, second = ex.transaction(), ex.transaction()  # each call begins its own
    second.execute_raw(f"INSERT INTO {t} (id) VALUES (2)")
    first.rollback()
    second.commit()
    assert ids(observer, t) == [1, 2]
    ex.close()
    with pytest.raises(RuntimeError, match="^failed to begin transaction: "):
        ex.transaction()


def test_tenant_transactions(db):
    _, _, tw, observer, t = db
    tx = tw.transaction_with_tenant("acme")
    assert tx.tenant_id == "acme"
    tx.execute_raw(f"INSERT INTO {t} (id, name) VALUES (1, 'acme row')")
    tx.commit()
    assert tx.tenant_id is None and ids(observer, t) == [1]
    with tw.transaction_with_tenant("") as empty:
        assert empty.tenant_id == ""
    with tw.transaction() as plain:
        assert plain.tenant_id is None
    with pytest.raises(TypeError) as e:
        tw.transaction_with_tenant(5)
    assert e.value.__notes__ == ["while processing 'tenant_id'"]


def test_argument_and_engine_errors(db):
    kind, _, tw, observer, t = db
    with tw.transaction() as tx:
        for args, name in [((5,), "sql"), (("SELECT 1", (1,)), "params"), (("SELECT 1", "x"), "params")]:
            with pytest.raises(TypeError) as e:
                tx.execute_raw(*args)
            assert e.value.__notes__ == [f"while processing '{name}'"]
        with pytest.raises(TypeError, match="^cannot convert Python type 'object' to Vantiro Value$"):
            tx.execute_raw(f"INSERT INTO {t} (id, name) VALUES (?, ?)", [7, object()])
        if kind != "postgres":  # a failed statement aborts a PostgreSQL transaction
            with pytest.raises(RuntimeError, match="^transaction execute failed: database error: "):
                tx.execute_raw("SELECT * FROM no_such_table_here")
        tx.execute_raw(f"INSERT INTO {t} (id) VALUES (8)")
    assert ids(observer, t) == [8]
    with pytest.raises(TypeError):
        tw.transaction(1)


def test_placeholders_on_postgres(postgres_url, table):
    tw = TarnWell(postgres_url)
    with tw.transaction() as tx:
        assert tx.execute_raw(f"CREATE TABLE {table} (a INTEGER, b TEXT)") == []
        tx.execute_raw(f"INSERT INTO {table} (a, b) VALUES (?, ?)", [1, "first"])
        assert tx.execute_raw(f"SELECT a, b, '?' AS q FROM {table} WHERE a = ? AND b = ?", [1, "first"]) == [
            {"a": 1, "b": "first", "q": "?"}]
        assert tx.execute_raw("SELECT 1 AS a, 2 AS a") == [{"a": 2}]
    tw.close()


def test_failed_commit_leaves_the_transaction_spent(postgres_url, table):
    tw = TarnWell(postgres_url)
    tw.execute_raw(f"CREATE TABLE {table}_p (id INTEGER PRIMARY KEY)")
    tw.execute_raw(f"CREATE TABLE {table} (id INTEGER, pid INTEGER REFERENCES {table}_p (id) "
                   "DEFERRABLE INITIALLY DEFERRED)")

    def orphan():
        tx = tw.transaction()
        tx.execute_raw(f"INSERT INTO {table} (id, pid) VALUES (1, 99)")  # checked only at commit
        return tx

    tx = orphan()
    with pytest.raises(RuntimeError, match="^transaction commit failed: database error: "):
        tx.commit()
    assert not tx.is_finished and repr(tx) == "TarnWellTransaction(finished=False)"
    spent = "transaction already committed or rolled back"
    with pytest.raises(RuntimeError, match=f"^transaction rollback failed: {spent}$"):
        tx.rollback()
    with pytest.raises(RuntimeError, match=f"^transaction execute failed: {spent}$"):
        tx.execute_raw("SELECT 1")
    with pytest.raises(RuntimeError, match=f"^transaction commit failed: {spent}$"):
        tx.__exit__()
    assert tx.__exit__(RuntimeError) is False and tx.is_finished  # leaving by an exception finishes it

    with pytest.raises(RuntimeError, match="^transaction commit failed: database error: "):
        with orphan():
            pass
    assert tw.execute_raw(f"SELECT COUNT(*) AS n FROM {table}") == [{"n": 0}]
    tw.close()


def test_threads_share_one_transaction(db):
    _, _, tw, observer, t = db
    with tw.transaction() as tx:
        def insert(first):
            for i in range(first, first + 25):
                tx.execute_raw(f"INSERT INTO {t} (id) VALUES (?)", [i])
        threads = [threading.Thread(target=insert, args=(n * 100,)) for n in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    assert len(ids(observer, t)) == 100


def test_begin_fails_after_close(tmp_path):
    tw = TarnWell(f"sqlite:{tmp_path / 'c.db'}?mode=rwc")
    tw.close()
    with pytest.raises(RuntimeError, match="^failed to begin transaction: "):
        tw.transaction()
    with pytest.raises(RuntimeError, match="^failed to begin tenant transaction: "):
        tw.transaction_with_tenant("acme")


# --- TarnWellTransactionSync ------------------------------------------------------------


def sync_transaction(url):
    # The facade object may go at once: the transaction keeps what it needs.
    return TarnWellExpressSync(url).transaction()


def test_sync_transaction(db):
    _, url, _, observer, t = db
    observer.execute_raw(f"INSERT INTO {t} (id, name) VALUES (1, 'a'), (2, 'b')")
    with sync_transaction(url) as tx:
        assert isinstance(tx, TarnWellTransactionSync) and not tx.is_finished
        assert repr(tx) == "TarnWellTransactionSync(finished=False)"
        assert tx.execute_raw(f"UPDATE {t} SET name = 'z'") == 2  # no params: the affected count
        assert tx.execute_raw(f"UPDATE {t} SET name = 'y' WHERE id = ?", [1]) == []
        assert tx.execute_raw(f"SELECT name FROM {t} WHERE id = ?", [1]) == [{"name": "y"}]
        assert tx.execute_raw(f"INSERT INTO {t} (id) VALUES (3)", []) == []
    assert tx.is_finished and repr(tx) == "TarnWellTransactionSync(finished=True)"
    assert ids(observer, t) == [1, 2, 3]
    assert observer.execute_raw(f"SELECT name FROM {t} WHERE id = 2") == [{"name": "z"}]

    with pytest.raises(KeyError):
        with sync_transaction(url) as tx:
            tx.execute_raw(f"DELETE FROM {t}")
            raise KeyError("x")
    assert tx.is_finished and ids(observer, t) == [1, 2, 3]
    for call in [tx.commit, tx.rollback, lambda: tx.execute_raw("SELECT 1")]:
        with pytest.raises(RuntimeError, match=FINISHED):
            call()
    assert tx.__exit__() is False and tx.__enter__() is tx

    tx = sync_transaction(url)
    tx.execute_raw(f"DELETE FROM {t}")
    assert tx.rollback() is None and tx.is_finished
    tx = sync_transaction(url)
    tx.execute_raw(f"DELETE FROM {t} WHERE id = 3")
    assert tx.commit() is None
    for _ in range(2):
        dropped = sync_transaction(url)
        dropped.execute_raw(f"DELETE FROM {t}")
        del dropped  # rolled back
    assert ids(observer, t) == [1, 2]


def test_sync_transaction_errors(db):
    kind, url, _, observer, t = db
    with sync_transaction(url) as tx:
        for args, name in [((5,), "sql"), (("SELECT 1", (1,)), "params")]:
            with pytest.raises(TypeError) as e:
                tx.execute_raw(*args)
            assert e.value.__notes__ == [f"while processing '{name}'"]
        with pytest.raises(TypeError, match="^cannot convert Python type 'set' to Vantiro Value$"):
            tx.execute_raw(f"INSERT INTO {t} (id) VALUES (?)", [{1}])
        if kind != "postgres":
            with pytest.raises(RuntimeError, match="^transaction execute failed: database error: "):
                tx.execute_raw("DELETE FROM no_such_table_here")
        tx.execute_raw(f"INSERT INTO {t} (id) VALUES (6)")
    assert ids(observer, t) == [6]


def test_classes_and_signatures(tmp_path):
    for cls, doc in [(TarnWellTransaction, "A database transaction with context manager support."),
                     (TarnWellTransactionSync, "Synchronous database transaction with context manager support.")]:
        assert cls.__module__ == "builtins" and cls.__doc__.startswith(doc)
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.execute_raw.__text_signature__ == "($self, sql, params=None)"
        assert cls.execute_raw.__doc__.endswith("Execute raw SQL within this transaction.")
        assert cls.__exit__.__text_signature__ == "($self, exc_type=None, _exc_val=None, _exc_tb=None)"
        assert cls.__exit__.__doc__.endswith("Context manager exit: commits on success, rolls back on exception.")
        assert cls.commit.__doc__.endswith("Commit the transaction.")
        assert cls.is_finished.__doc__ == "Whether the transaction has been committed or rolled back."
    assert TarnWellTransaction.tenant_id.__doc__ == "The tenant ID (if this is a tenant-scoped transaction)."
    assert not hasattr(TarnWellTransactionSync, "tenant_id")
    assert TarnWell.transaction_with_tenant.__text_signature__ == "($self, tenant_id)"
    assert TarnWell.transaction_with_tenant.__doc__.endswith("Begin a new tenant-scoped database transaction.")
    names = list(_vantiro.__all__)
    assert names.index("TarnWellTransaction") == names.index("FilterCondition") + 1
    assert names.index("TarnWellTransactionSync") > names.index("AggregateSpec")

    url = f"sqlite:{tmp_path / 'r.db'}?mode=rwc"
    tw = TarnWell(url)
    before = sys.getrefcount(tw)
    for make in [tw.transaction, lambda: tw.transaction_with_tenant("t"), lambda: sync_transaction(url)]:
        tx = make()
        assert sys.getrefcount(tx) == 2
        with tx as entered:
            assert entered is tx
        with pytest.raises(AttributeError):
            tx.extra = 1
        del tx, entered
    gc.collect()
    assert sys.getrefcount(tw) == before
    tw.close()
