#!/usr/bin/env python3
"""Writes a seeded pair of trees, OUT/old and OUT/new, as a release that
rebundles its code: modules of text and code (bench/make_tree.py's kinds)
are joined into bundles, and the new release joins them into other
bundles at other paths, with a share of the modules edited, a few dropped
and a few added. Files beside the bundles stay or change as in any
release.

  bench/rebundle_tree.py OUT [--modules 120] [--per-bundle 4] [--seed S]
                             [--edit 0.2] [--mean-bytes 24000]

The same seed and arguments give the same bytes on any machine.
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tree  # noqa: E402


def module(rng, mean):
    size = max(2000, int(rng.lognormvariate(0, 0.6) * mean))
    if rng.random() < 0.5:
        return make_tree._make_text(rng, size)
    return make_tree._make_code(rng, size)


def edited(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data))
        data[at:at + rng.randint(0, 40)] = rng.randbytes(rng.randint(1, 60))
    return bytes(data)


def bundles(rng, names, per, prefix):
    names = names[:]
    rng.shuffle(names)
    out = []
    for i in range(0, len(names), per):
        out.append((f"{prefix}/bundle-{i // per:03d}.js", names[i:i + per]))
    return out


def write(root, files):
    for path, data in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--modules", type=int, default=120)
    ap.add_argument("--per-bundle", type=int, default=4)
    ap.add_argument("--seed", type=int, default=26)
    ap.add_argument("--edit", type=float, default=0.2)
    ap.add_argument("--mean-bytes", type=int, default=24000)
    a = ap.parse_args(argv)
    rng = random.Random(a.seed)
    old_mods = {f"m{i:04d}": module(rng, a.mean_bytes) for i in range(a.modules)}
    new_mods = {}
    for name, data in old_mods.items():
        r = rng.random()
        if r < 0.03:
            continue  # dropped
        new_mods[name] = edited(rng, data) if r < 0.03 + a.edit else data
    for i in range(a.modules // 30):
        new_mods[f"n{i:04d}"] = module(rng, a.mean_bytes)
    old, new = {}, {}
    for path, names in bundles(rng, sorted(old_mods), a.per_bundle, "app/js"):
        old[path] = b"".join(old_mods[n] for n in names)
    for path, names in bundles(rng, sorted(new_mods), a.per_bundle, "app/dist"):
        new[path] = b"".join(new_mods[n] for n in names)
    # Files that are no bundles: kept, or edited in place.
    for i in range(20):
        data = module(rng, a.mean_bytes // 4)
        old[f"app/data/file-{i:02d}.dat"] = data
        new[f"app/data/file-{i:02d}.dat"] = edited(rng, data) if i % 4 == 0 else data
    if os.path.exists(os.path.join(a.out, "old")) or os.path.exists(os.path.join(a.out, "new")):
        sys.exit(f"{a.out} already holds old or new")
    write(os.path.join(a.out, "old"), old)
    write(os.path.join(a.out, "new"), new)


if __name__ == "__main__":
    main()
