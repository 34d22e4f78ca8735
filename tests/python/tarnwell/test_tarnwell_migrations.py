"""Schema migrations from Python on a SQLite file, PostgreSQL and MariaDB,
each a database of the test's own: planning with exact statements,
versions, descriptions and checksums, applying, listing, status, rolling
back and applying again, the refusal texts, and the tracking table and
migrated tables read back by sqlite3, psql and the mariadb client."""
import hashlib
import re
import sqlite3

import pytest

from tarnwell_fixtures import mysql_database_url, mysql_url, postgres_url, read_psql, run_mariadb  # noqa: F401
from vantiro import FieldType, Migration, MigrationManager, ModelDefinition, TarnWell, _vantiro

RFC3339_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00")


@pytest.fixture(params=["sqlite", "postgres", "mysql"])
def database(request, tmp_path):
    """(kind, URL) of an empty database of this test's own."""
    kind = request.param
    if kind == "sqlite":
        return kind, f"sqlite:{tmp_path / 'migrations.db'}?mode=rwc"
    if kind == "postgres":
        return kind, request.getfixturevalue("postgres_url")
    return kind, request.getfixturevalue("mysql_database_url")


def read_back(kind, url, sql):
    """Rows of `sql` as lists of texts, read by the database's own client."""
    if kind == "sqlite":
        path = url[len("sqlite:"):].split("?", 1)[0]
        with sqlite3.connect(path) as conn:
            return [[None if v is None else str(v) for v in row] for row in conn.execute(sql)]
    if kind == "postgres":
        return read_psql(url, sql)
    return run_mariadb(url, sql)


def columns_of(kind, url, table):
    if kind == "sqlite":
        return [row[1] for row in read_back(kind, url, f"PRAGMA table_info({table})")]
    where = "table_schema = 'public'" if kind == "postgres" else "table_schema = DATABASE()"
    return [row[0] for row in read_back(kind, url, f"SELECT column_name FROM information_schema.columns "
                                                   f"WHERE {where} AND table_name = '{table}' ORDER BY ordinal_position")]


def q(kind, name):
    return f"`{name}`" if kind == "mysql" else f'"{name}"'


def users(with_visits=False):
    m = ModelDefinition("User", "users")
    m.field("id", FieldType.uuid(), primary_key=True)
    m.field("email", FieldType.text(), unique=True, index=True)
    if with_visits:
        m.field("visits", FieldType.integer())
    return m


def checksum(statements):
    return hashlib.sha256("".join(s + "\n" for s in statements).encode()).hexdigest()


# MariaDB keys no TEXT column and pads utf8mb4_bin: a keyed text column is a
# VARCHAR(255) in the server's binary no-pad collation, picked when the
# statement runs, and an index is made only when the server lacks it. The
# table's own set is utf8mb4 whatever the server's default.
MYSQL_CREATE_USERS = [
    "SET @vantiro_collation = COALESCE((SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE "
    "COLLATION_NAME IN ('utf8mb4_nopad_bin', 'utf8mb4_0900_bin') ORDER BY COLLATION_NAME LIMIT 1), 'utf8mb4_bin')",
    "SET @vantiro_ddl = REPLACE('CREATE TABLE IF NOT EXISTS `users` (`id` CHAR(36) PRIMARY KEY, `email` VARCHAR(255) "
    "CHARACTER SET utf8mb4 COLLATE @@KEY_COLLATION@@ NOT NULL UNIQUE) DEFAULT CHARACTER SET utf8mb4', "
    "'@@KEY_COLLATION@@', @vantiro_collation)",
    "PREPARE vantiro_ddl_stmt FROM @vantiro_ddl",
    "EXECUTE vantiro_ddl_stmt",
    "DEALLOCATE PREPARE vantiro_ddl_stmt",
    "SET @vantiro_ddl = (SELECT IF(COUNT(*) = 0, 'CREATE INDEX `idx_users_email` ON `users` (`email`)', 'DO 0') "
    "FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'users' AND "
    "index_name = 'idx_users_email')",
    "PREPARE vantiro_ddl_stmt FROM @vantiro_ddl",
    "EXECUTE vantiro_ddl_stmt",
    "DEALLOCATE PREPARE vantiro_ddl_stmt",
]


def create_users_sql(kind):
    if kind == "mysql":
        return MYSQL_CREATE_USERS
    return ['CREATE TABLE IF NOT EXISTS "users" ("id" TEXT PRIMARY KEY, "email" TEXT NOT NULL UNIQUE)',
            'CREATE INDEX IF NOT EXISTS "idx_users_email" ON "users" ("email")']


