#!/usr/bin/env python3
"""Turns bench/tree_bench.sh's CSV into bench/results/tree.md (one table,
with every ratio from the same run and the targets checked) and the chart's
data file.

  bench/tree_report.py CSV MD CHART_DAT LOAD
"""
import csv
import datetime
import sys


def main():
    src, md, chart, load = sys.argv[1:5]
    rows = list(csv.DictReader(open(src)))
    for r in rows:
        r["patch_bytes"] = int(r["patch_bytes"])
        r["make_s"] = float(r["make_s"])
        r["make_kb"] = int(r["make_kb"])
        r["input_bytes"] = int(r["input_bytes"])

    def pick(case, tool):
        return next((r for r in rows if r["case"] == case and r["tool"] == tool), None)

    out = []
    out.append("# The maker on whole trees and single files, beside HDiffPatch\n")
    out.append("Measured by `bench/tree_bench.sh` in one run on %s, %s processors shared with other "
               "work (load average at the end: %s; times move with that load, sizes and memory do "
               "not). Trees: `bench/make_tree.py --seed 21` at 20,000 and 100,000 files (about 17 KiB "
               "a file: a fifth edited, 2 %% removed, 2 %% added). HDiffPatch 4.12.0 in its directory "
               "mode (`hdiffz -m-6 -p-2 -c-zstd-21-24 OLD NEW OUT`) on the trees and in its smallest "
               "mode (`-m-6 -block-0 -p-2 -c-zstd-21-24`) on single files; memory is the peak "
               "resident set.\n" % (datetime.date.today().isoformat(), _cpus(), load))

    out.append("## Trees\n")
    out.append("| tree | new tree | tool | patch bytes | make s | make MiB | time ratio | memory ratio |")
    out.append("|---|---|---|---|---|---|---|---|")
    trees = [r["case"] for r in rows if r["set"] == "tree" and r["tool"] == "selfpatch"]
    chart_rows = []
    mem = {}
    for case in trees:
        sp, hd = pick(case, "selfpatch"), pick(case, "hdiffz-dir")
        for r in (sp, hd):
            if not r:
                continue
            tr = r["make_s"] / hd["make_s"] if hd and hd["make_s"] else 0
            mr = r["make_kb"] / hd["make_kb"] if hd else 0
            out.append("| %s | %.0f MiB | %s | %s | %.2f | %.1f | %.2f | %.2f |" % (
                case, r["input_bytes"] / 2**20, r["tool"], f"{r['patch_bytes']:,}", r["make_s"],
                r["make_kb"] / 1024, tr, mr))
        if sp and hd:
            mem[case] = sp["make_kb"]
            chart_rows.append((case, sp["make_s"] / hd["make_s"], sp["make_kb"] / hd["make_kb"]))

    singles = []
    for r in rows:
        if r["set"] == "single" and r["case"] not in singles:
            singles.append(r["case"])
    tools = []
    for r in rows:
        if r["set"] == "single" and r["tool"] not in tools:
            tools.append(r["tool"])
    if singles:
        out.append("\n## The single-file corpus (ELF and PE pairs of `bench/compare.sh`)\n")
        out.append("The payload's parse, per variant of selfpatch: `default`, two rounds of the "
                   "shortest-path parse; `rounds8`, eight rounds (`--parse-rounds 8`, the default "
                   "before); `lazy`, the lazy parse alone (`--parse-rounds 0`). Totals over the "
                   "corpus; every ratio from this run.\n")
        out.append("| tool | patch bytes | over bsdiff | make s | over hdiffz-smallest | make MiB (largest) |")
        out.append("|---|---|---|---|---|---|")
        tot = {}
        for t in tools:
            rs = [r for r in rows if r["set"] == "single" and r["tool"] == t]
            tot[t] = (sum(r["patch_bytes"] for r in rs), sum(r["make_s"] for r in rs),
                      max(r["make_kb"] for r in rs))
        bs, hd = tot.get("bsdiff"), tot.get("hdiffz-smallest")
        for t in tools:
            b, s, kb = tot[t]
            out.append("| %s | %s | %.3f | %.2f | %.2f | %.1f |" % (
                t, f"{b:,}", b / bs[0] if bs else 0, s, s / hd[1] if hd else 0, kb / 1024))
        if hd:
            chart_rows.append(("single files", tot["selfpatch-default"][1] / hd[1],
                               tot["selfpatch-default"][2] / hd[2]))
        out.append("\n| pair | " + " | ".join(tools) + " |")
        out.append("|---|" + "---|" * len(tools))
        for case in singles:
            cells = []
            for t in tools:
                r = pick(case, t)
                cells.append("%s B, %.2f s" % (f"{r['patch_bytes']:,}", r["make_s"]) if r else "")
            out.append("| %s | %s |" % (case, " | ".join(cells)))

    large = [r for r in rows if r["set"] == "large"]
    if large:
        out.append("\n## The 200 MiB pair\n")
        out.append("| tool | patch bytes | make s | make MiB | memory over old + new |")
        out.append("|---|---|---|---|---|")
        for r in large:
            out.append("| %s | %s | %.2f | %.1f | %.2f |" % (
                r["tool"], f"{r['patch_bytes']:,}", r["make_s"], r["make_kb"] / 1024,
                r["make_kb"] * 1024 / r["input_bytes"]))

    out.append("\n## Targets\n")
    checks = []
    for case in trees:
        sp, hd = pick(case, "selfpatch"), pick(case, "hdiffz-dir")
        if sp and hd:
            checks.append(("make memory <= 2 x HDiffPatch, %s" % case, sp["make_kb"] / hd["make_kb"], 2.0))
            checks.append(("make time <= 1.0 x HDiffPatch, %s" % case, sp["make_s"] / hd["make_s"], 1.0))
    if len(mem) >= 2:
        ks = list(mem)
        checks.append(("memory flat from %s to %s (within 10 %%)" % (ks[0], ks[-1]),
                       mem[ks[-1]] / mem[ks[0]], 1.10))
    if singles and "hdiffz-smallest" in tot:
        checks.append(("single files: make time <= 1.0 x hdiffz-smallest",
                       tot["selfpatch-default"][1] / tot["hdiffz-smallest"][1], 1.0))
        checks.append(("single files: size <= 0.935 x bsdiff",
                       tot["selfpatch-default"][0] / tot["bsdiff"][0], 0.935))
    for r in large:
        if r["tool"] == "selfpatch":
            checks.append(("200 MiB pair: memory <= 1.5 x old + new",
                           r["make_kb"] * 1024 / r["input_bytes"], 1.5))
    out.append("| target | measured | limit | met |")
    out.append("|---|---|---|---|")
    for name, v, lim in checks:
        out.append("| %s | %.3f | %.3f | %s |" % (name, v, lim, "yes" if v <= lim else "**no**"))
    open(md, "w").write("\n".join(out) + "\n")

    with open(chart, "w") as f:
        f.write('case "make time" "make memory"\n')
        for name, t, m in chart_rows:
            f.write('"%s" %.3f %.3f\n' % (name, t, m))


def _cpus():
    import os
    return str(os.cpu_count())


if __name__ == "__main__":
    main()
