#!/usr/bin/env python3
"""Turns bench/moves_bench.sh's CSV into bench/results/moves.md (one table,
every ratio from the same run, the targets checked) and the chart's data.

  bench/moves_report.py CSV MD CHART_DAT LOAD
"""
import csv
import datetime
import os
import sys

MOVED_ALLOWANCE = 32  # bytes per path of the new tree the old one lacks


def main():
    src, md, chart, load = sys.argv[1:5]
    rows = list(csv.DictReader(open(src)))
    for r in rows:
        for k in ("patch_bytes", "make_kb", "new_paths", "new_bytes"):
            r[k] = int(r[k])
        for k in ("make_s", "apply_s", "make_cpu_s", "apply_cpu_s"):
            r[k] = float(r[k])
    cases = []
    for r in rows:
        if r["case"] not in cases:
            cases.append(r["case"])

    def pick(case, tool):
        return next((r for r in rows if r["case"] == case and r["tool"] == tool), None)

    out = ["# Whole-folder patches of releases whose files move\n"]
    out.append(
        "Measured by `bench/moves_bench.sh` in one run on %s, %d processors shared with other "
        "work (load average at the end: %s; times move with that load, sizes do not). Each "
        "pair: `selfpatch make` (default settings) against HDiffPatch 4.12.0 in its directory "
        "mode (`hdiffz -m-6 -p-2 -c-zstd-21-24 OLD NEW OUT`), both patches applied to a copy of "
        "the old tree (`selfpatch apply`, `hpatchz`) and compared with the new tree, folders "
        "included. Ratios are selfpatch over HDiffPatch. The size allowance is HDiffPatch's size "
        "plus %d bytes per path of the new tree that the old tree lacks (new paths). Times are "
        "wall seconds, then processor seconds (user + system) in brackets: on a loaded machine "
        "the wall time of each tool depends on what else ran at that moment.\n"
        % (datetime.date.today().isoformat(), os.cpu_count() or 0, load, MOVED_ALLOWANCE))
    out.append("| folder pair | new paths | selfpatch bytes | HDiffPatch bytes | size ratio | "
               "allowance | size met | make s [cpu] | make ratio [cpu] | apply s [cpu] | "
               "apply ratio [cpu] |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    chart_rows = []
    verdicts = []
    for case in cases:
        sp, hd = pick(case, "selfpatch"), pick(case, "hdiffz-dir")
        if not sp or not hd:
            continue
        allowance = hd["patch_bytes"] + MOVED_ALLOWANCE * sp["new_paths"]
        ok = sp["patch_bytes"] <= allowance
        size_r = sp["patch_bytes"] / hd["patch_bytes"]
        make_r = sp["make_s"] / hd["make_s"] if hd["make_s"] else 0
        apply_r = sp["apply_s"] / hd["apply_s"] if hd["apply_s"] else 0
        def ratio(a, b):
            return a / b if b else 0.0
        out.append("| %s | %s | %s | %s | %.3f | %s | %s | %.2f / %.2f [%.2f / %.2f] | %.2f [%.2f] "
                   "| %.2f / %.2f [%.2f / %.2f] | %.2f [%.2f] |" % (
            case, f"{sp['new_paths']:,}", f"{sp['patch_bytes']:,}", f"{hd['patch_bytes']:,}",
            size_r, f"{allowance:,}", "yes" if ok else "no (%+.1f%%)" % (
                100.0 * (sp["patch_bytes"] - allowance) / allowance),
            sp["make_s"], hd["make_s"], sp["make_cpu_s"], hd["make_cpu_s"], make_r,
            ratio(sp["make_cpu_s"], hd["make_cpu_s"]),
            sp["apply_s"], hd["apply_s"], sp["apply_cpu_s"], hd["apply_cpu_s"], apply_r,
            ratio(sp["apply_cpu_s"], hd["apply_cpu_s"])))
        chart_rows.append((case, size_r, make_r, apply_r))
        verdicts.append((case, ok, make_r, apply_r))

    out.append("\nTargets:\n")
    out.append("| target | measured | met |")
    out.append("|---|---|---|")
    for case, ok, _, _ in verdicts:
        sp, hd = pick(case, "selfpatch"), pick(case, "hdiffz-dir")
        allowance = hd["patch_bytes"] + MOVED_ALLOWANCE * sp["new_paths"]
        out.append("| %s: size at most HDiffPatch + %d B per new path | %s of %s | %s |" % (
            case, MOVED_ALLOWANCE, f"{sp['patch_bytes']:,}", f"{allowance:,}",
            "yes" if ok else "no"))
    for case, _, make_r, apply_r in verdicts:
        if not case.startswith("20,000 files, renames"):
            continue
        out.append("| %s: make time at most 1.0 x HDiffPatch | %.2f | %s |" % (
            case, make_r, "yes" if make_r <= 1.0 else "no"))
        out.append("| %s: apply time at most 2.0 x hpatchz | %.2f | %s |" % (
            case, apply_r, "yes" if apply_r <= 2.0 else "no"))
    open(md, "w").write("\n".join(out) + "\n")
    with open(chart, "w") as f:
        for case, s, m, a in chart_rows:
            f.write('"%s" %.4f %.4f %.4f\n' % (case.replace('"', "'"), s, m, a))


if __name__ == "__main__":
    main()