def test_generate_apply_list_status_rollback_and_apply_again(database):
    kind, url = database
    manager = MigrationManager()
    tw = TarnWell(url)
    tw.register_model(users())

    # Planned, nothing written yet.
    plan = manager.generate_migration(tw)
    assert isinstance(plan, Migration)
    assert plan.up_sql == create_users_sql(kind)
    assert plan.down_sql == [f"DROP TABLE IF EXISTS {q(kind, 'users')}"]
    assert re.fullmatch(r"\d{8}_\d{6}_create_users", plan.version)
    assert plan.description == "1 new table(s)"
    assert plan.checksum == checksum(plan.up_sql)
    assert plan.applied_at is None
    assert repr(plan) == f'Migration(version="{plan.version}", description="1 new table(s)", applied=false)'
    assert columns_of(kind, url, "users") == []
    assert manager.status(tw) == {"applied_count": 0, "last_applied_version": None, "has_pending": True,
                                  "pending_count": 1}
    twin = manager.generate_migration(tw)  # the same changes, most likely in the same second

    # Applied: the table is there, recorded with its statements and checksum.
    assert manager.apply(plan, tw) is None
    assert plan.applied_at is None  # the object passed in is not changed
    assert columns_of(kind, url, "users") == ["id", "email"]
    # The clients print a stored statement list across lines: it is read with
    # its line feeds turned into "|".
    newline = {"sqlite": "CHAR(10)", "postgres": "CHR(10)", "mysql": "CHAR(10)"}[kind]
    recorded = read_back(kind, url, f"SELECT version, description, checksum, REPLACE(up_sql, {newline}, '|'), "
                                    f"down_sql FROM _vantiro_migrations")
    assert recorded == [[plan.version, "1 new table(s)", plan.checksum, "|---|".join(plan.up_sql), plan.down_sql[0]]]
    [listed] = manager.list_applied(tw)
    assert (listed.version, listed.description, listed.up_sql, listed.down_sql, listed.checksum) == (
        plan.version, plan.description, plan.up_sql, plan.down_sql, plan.checksum)
    assert RFC3339_UTC.fullmatch(listed.applied_at), listed.applied_at
    assert repr(listed).endswith("applied=true)")
    assert manager.status(tw) == {"applied_count": 1, "last_applied_version": plan.version, "has_pending": False,
                                  "pending_count": 0}

    # Applying the same version again is refused before any statement runs.
    refused = f'apply migration failed: migration failed: migration version "{plan.version}" has already been applied'
    with pytest.raises(RuntimeError) as again:
        manager.apply(plan, tw)
    assert str(again.value) == refused
    if twin.version == plan.version:
        with pytest.raises(RuntimeError, match="has already been applied"):
            manager.apply(twin, tw)
    with pytest.raises(RuntimeError) as nothing:
        manager.generate_migration(tw)
    assert str(nothing.value) == ("generate_migration failed: migration failed: "
                                  "no schema differences found \u2014 nothing to migrate")

    # Rolled back: table and record go; the kept plan applies again.
    assert manager.rollback(plan.version, tw) is None
    assert columns_of(kind, url, "users") == []
    assert manager.list_applied(tw) == []
    with pytest.raises(RuntimeError) as unknown:
        manager.rollback(plan.version, tw)
    assert str(unknown.value) == (f'rollback migration failed: migration failed: migration version "{plan.version}" '
                                  "not found in tracking table")
    manager.apply(plan, tw)
    assert columns_of(kind, url, "users") == ["id", "email"]
    assert [m.version for m in manager.list_applied(tw)] == [plan.version]
    tw.close()


def test_added_column_then_rollback_newest_first(database):
    kind, url = database
    manager = MigrationManager()
    first = TarnWell(url)
    first.register_model(users())
    create = manager.generate_migration(first)
    manager.apply(create, first)
    first.execute_raw("INSERT INTO users (id, email) VALUES (?, ?)", ["u1", "a@example.com"])

    grown = TarnWell(url)
    grown.register_model(users(with_visits=True))
    add = manager.generate_migration(grown)
    integer = "INTEGER" if kind == "sqlite" else "BIGINT"
    assert add.up_sql == [f"ALTER TABLE {q(kind, 'users')} ADD COLUMN {q(kind, 'visits')} {integer} NOT NULL DEFAULT 0"]
    assert add.down_sql == [f"ALTER TABLE {q(kind, 'users')} DROP COLUMN {q(kind, 'visits')}"]
    assert re.fullmatch(r"\d{8}_\d{6}_add_visits_users", add.version)
    assert add.description == "1 new column(s)"
    assert grown.execute_raw("SELECT COUNT(*) AS n FROM users") == [{"n": 1}]
    manager.apply(add, grown)
    assert columns_of(kind, url, "users") == ["id", "email", "visits"]
    assert read_back(kind, url, "SELECT visits FROM users") == [["0"]]
    status = manager.status(grown)
    assert (status["applied_count"], status["has_pending"]) == (2, False)
    assert status["last_applied_version"] == max(create.version, add.version)

    manager.rollback(add.version, grown)
    assert columns_of(kind, url, "users") == ["id", "email"]
    assert manager.status(grown)["pending_count"] == 1
    manager.rollback(create.version, grown)
    assert columns_of(kind, url, "users") == []
    first.close()
    grown.close()


