#!/usr/bin/env python3
"""Writes a seeded pair of application trees, OLD and NEW, as a release of a
game or application looks: N files in nested folders, of three kinds (text,
code, assets), sharing content blocks with one another the way an
application's files share libraries, headers and resources. NEW is OLD after
a list of transforms: by default a share of the files is edited, a share
removed and new files are added.

  bench/make_tree.py OUT [--files N] [--seed S] [--edit 0.2] [--remove 0.02]
                         [--add 0.02] [--mean-bytes B] [--transforms LIST]

writes OUT/old and OUT/new (OUT must not hold them yet). Sizes are drawn per
kind and scaled so the mean file is B bytes (17,670 by default: 20,000 files
are about 337 MiB per version). The same seed and arguments give the same
bytes on any machine.

Extending: a transform is a function (tree, share, ctx) that changes `tree`
(a dict from '/'-separated path to a Recipe) in place; register it in
TRANSFORMS and name it in --transforms, e.g. from another script:

    import make_tree
    def move(tree, share, ctx):
        for path in ctx.pick(tree, share, "move"):
            tree[ctx.new_path(tree, "move:" + path)] = tree.pop(path)
    make_tree.TRANSFORMS["move"] = move
    make_tree.main(["OUT", "--transforms", "edit,remove,add,move=0.05"])

Recipes are small and describe content instead of holding it, so a tree of
100,000 files is planned in a few MiB and each file is rendered once, when
written.
"""
import argparse
import math
import os
import random
import sys

KINDS = {
    # kind: (share of files, median bytes, sigma of log size, extensions)
    "text": (0.45, 2_500, 1.4, ("txt", "json", "xml", "lua", "ini", "cfg", "html")),
    "code": (0.20, 40_000, 1.5, ("dll", "exe", "so", "bin")),
    "asset": (0.35, 12_000, 2.0, ("png", "ogg", "pak", "dat", "tex")),
}
MAX_FILE = 48 << 20
POOL_BYTES = 2 << 20
SHARED_BLOCKS = 600


class Recipe:
    """A file's content: kind, size and the key its random choices come
    from; `edits` names the edits laid over it, in order."""
    __slots__ = ("kind", "size", "key", "edits")

    def __init__(self, kind, size, key, edits=()):
        self.kind, self.size, self.key, self.edits = kind, size, key, tuple(edits)

    def edited(self, key):
        return Recipe(self.kind, self.size, self.key, self.edits + (key,))


