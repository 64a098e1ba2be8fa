#!/usr/bin/env python3
"""Writes a seeded synthetic pair of large incompressible files, as large
game and media assets are: OLD random, NEW the same with small overwrites,
inserts of new random bytes and deletes.

  bench/make_large_pair.py OLD NEW [MIB] [SEED]     (default 200 MiB, seed 14)
"""
import random
import sys


def main():
    old_path, new_path = sys.argv[1], sys.argv[2]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 14
    size = mib << 20
    rng = random.Random(seed)
    old = bytearray(rng.randbytes(size))
    with open(old_path, "wb") as f:
        f.write(old)
    edits = ([("overwrite", rng.randrange(size)) for _ in range(2000)] +
             [("insert", rng.randrange(size)) for _ in range(50)] +
             [("delete", rng.randrange(size)) for _ in range(50)])
    edits.sort(key=lambda e: e[1])
    out = []
    at = 0
    for kind, pos in edits:
        if pos < at:
            continue
        out.append(old[at:pos])
        at = pos
        if kind == "overwrite":
            n = rng.randint(1, 16)
            out.append(rng.randbytes(n))
            at += n
        elif kind == "insert":
            out.append(rng.randbytes(rng.randint(16, 4096)))
        else:
            at += rng.randint(16, 4096)
    out.append(old[at:])
    with open(new_path, "wb") as f:
        for part in out:
            f.write(part)


if __name__ == "__main__":
    main()
