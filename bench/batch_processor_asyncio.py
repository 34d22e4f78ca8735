"""The asyncio peer of bench_batch_processor: the batch processor's work in
plain asyncio. Items are split into batches; each batch is one gather of one
task per item, a shared semaphore lets `concurrency` of them work at once,
and each task wraps its item as {"item": item, "status": "processed"} (its
JSON form: bytes as base64 text, non-finite floats as None) or fails on None.

Usage: batch_processor_asyncio.py [ITEMS CONCURRENCY BATCH_SIZE ROUNDS]
(default 1000000 16 100 1). Prints "seconds <best round>" and "processed <count>".
"""
import asyncio
import base64
import math
import sys
import time


def json_form(value):
    if isinstance(value, bytes):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, list):
        return [json_form(v) for v in value]
    if isinstance(value, dict):
        return {k: json_form(v) for k, v in value.items()}
    return value


def process_item(item):
    if item is None:
        raise ValueError("cannot process null item")
    return {"item": json_form(item), "status": "processed"}


async def item_task(item, sem):
    async with sem:
        try:
            return True, process_item(item)
        except ValueError as e:
            return False, str(e)


async def process(items, concurrency, batch_size):
    sem = asyncio.Semaphore(concurrency)
    results, errors = [], []
    start = time.perf_counter()
    for first in range(0, len(items), batch_size):
        batch = items[first:first + batch_size]
        for ok, value in await asyncio.gather(*(item_task(i, sem) for i in batch)):
            if ok:
                results.append(value)
            else:
                errors.append({"error": value})
    return time.perf_counter() - start, len(results)


def main():
    args = sys.argv[1:5] if len(sys.argv) >= 5 else ["1000000", "16", "100", "1"]
    count, concurrency, batch_size, rounds = (int(a) for a in args)
    items = list(range(count))
    best, processed = float("inf"), 0
    for _ in range(rounds):
        seconds, processed = asyncio.run(process(items, concurrency, batch_size))
        best = min(best, seconds)
    print(f"seconds {best:.6f}")
    print(f"processed {processed}")


if __name__ == "__main__":
    main()