class Context:
    """What transforms share: the seed, the content pools and the folders."""

    def __init__(self, seed, mean_bytes):
        self.seed = seed
        self.mean_bytes = mean_bytes
        self.folders = []
        rng = self.rng("pools")
        self.text = _make_text(rng, POOL_BYTES)
        self.code = _make_code(rng, POOL_BYTES)
        self.shared = []
        for _ in range(SHARED_BLOCKS):
            n = int(min(256 << 10, 512 * math.exp(rng.gauss(1.5, 1.2))))
            kind = rng.choice(("text", "code", "code", "asset"))
            self.shared.append((kind, self.piece(rng, kind, max(n, 64))))
        self.scale = 1.0

    def rng(self, what):
        # Python seeds from a string through SHA-512: stable across runs and
        # machines, and independent of the order things are drawn in.
        return random.Random("%d:%s" % (self.seed, what))

    def pick(self, tree, share, what):
        """A deterministic choice of round(share * len(tree)) paths."""
        paths = sorted(tree)
        self.rng("pick:" + what).shuffle(paths)
        return sorted(paths[:round(share * len(paths))])

    def draw_size(self, rng, kind):
        _, median, sigma, _ = KINDS[kind]
        return max(1, min(MAX_FILE, int(self.scale * median * math.exp(rng.gauss(0, sigma)))))

    def draw_kind(self, rng):
        x = rng.random()
        for kind, (share, _, _, _) in KINDS.items():
            if x < share:
                return kind
            x -= share
        return "asset"

    def new_recipe(self, key):
        rng = self.rng("recipe:" + key)
        kind = self.draw_kind(rng)
        return Recipe(kind, self.draw_size(rng, kind), key)

    def new_path(self, tree, key, kind=None):
        """A path not in `tree`, in one of the folders (or a new one)."""
        rng = self.rng("path:" + key)
        if kind is None:
            kind = self.draw_kind(rng)
        while True:
            if rng.random() < 0.05 or not self.folders:
                folder = self.new_folder(rng)
            else:
                folder = rng.choice(self.folders)
            name = "%s%d.%s" % (rng.choice(WORDS), rng.randrange(1000), rng.choice(KINDS[kind][3]))
            path = folder + "/" + name if folder else name
            if path not in tree:
                return path

    def new_folder(self, rng):
        parent = rng.choice(self.folders) if self.folders and rng.random() < 0.85 else ""
        if parent.count("/") >= 6:
            parent = ""
        name = "%s_%d" % (rng.choice(WORDS), rng.randrange(100))
        folder = parent + "/" + name if parent else name
        self.folders.append(folder)
        return folder

    def piece(self, rng, kind, n):
        """n bytes of the kind's own content, not shared with other files
        beyond what the pools share."""
        if kind == "asset":
            return rng.randbytes(n)
        pool = self.text if kind == "text" else self.code
        out = bytearray()
        while len(out) < n:
            take = min(n - len(out), rng.randint(256, 8192))
            at = rng.randrange(len(pool) - take)
            chunk = bytearray(pool[at:at + take])
            # A few changed bytes per KiB keep slices of the pool from being
            # exact copies of one another.
            for _ in range(take // 300 + 1):
                chunk[rng.randrange(take)] = rng.randrange(256) if kind == "code" else rng.randrange(32, 127)
            out += chunk
        return bytes(out)

    def render(self, recipe):
        rng = self.rng("content:" + recipe.key)
        out = bytearray()
        while len(out) < recipe.size:
            left = recipe.size - len(out)
            x = rng.random()
            if x < 0.25:
                kind, block = self.shared[rng.randrange(len(self.shared))]
                if recipe.kind == "asset" or kind == recipe.kind or rng.random() < 0.3:
                    out += block[:left]
                    continue
            n = min(left, rng.randint(1024, 64 << 10))
            out += self.piece(rng, recipe.kind, n)
        for key in recipe.edits:
            out = self.apply_edit(out, recipe.kind, key)
        return bytes(out)

    def apply_edit(self, data, kind, key):
        """A release's change to one file: a few overwrites, inserts and
        deletes, and in code a run of small changes, as moved addresses give."""
        rng = self.rng("edit:" + key)
        data = bytearray(data)
        for _ in range(1 + min(12, int(rng.expovariate(0.4)))):
            at = rng.randrange(len(data) + 1)
            x = rng.random()
            if x < 0.35:
                n = rng.randint(1, 64)
                data[at:at + n] = rng.randbytes(n) if kind != "text" else self.piece(rng, kind, n)
            elif x < 0.6:
                data[at:at] = self.piece(rng, kind, rng.randint(16, 4096))
            elif x < 0.8:
                del data[at:at + rng.randint(16, 4096)]
            else:
                end = min(len(data), at + rng.randint(1024, 256 << 10))
                step = rng.randint(16, 256)
                for p in range(at, end - 4, step):
                    data[p] = (data[p] + rng.randint(1, 8)) & 0xFF
        return data


def _make_text(rng, size):
    words = [w * rng.randint(1, 2) for w in WORDS] + ["%d" % i for i in range(200)]
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14)))
        line = "  " * rng.randint(0, 4) + line + ("\n" if rng.random() < 0.9 else ";\n")
        out.append(line)
        n += len(line)
    return "".join(out).encode("ascii")[:size]


