"""Databases for the database-framework tests (imported by the test modules,
under a name of their own): a SQLite file in the test's
folder, an in-memory SQLite database, a fresh PostgreSQL database on the
server that scripts/services.sh runs (created for the test and dropped after
it) and the MariaDB server's test database (tables named per test); the
caller clearance reset around each test, and the orders model the express
tests share."""
import os
import pathlib
import subprocess
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
BACKENDS = ["sqlite", "memory", "postgres", "mysql"]


def service_url(variable, file_name):
    url = os.environ.get(variable)
    if url:
        return url
    path = ROOT / os.environ.get("BUILD", "build") / "services" / file_name
    return path.read_text().strip() if path.exists() else None


def require(url, what):
    if url is None:
        if os.environ.get("VANTIRO_REQUIRE_SERVICES") not in (None, "", "0"):
            pytest.fail(f"{what} is not up (scripts/services.sh)")
        pytest.skip(f"{what} not running: start it with scripts/services.sh start")
    return url


def run_psql(url, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", sql], check=True, capture_output=True)


@pytest.fixture
def postgres_url():
    admin = require(service_url("VANTIRO_TEST_PG_URL", "postgres.url"), "PostgreSQL")
    name = "vt_tw_" + uuid.uuid4().hex[:12]
    run_psql(admin, f"CREATE DATABASE {name}")
    yield admin.rsplit("/", 1)[0] + "/" + name
    run_psql(admin, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture
def mysql_url():
    return require(service_url("VANTIRO_TEST_MYSQL_URL", "mariadb.url"), "MariaDB")


@pytest.fixture(params=BACKENDS)
def backend(request, tmp_path):
    """(kind, URL) of each backend."""
    kind = request.param
    if kind == "sqlite":
        return kind, f"sqlite:{tmp_path / 'tarnwell.db'}?mode=rwc"
    if kind == "memory":
        return kind, "sqlite::memory:"
    if kind == "postgres":
        return kind, request.getfixturevalue("postgres_url")
    return kind, request.getfixturevalue("mysql_url")


@pytest.fixture(autouse=True)
def public_clearance():
    """Each test starts and leaves the thread at the public clearance (for the
    modules that import it)."""
    from vantiro import reset_caller_clearance
    reset_caller_clearance()
    yield
    reset_caller_clearance()


def orders(table, name="Order"):
    """Orders with a Public status and amount, a PII e-mail, soft-deleted."""
    from vantiro import DataClassification, FieldType, ModelDefinition
    m = ModelDefinition(name, table)
    m.field("id", FieldType.integer(), primary_key=True)
    m.field("status", FieldType.text(), classification=DataClassification.public())
    m.field("amount", FieldType.integer(), nullable=True, classification=DataClassification.public())
    m.field("email", FieldType.text(), nullable=True, classification=DataClassification.pii())
    m.soft_delete()
    return m


@pytest.fixture
def table():
    """A table name of this test's own (the MariaDB database is shared)."""
    return "t_" + uuid.uuid4().hex[:12]


@pytest.fixture
def mysql_database_url(mysql_url):
    """A MariaDB database of this test's own (created for it, dropped after
    it), for tests that need the whole database to themselves."""
    from vantiro import TarnWell
    name = "vt_tw_" + uuid.uuid4().hex[:12]
    admin = TarnWell(mysql_url)
    admin.execute_raw(f"CREATE DATABASE {name}")
    yield mysql_url.rsplit("/", 1)[0] + "/" + name
    admin.execute_raw(f"DROP DATABASE IF EXISTS {name}")
    admin.close()


def run_mariadb(url, sql):
    """The rows of `sql` read with the mariadb client (tab-separated, no
    header), over TLS as the server requires."""
    from urllib.parse import unquote, urlparse
    u = urlparse(url)
    env = dict(os.environ, MYSQL_PWD=unquote(u.password or ""))
    out = subprocess.run(["mariadb", "--no-defaults", "-h", u.hostname, "-P", str(u.port), "-u", unquote(u.username),
                          "--ssl", "--ssl-verify-server-cert=0", "-N", "-B", "-r", "-D", u.path.lstrip("/"),
                          "-e", sql], env=env, check=True, capture_output=True, text=True)
    return [line.split("\t") for line in out.stdout.splitlines()]


def read_psql(url, sql):
    """The rows of `sql` read with psql (unaligned, tab-separated, no header)."""
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                         check=True, capture_output=True, text=True)
    return [line.split("\t") for line in out.stdout.splitlines()]