def test_a_failing_statement_stops_the_migration_and_records_nothing(database):
    kind, url = database
    manager = MigrationManager()
    tw = TarnWell(url)
    tw.register_model(users())
    plan = manager.generate_migration(tw)
    # A view of the name appears meanwhile: the CREATE TABLE passes (the name
    # exists), the CREATE INDEX fails (a view takes no index).
    tw.execute_raw("CREATE VIEW users AS SELECT 1 AS id")
    with pytest.raises(RuntimeError) as failed:
        manager.apply(plan, tw)
    failing = "EXECUTE vantiro_ddl_stmt" if kind == "mysql" else plan.up_sql[1]
    statement = failing.replace('"', '\\"')
    prefix = f'apply migration failed: migration failed: failed to apply migration "{plan.version}" at statement "{statement}": '
    assert str(failed.value).startswith(prefix), str(failed.value)
    assert manager.list_applied(tw) == []
    assert read_back(kind, url, "SELECT COUNT(*) FROM _vantiro_migrations") == [["0"]]
    tw.close()


def test_only_modified_columns_give_an_empty_migration(database):
    kind, url = database
    manager = MigrationManager()
    tw = TarnWell(url)
    key = "INTEGER" if kind == "sqlite" else "BIGINT"
    tw.execute_raw(f"CREATE TABLE counters (id {key} PRIMARY KEY, n TEXT)")
    m = ModelDefinition("Counter", "counters")
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("n", FieldType.integer())
    tw.register_model(m)
    plan = manager.generate_migration(tw)
    assert (plan.up_sql, plan.down_sql) == ([], [])
    assert re.fullmatch(r"\d{8}_\d{6}_schema_change", plan.version)
    assert plan.description == "1 modified column(s)"
    assert plan.checksum == hashlib.sha256(b"").hexdigest()
    manager.apply(plan, tw)
    assert manager.status(tw) == {"applied_count": 1, "last_applied_version": plan.version, "has_pending": True,
                                  "pending_count": 1}
    tw.close()


def test_fresh_database_and_lenient_reading_of_tracking_rows(database):
    kind, url = database
    manager = MigrationManager()
    tw = TarnWell(url)
    with pytest.raises(RuntimeError, match="^generate_migration failed: migration failed: no schema differences"):
        manager.generate_migration(tw)
    assert manager.list_applied(tw) == []  # and the tracking table now exists
    assert manager.status(tw) == {"applied_count": 0, "last_applied_version": None, "has_pending": False,
                                  "pending_count": 0}
    assert read_back(kind, url, "SELECT COUNT(*) FROM _vantiro_migrations") == [["0"]]

    # A time that does not parse reads as None; blank statements are dropped.
    tw.execute_raw("INSERT INTO _vantiro_migrations (version, description, checksum, up_sql, down_sql, applied_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)", ["v1", "hand-made", "c", "A\n---\n \n---\nB", "", "yesterday"])
    tw.execute_raw("INSERT INTO _vantiro_migrations (version, description, checksum, up_sql, down_sql, applied_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)", ["v2", "offset", "c", "X", "Y", "2025-03-01T12:30:00.5+02:00"])
    one, two = manager.list_applied(tw)
    assert (one.version, one.up_sql, one.down_sql, one.applied_at) == ("v1", ["A", "B"], [], None)
    assert (two.version, two.up_sql, two.down_sql, two.applied_at) == ("v2", ["X"], ["Y"],
                                                                       "2025-03-01T10:30:00.500+00:00")
    assert manager.status(tw)["last_applied_version"] == "v2"
    tw.close()


def test_classes_and_argument_errors(tmp_path):
    manager = MigrationManager()
    assert manager.table_name == "_vantiro_migrations"
    assert repr(manager) == 'MigrationManager(table="_vantiro_migrations")'
    assert MigrationManager.apply.__text_signature__ == "($self, migration, tarnwell)"
    assert MigrationManager.rollback.__text_signature__ == "($self, version, tarnwell)"
    with pytest.raises(TypeError):
        Migration()
    for cls in (Migration, MigrationManager):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.__module__ == "builtins"
    names = _vantiro.__all__
    assert names.index("Migration") + 1 == names.index("MigrationManager")
    assert names.index("TarnWell") < names.index("MigrationManager") < names.index("SchemaCache")

    tw = TarnWell(f"sqlite:{tmp_path / 'args.db'}?mode=rwc")
    with pytest.raises(TypeError) as not_engine:
        manager.generate_migration("sqlite::memory:")
    assert "while processing 'tarnwell'" in getattr(not_engine.value, "__notes__", [])
    with pytest.raises(TypeError) as not_migration:
        manager.apply("20250101_000000_x", tw)
    assert "while processing 'migration'" in getattr(not_migration.value, "__notes__", [])
    with pytest.raises(TypeError):
        manager.rollback(1, tw)
    with pytest.raises(TypeError):
        manager.status()
    tw.close()