def _make_code(rng, size):
    ops = [rng.randbytes(rng.randint(1, 4)) for _ in range(400)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(ops)
        r = rng.random()
        if r < 0.3:
            out += rng.randrange(1 << 16).to_bytes(4, "little")
        elif r < 0.45:
            out += bytes((rng.randrange(256),))
    return bytes(out[:size])


WORDS = ("data sound image level player enemy item shader font menu config "
         "script table render input audio video network cache index world "
         "map tile sprite model mesh anim scene ui core engine common util "
         "locale text vertex pixel effect weapon quest npc save").split()


def plan(ctx, files):
    """The old tree: `files` recipes in nested folders, scaled to the mean."""
    tree = {}
    for i in range(files):
        key = "old:%d" % i
        tree[ctx.new_path(tree, key)] = None
    rng = ctx.rng("sizes")
    recipes = []
    for path in sorted(tree):
        kind = os.path.splitext(path)[1][1:]
        kind = next(k for k, v in KINDS.items() if kind in v[3])
        recipes.append((path, kind, ctx.draw_size(rng, kind)))
    total = sum(size for _, _, size in recipes)
    ctx.scale = ctx.mean_bytes * len(recipes) / total if recipes else 1.0
    for path, kind, size in recipes:
        size = max(1, min(MAX_FILE, int(size * ctx.scale)))
        tree[path] = Recipe(kind, size, "old:" + path)
    return tree


def edit(tree, share, ctx):
    for path in ctx.pick(tree, share, "edit"):
        tree[path] = tree[path].edited("edit:" + path)


def remove(tree, share, ctx):
    for path in ctx.pick(tree, share, "remove"):
        del tree[path]


def add(tree, share, ctx):
    count = round(share * len(tree))
    for i in range(count):
        key = "add:%d" % i
        path = ctx.new_path(tree, key)
        kind = next(k for k, v in KINDS.items() if path.rsplit(".", 1)[1] in v[3])
        rng = ctx.rng("recipe:" + key)
        tree[path] = Recipe(kind, ctx.draw_size(rng, kind), key)


TRANSFORMS = {"edit": edit, "remove": remove, "add": add}


def write(root, tree, ctx, other=None, other_root=None):
    """Writes `tree` under root; files whose recipe is the same object in
    `other` are rendered once and written to both."""
    made = set()
    total = 0
    for path in sorted(tree):
        data = ctx.render(tree[path])
        total += len(data)
        for base in ((root, other_root) if other is not None and other.get(path) is tree[path] else (root,)):
            full = os.path.join(base, *path.split("/"))
            folder = os.path.dirname(full)
            if folder not in made:
                os.makedirs(folder, exist_ok=True)
                made.add(folder)
            with open(full, "wb") as f:
                f.write(data)
    return total


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=20_000)
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--mean-bytes", type=int, default=17_670)
    ap.add_argument("--edit", type=float, default=0.2)
    ap.add_argument("--remove", type=float, default=0.02)
    ap.add_argument("--add", type=float, default=0.02)
    ap.add_argument("--transforms", default="edit,remove,add",
                    help="comma-separated NAME or NAME=SHARE, applied in order")
    a = ap.parse_args(argv)
    old_root, new_root = os.path.join(a.out, "old"), os.path.join(a.out, "new")
    for d in (old_root, new_root):
        if os.path.exists(d):
            sys.exit("%s exists" % d)
    ctx = Context(a.seed, a.mean_bytes)
    old = plan(ctx, a.files)
    new = dict(old)
    for step in a.transforms.split(","):
        name, _, share = step.partition("=")
        share = float(share) if share else getattr(a, name, 0.0)
        TRANSFORMS[name](new, share, ctx)
    os.makedirs(old_root)
    os.makedirs(new_root)
    old_bytes = write(old_root, old, ctx, new, new_root)
    new_bytes = write(new_root, {p: r for p, r in new.items() if old.get(p) is not r}, ctx)
    new_bytes += sum(old[p].size for p in new if old.get(p) is new[p])
    print("old: %d files, %d bytes; new: %d files, %d bytes" % (len(old), old_bytes, len(new), new_bytes))


if __name__ == "__main__":
    main()
