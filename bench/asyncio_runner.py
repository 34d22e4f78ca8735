"""The asyncio baseline of bench_runtime: the same two workflow shapes run by a
minimal pure-Python level runner (a node semaphore, per-node inputs, outputs
and durations, levels awaited with asyncio.gather).

Prints two lines: "chain <microseconds per node>" and "level <...>".
"""
import asyncio
import sys
import time

NODES = 1000
ROUNDS = 20


async def noop(inputs):
    return inputs


async def run_node(sem, node_id, inputs, outputs, durations):
    async with sem:
        start = time.perf_counter()
        out = await noop(dict(inputs))
        outputs[node_id] = out
        durations[node_id] = time.perf_counter() - start


async def run_levels(levels, sem):
    outputs, durations = {}, {}
    for level in levels:
        await asyncio.gather(*(run_node(sem, n, {}, outputs, durations) for n in level))
    return outputs


async def measure(levels):
    sem = asyncio.Semaphore(8)
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        await run_levels(levels, sem)
        best = min(best, time.perf_counter() - start)
    return best / NODES * 1e6


def main():
    chain = [[f"n{i}"] for i in range(NODES)]
    level = [[f"n{i}" for i in range(NODES)]]
    print(f"chain {asyncio.run(measure(chain)):.3f}")
    print(f"level {asyncio.run(measure(level)):.3f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
