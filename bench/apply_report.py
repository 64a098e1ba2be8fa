#!/usr/bin/env python3
"""Turns bench/apply_bench.sh's CSV into bench/results/apply.md (one table,
every ratio from the same run, the targets checked) and the chart's data.

  bench/apply_report.py CSV MD CHART_DAT LOAD BEFORE_LABEL
"""
import csv
import datetime
import os
import statistics
import sys

TARGET_WALL = 2.0         # apply wall time over hpatchz, every pair
TARGET_WALL_LARGE = 1.2   # the same on trees of large files
TARGET_CALLS = 2.0        # system calls per MB of the new tree over hpatchz


def main():
    src, md, chart, load, before_label = sys.argv[1:6]
    rows = list(csv.DictReader(open(src)))
    cases, tools = [], []
    for r in rows:
        if r["case"] not in cases:
            cases.append(r["case"])
        if r["tool"] not in tools:
            tools.append(r["tool"])

    def stats(case, tool):
        timed = [r for r in rows if r["case"] == case and r["tool"] == tool and r["run"] != "strace"]
        traced = [r for r in rows if r["case"] == case and r["tool"] == tool and r["run"] == "strace"]
        if not timed:
            return None
        med = lambda k: statistics.median(float(r[k]) for r in timed)
        mb = int(timed[0]["new_bytes"]) / 1e6
        calls = int(traced[0]["syscalls"]) if traced and traced[0]["syscalls"] else 0
        return {
            "wall": med("wall_s"), "user": med("user_s"), "sys": med("sys_s"),
            "peak_mb": med("peak_kb") / 1024, "calls": calls, "per_mb": calls / mb if mb else 0,
            "runs": len(timed), "walls": sorted(float(r["wall_s"]) for r in timed),
            "mb": mb, "files": int(timed[0]["new_files"]),
        }

    names = {"selfpatch": "selfpatch apply", "before": "selfpatch apply (%s)" % before_label,
             "hpatchz": "hpatchz"}
    out = ["# Apply speed against hpatchz\n"]
    out.append(
        "Measured by `bench/apply_bench.sh` in one run on %s, %d processors shared with other "
        "work (load average at the end: %s; wall times move with that load, system calls do not). "
        "Each pair: `selfpatch make` and HDiffPatch 4.12.0's directory mode "
        "(`hdiffz -m-6 -p-2 -c-zstd-21-24 OLD NEW OUT`); each patch applied to a fresh copy of the "
        "old tree (`selfpatch apply PATCH DIR`; `hpatchz OLD PATCH OUT` into a new folder), the "
        "tools taking turns, and the result compared with the new tree. Times and peak memory are "
        "the median of the runs (/usr/bin/time: wall, user, system seconds, peak resident set); "
        "system calls are counted in one more run under `strace -f -c`, per MB of the new tree. "
        "`selfpatch apply` also verifies every source, keeps a backup of every replaced file and "
        "flushes what it staged and moved; `hpatchz` writes a new folder and flushes nothing.\n"
        % (datetime.date.today().isoformat(), os.cpu_count() or 0, load))
    out.append("| pair | tool | wall s | user s | system s | peak MB | system calls | calls per MB "
               "| wall / hpatchz | calls per MB / hpatchz |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    verdicts, chart_rows = [], []
    for case in cases:
        hp = stats(case, "hpatchz")
        first = True
        for tool in [t for t in ("before", "selfpatch", "hpatchz") if t in tools]:
            st = stats(case, tool)
            if not st:
                continue
            label = "%s (%s files, %.0f MB)" % (case, format(st["files"], ","), st["mb"]) if first else ""
            first = False
            wr = st["wall"] / hp["wall"] if hp and hp["wall"] else 0
            cr = st["per_mb"] / hp["per_mb"] if hp and hp["per_mb"] else 0
            out.append("| %s | %s | %.2f | %.2f | %.2f | %.1f | %s | %.0f | %s | %s |" % (
                label, names[tool], st["wall"], st["user"], st["sys"], st["peak_mb"],
                format(st["calls"], ","), st["per_mb"],
                "%.2f" % wr if tool != "hpatchz" else "1", "%.2f" % cr if tool != "hpatchz" else "1"))
        sp, bf = stats(case, "selfpatch"), stats(case, "before")
        if sp and hp:
            large = case.startswith("large")
            limit = TARGET_WALL_LARGE if large else TARGET_WALL
            wr = sp["wall"] / hp["wall"]
            cr = sp["per_mb"] / hp["per_mb"] if hp["per_mb"] else 0
            verdicts.append(("%s: apply wall at most %.1f x hpatchz" % (case, limit),
                             "%.2f (runs: %s against %s)" % (
                                 wr, " ".join("%.2f" % w for w in sp["walls"]),
                                 " ".join("%.2f" % w for w in hp["walls"])),
                             wr <= limit))
            verdicts.append(("%s: system calls per MB at most %.1f x hpatchz" % (case, TARGET_CALLS),
                             "%.2f (%.0f against %.0f)" % (cr, sp["per_mb"], hp["per_mb"]),
                             cr <= TARGET_CALLS))
            bw = bf["wall"] / hp["wall"] if bf else 0
            bc = bf["per_mb"] / hp["per_mb"] if bf and hp["per_mb"] else 0
            chart_rows.append('"%s" %.3f %.3f %.3f %.3f' % (case.split(":")[0], bw, wr, bc, cr))
    out.append("\nTargets:\n")
    out.append("| target | measured | met |")
    out.append("|---|---|---|")
    for what, got, ok in verdicts:
        out.append("| %s | %s | %s |" % (what, got, "yes" if ok else "no"))
    open(md, "w").write("\n".join(out) + "\n")
    open(chart, "w").write("\n".join(chart_rows) + "\n")


if __name__ == "__main__":
    main()
