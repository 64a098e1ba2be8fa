#!/usr/bin/env python3
"""Seeded moves for the benchmarks of files that change place between
releases, in two forms:

  bench/move_tree.py tree OUT [--files N] [--seed S] [make_tree options]
      a generated pair (bench/make_tree.py) whose NEW version also renames a
      folder, moves files into other folders and copies files: the
      transforms rename, move and copy are added to make_tree's, and the
      default list becomes edit,remove,add,rename,move,copy.

  bench/move_tree.py files DIR [--moves 40] [--copies 5] [--seed S]
      changes a real release folder in place: moves files into other
      folders of it (keeping their names) and copies files into others.

The same seed and arguments give the same result on any machine.
"""
import argparse
import os
import random
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tree  # noqa: E402


def _folder_of(path):
    return path.rsplit("/", 1)[0] if "/" in path else ""


def rename(tree, share, ctx):
    """Renames the folder that holds the largest share of files not above
    `share` of the tree (with everything below it), as a release that
    carries its version in a folder name does."""
    counts = {}
    for path in tree:
        folder = _folder_of(path)
        while folder:
            counts[folder] = counts.get(folder, 0) + 1
            folder = _folder_of(folder)
    limit = share * len(tree)
    fitting = [(n, f) for f, n in counts.items() if n <= limit]
    if not fitting:
        return
    _, folder = max(fitting)
    renamed = folder + "-2.0"
    for path in [p for p in tree if p.startswith(folder + "/")]:
        tree[renamed + path[len(folder):]] = tree.pop(path)


def _other_folder(ctx, rng, path):
    folders = sorted({_folder_of(p) for p in ctx.folders} | set(ctx.folders))
    here = _folder_of(path)
    for _ in range(20):
        f = rng.choice(folders)
        if f != here:
            return f
    return here


def move(tree, share, ctx):
    """Moves files into other folders, keeping their names."""
    for path in ctx.pick(tree, share, "move"):
        rng = ctx.rng("move:" + path)
        name = path.rsplit("/", 1)[-1]
        to = _other_folder(ctx, rng, path)
        target = to + "/" + name if to else name
        if target not in tree:
            tree[target] = tree.pop(path)


def copy(tree, share, ctx):
    """Copies files into other folders, under their names or new ones."""
    for path in ctx.pick(tree, share, "copy"):
        rng = ctx.rng("copy:" + path)
        name = path.rsplit("/", 1)[-1]
        if rng.random() < 0.5:
            name = "copy_of_" + name
        to = _other_folder(ctx, rng, path)
        target = to + "/" + name if to else name
        if target not in tree:
            tree[target] = tree[path]


make_tree.TRANSFORMS.update({"rename": rename, "move": move, "copy": copy})


def tree_main(argv):
    args = list(argv)
    if not any(a.startswith("--transforms") for a in args):
        args += ["--transforms",
                 "edit,remove,add,rename=0.08,move=0.01,copy=0.0025"]
    make_tree.main(args)


def files_main(argv):
    ap = argparse.ArgumentParser(prog="move_tree.py files")
    ap.add_argument("dir")
    ap.add_argument("--moves", type=int, default=40)
    ap.add_argument("--copies", type=int, default=5)
    ap.add_argument("--seed", type=int, default=20)
    a = ap.parse_args(argv)
    rng = random.Random("%d:files" % a.seed)
    files, folders = [], []
    for base, dirs, names in os.walk(a.dir):
        dirs.sort()
        rel = os.path.relpath(base, a.dir)
        rel = "" if rel == "." else rel.replace(os.sep, "/")
        if rel:
            folders.append(rel)
        for n in sorted(names):
            full = os.path.join(base, n)
            if os.path.isfile(full) and not os.path.islink(full):
                files.append(rel + "/" + n if rel else n)
    rng.shuffle(files)
    taken = set(files)
    moved = copied = 0
    for path in files:
        if moved >= a.moves and copied >= a.copies:
            break
        doing_move = moved < a.moves
        to = rng.choice(folders) if folders else ""
        name = path.rsplit("/", 1)[-1]
        if not doing_move and rng.random() < 0.5:
            name = "copy_of_" + name
        target = to + "/" + name if to else name
        if to == _folder_of(path) or target in taken:
            continue
        src = os.path.join(a.dir, *path.split("/"))
        dst = os.path.join(a.dir, *target.split("/"))
        if doing_move:
            os.rename(src, dst)
            moved += 1
        else:
            shutil.copy2(src, dst)
            copied += 1
        taken.add(target)
    print("moved %d files, copied %d" % (moved, copied))


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("tree", "files"):
        sys.exit(__doc__)
    (tree_main if sys.argv[1] == "tree" else files_main)(sys.argv[2:])


if __name__ == "__main__":
    main()
