"""The fenced locks from Python: InMemoryDistributedLock, SqlxDistributedLock
and Lease, their argument checks and texts, and the PostgreSQL lock across
real processes (a frozen holder, eight contenders)."""
import json
import math
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vantiro
from vantiro import (DistributedLockError, InMemoryDistributedLock, Lease, LeaseStale, LockAcquireTimeout,
                     SqlxDistributedLock)
from conftest import psql


def test_in_memory_lock_fences_and_take_overs():
    lock = InMemoryDistributedLock()
    first = lock.try_acquire("k", 0)
    assert (first.key, first.fence) == ("k", 1)
    assert len(first.holder) == 36 and first.holder == first.holder.lower() and first.holder[14] == "4"
    assert lock.extend(first, 0) == first  # expired but not taken over: still its own
    second = lock.try_acquire("k", 30.0)
    assert second.fence == 2 and second.holder != first.holder
    assert lock.try_acquire("k", 30.0) is None
    assert lock.try_acquire("", 1.0).fence == 3  # refusals consumed no fence; the empty key is a key
    for call in (lambda: lock.extend(first, 1), lambda: lock.release(first)):
        with pytest.raises(LeaseStale, match=r"^lease for key 'k' is stale \(fence 1 no longer current\)$"):
            call()
    extended = lock.extend(second, 10)
    assert extended == second and extended is not second
    assert lock.release(second) is None
    with pytest.raises(DistributedLockError):
        lock.release(second)
    assert InMemoryDistributedLock().try_acquire("k", 1).fence == 1
    assert lock.ensure_schema() is None


@pytest.mark.parametrize("wait, text", [(0, "0ns"), (0.25, "250ms")])
def test_acquire_timeout_texts(wait, text):
    lock = InMemoryDistributedLock()
    lock.try_acquire("k", 30)
    started = time.monotonic()
    with pytest.raises(LockAcquireTimeout, match=f"^lock acquire timed out for key 'k' after {text}$"):
        lock.acquire("k", 1, wait)
    assert time.monotonic() - started >= wait


def test_acquire_gets_the_key_once_released():
    lock = InMemoryDistributedLock()
    held = lock.try_acquire("k", 30)
    threading.Timer(0.1, lambda: lock.release(held)).start()
    assert lock.acquire("k", 1, 5).fence == 2
    assert lock.acquire("free", 1, 0).key == "free"


@pytest.mark.parametrize("call, exc, message", [
    (lambda l: l.try_acquire("k", -1), ValueError, "ttl_secs must be a finite, non-negative number of seconds, got -1"),
    (lambda l: l.try_acquire("k", float("nan")), ValueError, "got NaN"),
    (lambda l: l.try_acquire("k", math.inf), ValueError, "got inf"),
    (lambda l: l.try_acquire("k", -1e-7), ValueError, "got -0.0000001"),
    (lambda l: l.acquire("k", -1, -1), ValueError, "^ttl_secs "),
    (lambda l: l.acquire("k", 1, -0.5), ValueError, "^wait_secs .* got -0.5$"),
    (lambda l: l.try_acquire(b"k", 1), TypeError, None),
    (lambda l: l.try_acquire("k", "5"), TypeError, None),
    (lambda l: l.release("not a lease"), TypeError, None),
])
def test_argument_checks(call, exc, message):
    with pytest.raises(exc, match=message):
        call(InMemoryDistributedLock())
    InMemoryDistributedLock().try_acquire("k", -0.0)


def test_lease_object():
    lease = InMemoryDistributedLock().try_acquire('a"b', 1)
    assert repr(lease) == str(lease) == f'Lease(key="a\\"b", fence=1, holder="{lease.holder}")'
    with pytest.raises(TypeError):
        hash(lease)
    with pytest.raises(TypeError):
        Lease()
    with pytest.raises(TypeError):
        lease < lease


def test_sqlx_lock_basics(postgres_url, tmp_path):
    lock = SqlxDistributedLock(postgres_url)
    lease = lock.try_acquire("k", 30.0)
    assert isinstance(lease.fence, int) and lease.key == "k"
    assert lock.try_acquire("k", 30.0) is None
    with pytest.raises(LockAcquireTimeout, match="^lock acquire timed out for key 'k' after 0ns$"):
        lock.acquire("k", 1, 0)
    foreign = InMemoryDistributedLock().try_acquire("k", 1)
    with pytest.raises(LeaseStale):
        lock.release(foreign)
    assert lock.release(lease) is None
    with pytest.raises(RuntimeError):  # LeaseStale is a RuntimeError too
        lock.release(lease)
    lock.ensure_schema()
    with pytest.raises(DistributedLockError, match="^distributed-lock backend unsupported: SqlxDistributedLock "
                                                   "supports PostgreSQL only in v1$"):
        SqlxDistributedLock(f"sqlite:{tmp_path}/x.db?mode=rwc")
    with pytest.raises(RuntimeError) as unreachable:
        SqlxDistributedLock("postgres://admin:hunter2@127.0.0.1:1/app")
    assert "hunter2" not in str(unreachable.value)


