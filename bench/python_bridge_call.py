"""What one synchronous call into the engine costs when the engine does
nothing: the bridge alone.

A `read` of a model that was never registered reaches the engine, which
answers at once with an error that the method raises. Measured for
TarnWellExpressSync (a single-threaded runtime the calling thread drives)
and TarnWellExpress (a multi-threaded runtime whose first steps the calling
thread runs itself), beside a plain Python function that raises, in one run.
Prints the median over rounds of the wall time and of the process's CPU time
(every thread's, so work handed to other threads counts) per call, and each
call's CPU time over the plain raise's.
"""
import os
import statistics
import tempfile
import time

from vantiro import TarnWellExpress, TarnWellExpressSync

CALLS = int(os.environ.get("BENCH_CALLS", "20000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))


def per_call(call):
    """Median (wall, cpu) seconds per call over the rounds."""
    walls, cpus = [], []
    for _ in range(ROUNDS):
        wall, cpu = time.perf_counter(), time.process_time()
        for _ in range(CALLS):
            try:
                call()
            except Exception:
                pass
        walls.append((time.perf_counter() - wall) / CALLS)
        cpus.append((time.process_time() - cpu) / CALLS)
    return statistics.median(walls), statistics.median(cpus)


def plain_raise():
    raise RuntimeError("model not registered")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        sync = TarnWellExpressSync(f"sqlite:{tmp}/sync.db?mode=rwc")
        express = TarnWellExpress(f"sqlite:{tmp}/async.db?mode=rwc")
        try:
            sync.read("Missing", 1)
        except Exception as e:
            print(f"an unregistered read raises {type(e).__name__}: {e}")
        results = {
            "plain Python raise": per_call(plain_raise),
            "TarnWellExpressSync.read": per_call(lambda: sync.read("Missing", 1)),
            "TarnWellExpress.read": per_call(lambda: express.read("Missing", 1)),
        }
        sync.close()
        express.close()
    base_cpu = results["plain Python raise"][1]
    print(f"one call that does no SQL, {CALLS} calls x {ROUNDS} rounds (median us per call):")
    print(f"  {'':<28}{'wall':>8}{'cpu':>8}")
    for name, (wall, cpu) in results.items():
        print(f"  {name:<28}{wall * 1e6:8.2f}{cpu * 1e6:8.2f}  ({cpu / base_cpu:.1f}x the plain raise's cpu)")


if __name__ == "__main__":
    main()
