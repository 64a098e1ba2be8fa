#!/usr/bin/env python3
"""Writes a seeded pair of one large archive, as a game ships its packed
assets: OLD is a run of entries of incompressible bytes (a keyed AES-CTR
stream from openssl, fast at any size) closed by a table of contents of
fixed-width lines; NEW is the same archive after an update:

  - some entries moved to other places in the archive,
  - parts of some entries overwritten with new bytes (a few MB in all, with
    a hundred small overwrites among them, as patched headers are),
  - a few new entries inserted (a few MB),
  - the table of contents written again for the new offsets.

Nothing is deleted: apart from the changed and inserted bytes every byte of
NEW is found in OLD. The unchanged entries are copied from OLD in the
kernel (copy_file_range), so a pair of several GiB takes about as long as
writing it.

  bench/make_archive_pair.py OLD NEW [SIZE] [SEED]
      SIZE: OLD's exact size, bytes or with K, M or G (default 6G); seed 28
Prints one line saying what was changed.
"""
import os
import random
import subprocess
import sys

LINE = 64  # one table-of-contents line: name, offset, size


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("IB").rstrip("B")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def toc(entries):
    """entries: (name, offset, size) in file order."""
    head = b"SPAK-TOC %08d\n" % len(entries)
    lines = [b"%-30s %016x %015x\n" % (n.encode(), o, s) for n, o, s in entries]
    assert all(len(x) == LINE for x in lines)
    return head + b"".join(lines)


def copy_range(src, dst, off, n):
    while n:
        done = os.copy_file_range(src, dst, n, off)
        if done <= 0:
            raise OSError("copy_file_range stopped short")
        off += done
        n -= done


def main():
    old_path, new_path = sys.argv[1], sys.argv[2]
    size = parse_size(sys.argv[3]) if len(sys.argv) > 3 else 6 << 30
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 28
    rng = random.Random(seed)

    # Entry sizes come from one seeded stream whatever SIZE is; the table
    # is sized for as many entries as SIZE could hold and padded, so OLD is
    # exactly SIZE bytes.
    sizes = []
    def count(limit):
        total = n = 0
        while total < limit:
            if n == len(sizes):
                sizes.append(rng.randint(64 << 10, 16 << 20))
            total += sizes[n]
            n += 1
        return n
    room = len(toc([])) + LINE * count(size)
    data = size - room
    n = count(data)
    offsets, at = [], 0
    for i in range(n):
        length = min(sizes[i], data - at)
        offsets.append(("asset_%05d" % i, at, length))
        at += length
    rng = random.Random(seed + 1)  # the edits, whatever SIZE drew above

    key = "%032x" % random.Random(seed).getrandbits(128)
    with open(old_path, "wb") as f:
        subprocess.run(
            "openssl enc -aes-128-ctr -nosalt -K %s -iv %032x </dev/zero"
            " 2>/dev/null | head -c %d" % (key, 0, data),
            shell=True, stdout=f, check=True)
        f.write(toc(offsets).ljust(room, b" "))
    assert os.path.getsize(old_path) == size

    # The new order: entries moved, new ones inserted.
    order = [("old", i) for i in range(n)]
    moved = rng.sample(range(n), min(12, n // 3))
    for i in moved:
        order.remove(("old", i))
        order.insert(rng.randrange(len(order) + 1), ("old", i))
    inserted = 0
    for k in range(6):
        length = rng.randint(256 << 10, 1 << 20)
        order.insert(rng.randrange(len(order) + 1), ("new", k, length))
        inserted += length
    # Overwrites, per entry: (offset in the entry, new bytes), none
    # overlapping another.
    patches = {}
    changed = places = 0
    for big in [True] * 24 + [False] * 100:
        i = rng.randrange(n)
        length = offsets[i][2]
        want = rng.randint(16 << 10, 256 << 10) if big else rng.randint(1, 64)
        want = min(want, length)
        at = rng.randrange(length - want + 1)
        fresh = rng.randbytes(want)
        if any(at < a + len(b) and a < at + want for a, b in patches.get(i, [])):
            continue
        patches.setdefault(i, []).append((at, fresh))
        changed += want
        places += 1

    new_entries = []
    with open(old_path, "rb") as src, open(new_path, "wb", buffering=0) as dst:
        s, d = src.fileno(), dst.fileno()
        for item in order:
            pos = dst.tell()
            if item[0] == "new":
                _, k, length = item
                dst.write(rng.randbytes(length))
                new_entries.append(("added_%02d" % k, pos, length))
                continue
            name, off, length = offsets[item[1]]
            at = 0
            for p_at, p_bytes in sorted(patches.get(item[1], [])):
                copy_range(s, d, off + at, p_at - at)
                dst.write(p_bytes)
                at = p_at + len(p_bytes)
            copy_range(s, d, off + at, length - at)
            new_entries.append((name, pos, length))
        dst.write(toc(new_entries))
    print("old %d bytes in %d entries; new %d bytes: %d entries moved, %d bytes"
          " overwritten in %d places, %d bytes in 6 new entries"
          % (size, n, os.path.getsize(new_path), len(moved), changed,
             places, inserted))


if __name__ == "__main__":
    main()