# A holder that takes "k" for one second, then waits for the parent's go
# (a line on stdin) and reports what its extend, release and fenced write do.
FROZEN = r"""
import json, subprocess, sys, vantiro
url = sys.argv[1]
lock = vantiro.SqlxDistributedLock(url)
lease = lock.try_acquire("k", 1.0)
print(json.dumps({"fence": lease.fence}), flush=True)
sys.stdin.readline()
out = {}
for name, call in (("extend", lambda: lock.extend(lease, 30)), ("release", lambda: lock.release(lease))):
    try:
        call()
        out[name] = "ok"
    except vantiro.LeaseStale as e:
        out[name] = str(e)
written = subprocess.run(["psql", "-X", "-q", "-A", "-t", url, "-c",
                          f"UPDATE guarded SET writer = 'frozen', fence = {lease.fence} "
                          f"WHERE id = 1 AND fence < {lease.fence} RETURNING id"],
                         check=True, capture_output=True, text=True).stdout.strip()
out["written"] = written
print(json.dumps(out), flush=True)
"""


def test_frozen_holder_loses_the_key_to_a_higher_fence(postgres_url):
    SqlxDistributedLock(postgres_url)
    psql(postgres_url, "CREATE TABLE guarded (id INT PRIMARY KEY, writer TEXT, fence BIGINT NOT NULL)")
    psql(postgres_url, "INSERT INTO guarded VALUES (1, 'nobody', 0)")
    holder = subprocess.Popen([sys.executable, "-c", FROZEN, postgres_url], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    line = holder.stdout.readline()
    assert line, holder.stderr.read()
    old_fence = json.loads(line)["fence"]
    holder.send_signal(signal.SIGSTOP)
    try:
        lock = SqlxDistributedLock(postgres_url)
        lease = lock.acquire("k", 30, 10)  # granted once the frozen lease has expired on the server's clock
        assert lease.fence > old_fence
        assert psql(postgres_url, f"UPDATE guarded SET writer = 'new', fence = {lease.fence} "
                                  f"WHERE id = 1 AND fence < {lease.fence} RETURNING id") == [["1"]]
    finally:
        holder.send_signal(signal.SIGCONT)
    out, err = holder.communicate(input="go\n", timeout=60)
    assert holder.returncode == 0, err
    stale = f"lease for key 'k' is stale (fence {old_fence} no longer current)"
    assert json.loads(out) == {"extend": stale, "release": stale, "written": ""}
    assert psql(postgres_url, "SELECT writer, fence FROM guarded") == [["new", str(lease.fence)]]


# A contender: takes "shared" three times, recording the server time at the
# start and the end of each hold.
CONTENDER = r"""
import subprocess, sys, vantiro
url = sys.argv[1]
lock = vantiro.SqlxDistributedLock(url)
def sql(text):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", text], check=True, capture_output=True)
for _ in range(3):
    lease = lock.acquire("shared", 30, 60)
    sql(f"INSERT INTO spans (fence, started) VALUES ({lease.fence}, clock_timestamp())")
    sql(f"UPDATE spans SET ended = clock_timestamp() WHERE fence = {lease.fence}")
    lock.release(lease)
"""


def test_eight_contenders_never_overlap(postgres_url):
    SqlxDistributedLock(postgres_url)
    psql(postgres_url, "CREATE TABLE spans (fence BIGINT PRIMARY KEY, started TIMESTAMPTZ, ended TIMESTAMPTZ)")
    procs = [subprocess.Popen([sys.executable, "-c", CONTENDER, postgres_url], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=os.environ.copy()) for _ in range(8)]
    for p in procs:
        _, err = p.communicate(timeout=180)
        assert p.returncode == 0, err
    rows = psql(postgres_url, "SELECT fence, started < ended, "
                              "COALESCE(LEAD(started) OVER (ORDER BY started) >= ended, true) "
                              "FROM spans ORDER BY started")
    assert len(rows) == 24
    fences = [int(r[0]) for r in rows]
    assert fences == sorted(fences) and len(set(fences)) == 24  # fences only grow, in server time
    assert all(r[1] == "t" and r[2] == "t" for r in rows)  # each hold ends before the next begins
