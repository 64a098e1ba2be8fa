#!/usr/bin/env python3
"""The tables of bench/compare.sh from its CSV: every figure also as a ratio
to the best peer for the same pair, totals per set, and the targets.

  bench/report.py RESULTS.csv RESULTS.md CHART.dat CACHE LOAD LARGE_BYTES
"""
import collections
import csv
import datetime
import os
import sys

PEERS = ("bsdiff", "xdelta3", "zstd", "hdiffz-smallest", "hdiffz-fast")
METRICS = [("patch_bytes", "patch bytes", "{:,.0f}"), ("make_s", "make s", "{:.2f}"),
           ("apply_s", "apply s", "{:.2f}"), ("make_kb", "make MiB", "{:.1f}"),
           ("apply_kb", "apply MiB", "{:.1f}")]


def val(r, m):
    v = float(r[m])
    return v / 1024 if m.endswith("_kb") else v


def cell(v, best, fmt):
    return fmt.format(v) + (" (%.2f)" % (v / best) if best else "")


def main():
    csv_path, md_path, chart_path, cache, load, large_bytes = sys.argv[1:7]
    large_bytes = int(large_bytes)
    rows = list(csv.DictReader(open(csv_path)))
    by_pair = collections.OrderedDict()
    for r in rows:
        by_pair.setdefault(r["pair"], []).append(r)
    out = []
    out.append("# selfpatch against bsdiff, xdelta3, zstd and HDiffPatch\n")
    out.append(
        "Measured by `bench/compare.sh` in one run on %s, %d processors, on a "
        "machine shared with other work (load average at the end of the run: %s; "
        "times vary with that load, sizes do not). Sets: ELF programs and "
        "libraries and Windows PE executables (EFI programs) from Debian packages "
        "fetched by `bench/fetch_corpus.sh`, and a generated pair of large "
        "incompressible files (`bench/make_large_pair.py`, seed 14: random bytes, "
        "2,000 small overwrites, 50 inserts, 50 deletes). Peers: `bsdiff`, "
        "`xdelta3 -e -9 -S djw`, `zstd --patch-from -19 --long=27`, HDiffPatch "
        "4.12.0 `hdiffz -m-6 -block-0 -p-2 -c-zstd-21-24` (its smallest) and "
        "`hdiffz -m-6 -p-2 -c-zstd-21-24` (its fast default), one patch per file, "
        "sizes and times summed per pair, memory the largest; bsdiff and zstd "
        "are left out on the large pair. selfpatch: one patch file (container "
        "without stub) per pair made with `selfpatch make` (default, or "
        "`--zopfli`), applied with `selfpatch apply` (the whole transaction). "
        "Every applied result was compared byte for byte with the new version. "
        "In brackets: the ratio to the best peer for that pair and figure "
        "(below 1 is better).\n" % (
            datetime.date.today().isoformat(), os.cpu_count(), load))
    subs = os.path.join(cache, "SUBSTITUTIONS")
    if os.path.exists(subs) and open(subs).read().strip():
        out.append("Versions substituted because the archive no longer serves them:\n\n" +
                   "".join("- " + l for l in open(subs)) + "\n")
    head = "| pair | set | tool | " + " | ".join(m[1] for m in METRICS) + " |"
    rule = "|" + "---|" * (3 + len(METRICS))
    out.append(head)
    out.append(rule)
    for pair, rs in by_pair.items():
        for r in rs:
            cells = []
            for m, _, fmt in METRICS:
                peers = [val(x, m) for x in rs if x["tool"] in PEERS]
                cells.append(cell(val(r, m), min(peers) if peers else 0, fmt))
            out.append("| %s | %s | %s | %s |" % (pair, r["set"], r["tool"], " | ".join(cells)))

    # Totals: per set, and the corpus (ELF and PE). Only tools measured on
    # every pair of a set take part.
    groups = collections.OrderedDict()
    for s in ("ELF", "PE", "large"):
        groups[s] = [p for p, rs in by_pair.items() if rs[0]["set"] == s]
    groups["corpus (ELF + PE)"] = groups["ELF"] + groups["PE"]
    totals = {}
    out.append("")
    out.append("Totals per set (sizes and times summed, memory the largest):\n")
    out.append("| set | tool | " + " | ".join(m[1] for m in METRICS) + " |")
    out.append("|" + "---|" * (2 + len(METRICS)))
    for g, pairs in groups.items():
        if not pairs:
            continue
        tools = [t for t in collections.OrderedDict.fromkeys(r["tool"] for r in rows)
                 if all(any(r["tool"] == t for r in by_pair[p]) for p in pairs)]
        t = collections.OrderedDict()
        for tool in tools:
            sums = []
            for m, _, _ in METRICS:
                vs = [val(r, m) for p in pairs for r in by_pair[p] if r["tool"] == tool]
                sums.append(max(vs) if m.endswith("_kb") else sum(vs))
            t[tool] = sums
        totals[g] = t
        for tool, sums in t.items():
            cells = []
            for i, (m, _, fmt) in enumerate(METRICS):
                best = min(t[p][i] for p in t if p in PEERS)
                cells.append(cell(sums[i], best, fmt))
            out.append("| %s | %s | %s |" % (g, tool, " | ".join(cells)))

    # The targets of the maker at scale.
    out.append("")
    out.append("Targets (selfpatch's default make):\n")
    out.append("| target | measured | met |")
    out.append("|---|---|---|")

    def target(what, f, limit):
        try:
            ratio = f()
        except (KeyError, ZeroDivisionError):
            return  # a tool of the ratio was not measured
        out.append("| %s | %.3f | %s |" % (what, ratio, "yes" if ratio <= limit else "no"))
    if "ELF" in totals:
        t = totals["ELF"]
        target("ELF set, patch size / bsdiff's, at most 0.935",
               lambda: t["selfpatch"][0] / t["bsdiff"][0], 0.935)
    if "PE" in totals:
        t = totals["PE"]
        target("PE set, patch size / the best peer's total, at most 1.0",
               lambda: t["selfpatch"][0] / min(t[p][0] for p in t if p in PEERS), 1.0)
    c = totals.get("corpus (ELF + PE)")
    if c:
        target("corpus, make time / hdiffz smallest's, at most 1.0",
               lambda: c["selfpatch"][1] / c["hdiffz-smallest"][1], 1.0)
    if "large" in totals:
        t = totals["large"]
        target("large pair, make time / xdelta3 -9's, at most 2.0",
               lambda: t["selfpatch"][1] / t["xdelta3"][1], 2.0)
        target("large pair, make memory / (old + new), at most 1.5",
               lambda: t["selfpatch"][3] * 1048576 / large_bytes, 1.5)
        target("large pair, apply memory / hpatchz's (constant in file size)",
               lambda: t["selfpatch"][4] / t["hdiffz-fast"][4], 1.0)
    open(md_path, "w").write("\n".join(out) + "\n")
    print("\n".join(out))

    # The chart: patch size over the best peer's, per pair and tool.
    tools = list(collections.OrderedDict.fromkeys(r["tool"] for r in rows))
    with open(chart_path, "w") as f:
        f.write("pair " + " ".join('"%s"' % t for t in tools) + "\n")
        for p, rs in by_pair.items():
            best = min(val(r, "patch_bytes") for r in rs if r["tool"] in PEERS)
            vals = {r["tool"]: val(r, "patch_bytes") / best for r in rs}
            f.write('"%s" ' % p + " ".join(
                "%.3f" % vals[t] if t in vals else "?" for t in tools) + "\n")


if __name__ == "__main__":
    main()
