"""The peer of bench_sql_query_node: all rows of the bench table as dicts.

Usage: sql_query_rows.py sqlite FILE ROUNDS | sql_query_rows.py postgres URL ROUNDS
Prints the best round's seconds. PostgreSQL through psycopg2 with
RealDictCursor, SQLite through the standard sqlite3 module with a row factory
that makes a dict of each row.
"""
import sys
import time

QUERY = "SELECT id, f, b, s, y FROM bench_rows"


def dict_factory(cursor, row):
    names = [d[0] for d in cursor.description]
    return dict(zip(names, row))


def main():
    backend, target, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if backend == "sqlite":
        import sqlite3
        conn = sqlite3.connect(target)
        conn.row_factory = dict_factory

        def fetch():
            return conn.execute(QUERY).fetchall()
    else:
        import psycopg2
        import psycopg2.extras
        conn = psycopg2.connect(target)
        conn.autocommit = True

        def fetch():
            with conn.cursor(cursor_factory=psycopg2.extras.RealDictCursor) as cur:
                cur.execute(QUERY)
                return cur.fetchall()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        rows = fetch()
        best = min(best, time.perf_counter() - start)
        assert len(rows) == 100000, len(rows)
    print(f"{best:.6f}")


if __name__ == "__main__":
    main()
