"""DataMaskingNode over 10 MB of mixed text (card numbers, e-mail addresses,
phone numbers, keys among words of several scripts) beside Python's `re`
applying the same six patterns in the same order with the same partial
masks, in the same run; the two outputs must be equal."""
import random
import re
import time

from vantiro import _vantiro

PATTERNS = [
    ("credit_card", r"\b(\d{4})[- ]?(\d{4})[- ]?(\d{4})[- ]?(\d{4})\b"),
    ("ssn", r"\b(\d{3})-(\d{2})-(\d{4})\b"),
    ("email", r"\b([a-zA-Z0-9._%+-]+)@([a-zA-Z0-9.-]+\.[a-zA-Z]{2,})\b"),
    ("phone", r"(?:\+1)?[ -]?\(?(\d{3})\)?[ -]?(\d{3})[ -]?(\d{4})\b"),
    ("ip_address", r"\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b"),
    ("api_key", r"\b(sk-|pk-|key_|token_|bearer )[a-zA-Z0-9_-]{16,}\b"),
]
WORDS = ["the", "quick", "данные", "βήτα", "数据", "نص", "brown", "fox", "déjà", "vu", "Straße", "日本語"]


def make_text(size, seed=7):
    rnd = random.Random(seed)
    parts, total = [], 0
    while total < size:
        roll = rnd.random()
        if roll < 0.02:
            piece = " ".join(f"{rnd.randrange(10000):04d}" for _ in range(4))
        elif roll < 0.04:
            piece = f"user{rnd.randrange(1000)}@example{rnd.randrange(9)}.com"
        elif roll < 0.06:
            piece = f"{rnd.randrange(100, 999)}-{rnd.randrange(100, 999)}-{rnd.randrange(1000, 9999)}"
        elif roll < 0.07:
            piece = "sk-" + "".join(rnd.choice("abcdefghijklmnop0123456789") for _ in range(24))
        elif roll < 0.08:
            piece = f"10.{rnd.randrange(256)}.{rnd.randrange(256)}.{rnd.randrange(256)}"
        else:
            piece = rnd.choice(WORDS)
        parts.append(piece)
        total += len(piece.encode()) + 1
    return " ".join(parts)


def partial(match):
    raw = match.group(0).encode()
    keep = 0
    for ch in match.group(0):
        width = len(ch.encode())
        if keep + width > 4:
            break
        keep += width
    return raw[:keep].decode() + "*" * (len(raw) - keep)


def peer(text):
    count = 0
    for _, expression in PATTERNS:
        text, n = re.subn(expression, partial, text)
        count += n
    return text, count


def main():
    text = make_text(10 * 1024 * 1024)
    size_mb = len(text.encode()) / 1e6
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("DataMaskingNode", "m", {})
    flow = builder.build(registry)

    best_ours = best_peer = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        ours = runtime.execute(flow, {"data": text})["results"]["m"]
        best_ours = min(best_ours, time.perf_counter() - start)
        start = time.perf_counter()
        theirs, count = peer(text)
        best_peer = min(best_peer, time.perf_counter() - start)
    assert ours["masked_data"] == theirs and ours["mask_count"] == count, "outputs differ"
    print(f"data masking, {size_mb:.1f} MB, {count} values masked: "
          f"DataMaskingNode {size_mb / best_ours:.1f} MB/s, Python re {size_mb / best_peer:.1f} MB/s, "
          f"{best_peer / best_ours:.2f}x (aim 3x)")


if __name__ == "__main__":
    main()
