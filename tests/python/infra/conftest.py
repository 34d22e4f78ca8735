"""Databases for the durable-store tests: a SQLite file in the test's folder,
or a fresh PostgreSQL database on the server that scripts/services.sh runs
(created for the test and dropped after it)."""
import os
import pathlib
import subprocess
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]


def postgres_admin_url():
    url = os.environ.get("VANTIRO_TEST_PG_URL")
    if url:
        return url
    path = ROOT / os.environ.get("BUILD", "build") / "services" / "postgres.url"
    return path.read_text().strip() if path.exists() else None


def psql(url, sql):
    """Runs SQL with the psql tool; the rows as lists of texts."""
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                         check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


@pytest.fixture
def postgres_url():
    admin = postgres_admin_url()
    if admin is None:
        if os.environ.get("VANTIRO_REQUIRE_SERVICES") not in (None, "", "0"):
            pytest.fail("PostgreSQL is not up (scripts/services.sh)")
        pytest.skip("PostgreSQL not running: start it with scripts/services.sh start")
    name = "vt_py_" + uuid.uuid4().hex[:12]
    psql(admin, f"CREATE DATABASE {name}")
    yield admin.rsplit("/", 1)[0] + "/" + name
    psql(admin, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture(params=["sqlite", "postgres"])
def database_url(request, tmp_path):
    """A pool URL of either backend."""
    if request.param == "sqlite":
        return f"sqlite:{tmp_path / 'stores.db'}?mode=rwc"
    return request.getfixturevalue("postgres_url")
