#!/usr/bin/python3
"""Time of each kind of writing call with two builds of the module side by side, e.g. one that
writes in place and one that works on a copy of the file per call.

On a database of the first N molecules of the fingerprint cache (built once), each run copies
it and, in a fresh process, times: append_fingerprints of 5,000 new molecules,
perform_clustering_write, update_fingerprints of 5,000 moved and 5,000 new molecules,
redo_clustering_write with a new threshold. Runs alternate between the two builds; the medians
are written to --report (JSON) and its Markdown twin.

Usage: bench_write_cost.py --before BUILD_DIR --after BUILD_DIR [--real 100000] [--runs 3]
                           [--cache-dir DIR]

With --growth N, the figures of a growing library instead, each build in a fresh process per
run, alternating: N molecules appended in batches of 100,000 (molecules/s: the time of the
append calls, each batch's Python strings being made before its call is timed), one clustering,
then append_fingerprints of 1,000 new molecules, perform_clustering_write, and
update_fingerprints of 1,000 stored molecules (rows r0..r999), then of 1,000 spread over the
table, each given another molecule's fingerprint (each the median of the runs), and the peak extra
disk of each call (the growth of the directory holding the file, sampled every millisecond by
another process while the call runs, beside the growth of the file the call leaves). Writes
bench/results/write_cost.{json,md}.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import crash_harness as ch  # noqa: E402

THRESHOLDS = (0.30, 0.35)

CALLS = {"append": "append 5,000", "perform": "perform_clustering_write", "update": "update 5,000 + 5,000",
         "redo": "redo_clustering_write"}

# Both workers start alike: argv is (build, bench folder, database path, molecules, cache);
# the native module's progress lines are silenced, the answer goes to the saved stdout.
WORKER_START = r'''
import json, os, signal, subprocess, sys, time
build, bench, path, count, cache = sys.argv[1:6]
sys.path.insert(0, build)
sys.path.insert(0, bench)
import kelbracLib as lib
import crash_harness as ch
saved = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
'''

WORKER = WORKER_START + r'''
base = int(count)
mols = ch.Molecules(base + 20000, cache or None)
out = {}
appended = ch.numbered(mols, base + 15000, base + 20000)
moved = mols.records([f"r{j}" for j in range(5000)], [j + base // 2 for j in range(5000)])
moved += ch.numbered(mols, base, base + 5000)
s = lib.FingerprintStore(path, mode="a", cluster_threshold=0.30)
for name, call in (("append", lambda: s.append_fingerprints(appended)), ("perform", s.perform_clustering_write),
                   ("update", lambda: s.update_fingerprints(moved)),
                   ("redo", lambda: s.redo_clustering_write(0.35))):
    t0 = time.monotonic()
    call()
    out[name] = time.monotonic() - t0
s.close()
os.write(saved, (json.dumps(out) + "\n").encode())
'''


GROWTH_WORKER = WORKER_START + r'''
n = int(count)
mols = ch.Molecules(n + 1000, cache or None)
folder = os.path.dirname(path)

def usage():
    return sum(e.stat().st_size for e in os.scandir(folder) if e.is_file())

def timed(call):
    before = usage()
    sampler = subprocess.Popen([sys.executable, "-c", SAMPLER, folder], stdout=subprocess.PIPE, text=True)
    sampler.stdout.readline()
    t0 = time.monotonic()
    call()
    seconds = time.monotonic() - t0
    sampler.send_signal(signal.SIGTERM)
    peak = int(sampler.communicate()[0].strip() or 0)
    return {"s": seconds, "peak_extra_mb": max(0, peak - before) / 1e6, "left_mb": (usage() - before) / 1e6}

SAMPLER = """
import os, signal, sys, time
folder, peak = sys.argv[1], 0
def done(*_):
    print(peak, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
print("ready", flush=True)
while True:
    try:
        peak = max(peak, sum(e.stat().st_size for e in os.scandir(folder) if e.is_file()))
    except OSError:
        pass
    time.sleep(0.001)
"""
out = {}
s = lib.FingerprintStore(path, mode="w", cluster_threshold=0.30)
spent = 0.0
for a in range(0, n, 100000):
    batch = ch.numbered(mols, a, min(n, a + 100000))  # the caller's strings are made before the clock runs
    t0 = time.monotonic()
    s.append_fingerprints(batch)
    spent += time.monotonic() - t0
    del batch
out["build_per_s"] = n / spent
s.perform_clustering_write()
s.close()
out["file_mb"] = os.path.getsize(path) / 1e6
s = lib.FingerprintStore(path, mode="a", cluster_threshold=0.30)
out["append"] = timed(lambda: s.append_fingerprints(ch.numbered(mols, n, n + 1000)))
out["perform"] = timed(s.perform_clustering_write)
moved = mols.records([f"r{j}" for j in range(1000)], [j + n // 2 for j in range(1000)])
out["update"] = timed(lambda: s.update_fingerprints(moved))
# 1,000 stored molecules spread over the whole table, each given another molecule's fingerprint.
step = n // 1000
scattered = mols.records([f"r{j * step + 7}" for j in range(1000)], [n // 2 + 1000 + j for j in range(1000)])
out["update_scattered"] = timed(lambda: s.update_fingerprints(scattered))
s.close()
os.write(saved, (json.dumps(out) + "\n").encode())
'''


def growth(a, builds):
    work = tempfile.mkdtemp(prefix="kelbrac-write-growth-")
    runs = {k: [] for k in builds}
    for r in range(a.runs):
        for kind, build in builds.items():
            folder = os.path.join(work, f"{kind}{r}")
            os.mkdir(folder)
            path = os.path.join(folder, "db.h5")
            p = subprocess.run([sys.executable, "-c", GROWTH_WORKER, build, HERE, path, str(a.growth), a.cache_dir],
                               capture_output=True, text=True, check=True)
            runs[kind].append(json.loads(p.stdout.strip().splitlines()[-1]))
            os.remove(path)
            os.rmdir(folder)
            print(kind, runs[kind][-1], flush=True)
    med = {}
    for kind, v in runs.items():
        med[kind] = {"build_per_s": round(statistics.median(x["build_per_s"] for x in v)),
                     "file_mb": round(statistics.median(x["file_mb"] for x in v), 1)}
        for call in ("append", "perform", "update", "update_scattered"):
            med[kind][call] = {f: round(statistics.median(x[call][f] for x in v), 3)
                               for f in ("s", "peak_extra_mb", "left_mb")}
    names = {"before": a.before_label, "main": a.main_label, "after": "rollback journal (this version)"}
    report = {"molecules": a.growth, "runs": a.runs, "builds": {k: names[k] for k in builds}, "median": med}
    out = os.path.join(HERE, "results", "write_cost.json")
    with open(out, "w") as fh:
        json.dump(report, fh, separators=(",", ":"))
        fh.write("\n")
    olds = [k for k in ("before", "main") if k in builds]
    n = med["after"]
    lines = ["# Cost of writing calls on a growing library", "",
             f"{a.growth:,} molecules of the fingerprint cache (Morgan r2, 1024 bits, "
             f"{n['file_mb']} MB file); " + ", ".join(f"{k}: {names[k]}" for k in builds) +
             f"; side by side, alternating, each run a fresh process; medians of {a.runs} runs "
             "(`bench/bench_write_cost.py --growth`). Peak extra disk: the largest growth of the folder holding the "
             "file while the call runs (file growth, journal, copy), sampled every millisecond by another process; "
             "left: what the file keeps.", "",
             "| figure | " + " | ".join(olds) + " | after | " + " | ".join(f"after / {k}" for k in olds) + " |",
             "|---|" + "---:|" * (2 * len(olds) + 1),
             f"| appending {a.growth:,} in batches of 100,000 (molecules/s) | " +
             " | ".join(f"{med[k]['build_per_s']:,}" for k in olds) + f" | {n['build_per_s']:,} | " +
             " | ".join(f"{n['build_per_s'] / med[k]['build_per_s']:.2f}" for k in olds) + " |"]
    labels = {"append": "append_fingerprints of 1,000", "perform": "perform_clustering_write after it",
              "update": "update_fingerprints of 1,000 stored (rows r0..r999)",
              "update_scattered": "update_fingerprints of 1,000 stored, spread over the table, moved"}
    for call, label in labels.items():
        lines.append(f"| {label} (s) | " + " | ".join(f"{med[k][call]['s']:.3f}" for k in olds) +
                     f" | {n[call]['s']:.3f} | " + " | ".join(f"{n[call]['s'] / med[k][call]['s']:.2f}" for k in olds) +
                     " |")
    for call, label in labels.items():
        lines.append(f"| {label}: peak extra disk (MB) / left in the file (MB) | " +
                     " | ".join(f"{med[k][call]['peak_extra_mb']:.1f} / {med[k][call]['left_mb']:.1f}" for k in olds) +
                     f" | {n[call]['peak_extra_mb']:.1f} / {n[call]['left_mb']:.1f} |" + " |" * len(olds))
    with open(out[:-5] + ".md", "w") as fh:
        fh.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True, help="build directory of the version that writes in place")
    ap.add_argument("--after", required=True, help="build directory of the version with a copy per call")
    ap.add_argument("--real", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cache-dir", default="")
    ap.add_argument("--report", default=os.path.join(HERE, "results", "write_cost_calls.json"))
    ap.add_argument("--growth", type=int, default=0, metavar="N",
                    help="the figures of a growing library of N molecules instead (write_cost.md)")
    ap.add_argument("--main", default="", help="with --growth: a third build, between the other two")
    ap.add_argument("--before-label", default="copy per call (previous version)",
                    help="with --growth: what the --before build is, for the report")
    ap.add_argument("--main-label", default="rollback journal, before the write-path work",
                    help="with --growth: what the --main build is, for the report")
    a = ap.parse_args()
    if a.growth:
        builds = {"before": os.path.abspath(a.before), "after": os.path.abspath(a.after)}
        if a.main:
            builds = {"before": builds["before"], "main": os.path.abspath(a.main), "after": builds["after"]}
        return growth(a, builds)
    builds = {"in_place": os.path.abspath(a.before), "copy_per_call": os.path.abspath(a.after)}
    lib = ch.import_module(builds["copy_per_call"])
    mols = ch.Molecules(a.real, a.cache_dir or None)
    work = tempfile.mkdtemp(prefix="kelbrac-write-cost-")
    base = os.path.join(work, "base.h5")
    saved = os.dup(1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    s = lib.FingerprintStore(base, mode="w", cluster_threshold=THRESHOLDS[0])
    s.append_fingerprints(ch.numbered(mols, 0, a.real))
    s.perform_clustering_write()
    s.close()
    os.dup2(saved, 1)
    runs = {k: [] for k in builds}
    for r in range(a.runs):
        for kind, build in builds.items():
            path = os.path.join(work, f"{kind}.h5")
            shutil.copyfile(base, path)
            p = subprocess.run([sys.executable, "-c", WORKER, build, HERE, path, str(a.real), a.cache_dir],
                               capture_output=True, text=True, check=True)
            runs[kind].append(json.loads(p.stdout.strip().splitlines()[-1]))
            os.remove(path)
            print(kind, {c: round(t, 3) for c, t in runs[kind][-1].items()}, flush=True)
    os.remove(base)
    cost = {k: {c: round(statistics.median(x[c] for x in v), 3) for c in CALLS} for k, v in runs.items()}
    cost.update(runs=a.runs, labels=CALLS)
    with open(a.report, "w") as fh:
        json.dump({"molecules": a.real, "cost_side_by_side": cost}, fh, separators=(",", ":"))
        fh.write("\n")
    lines = [f"# Time per writing call on {a.real:,} molecules", "",
             f"Median of {a.runs} runs side by side, each in a fresh process on a fresh copy (`bench/bench_write_cost.py`).",
             "", "| call | before (s) | after (s) | ratio |", "|---|---:|---:|---:|"]
    for call, label in CALLS.items():
        old_s, new_s = cost["in_place"][call], cost["copy_per_call"][call]
        lines.append(f"| {label} | {old_s:.3f} | {new_s:.3f} | {new_s / old_s:.2f} |")
    with open(a.report[:-5] + ".md", "w") as fh:
        fh.write("\n".join(lines) + "\n")
    print(json.dumps(cost))


if __name__ == "__main__":
    main()
