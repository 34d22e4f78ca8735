"""Canonical JSON text against Python's own sorted, ASCII-only json.dumps."""
import json
import random
import struct


def random_text(rng):
    out = []
    for _ in range(rng.randrange(0, 8)):
        pick = rng.random()
        if pick < 0.5:
            cp = rng.randrange(0x20, 0x7F)
        elif pick < 0.6:
            cp = rng.randrange(0, 0x20)
        elif pick < 0.85:
            cp = rng.randrange(0x80, 0xD800)
        else:
            cp = rng.randrange(0x10000, 0x110000)
        out.append(chr(cp))
    return "".join(out)


def random_float(rng):
    while True:
        value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if value == value and abs(value) != float("inf"):
            return value if rng.random() < 0.5 else round(value % 1e6, rng.randrange(0, 6))


def random_value(rng, depth=0):
    kind = rng.randrange(0, 8 if depth < 4 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randrange(-(2**63), 2**64)
    if kind == 3:
        return random_float(rng)
    if kind in (4, 5):
        return random_text(rng)
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def test_random_nested_values_match_python(driver):
    rng = random.Random(1515)
    for _ in range(400):
        value = random_value(rng)
        expected = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
        assert driver.ok(op="canonical", value=value) == expected, value


def test_delete_character_stays_unescaped(driver):
    # U+007F is ASCII: the canonical form keeps it as is, where Python escapes it.
    assert driver.ok(op="canonical", value={"k": "a\x7fb"}) == '{"k":"a\x7fb"}'
