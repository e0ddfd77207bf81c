#!/usr/bin/python3
"""Time of each kind of writing call with two builds of the module side by side, e.g. one that
writes in place and one that works on a copy of the file per call.

On a database of the first N molecules of the fingerprint cache (built once), each run copies
it and, in a fresh process, times: append_fingerprints of 5,000 new molecules,
perform_clustering_write, update_fingerprints of 5,000 moved and 5,000 new molecules (the
update batch of crash_survival.py), redo_clustering_write with a new threshold. Runs alternate
between the two builds; the medians are added to bench/results/crash_survival_real.json under
"cost_side_by_side" and its Markdown report is written again.

Usage: bench_write_cost.py --before BUILD_DIR --after BUILD_DIR [--real 100000] [--runs 3]
                           [--cache-dir DIR]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import crash_survival as cs  # noqa: E402

CALLS = {"append": "append 5,000", "perform": "perform_clustering_write", "update": "update 5,000 + 5,000",
         "redo": "redo_clustering_write"}

WORKER = r'''
import json, os, sys, time, types
build, bench, path, real, cache = sys.argv[1:6]
sys.path.insert(0, build)
sys.path.insert(0, bench)
import kelbracLib as lib
import crash_survival as cs
mols = cs.RealMolecules(types.SimpleNamespace(real=int(real), cache_dir=cache or None))
out = {}
saved = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
appended = mols.tuples(mols.base + 3 * cs.BATCH, mols.base + 4 * cs.BATCH)
moved = mols.update_batch(0)
s = lib.FingerprintStore(path, mode="a", cluster_threshold=cs.REAL_THRESHOLDS[0])
for name, call in (("append", lambda: s.append_fingerprints(appended)), ("perform", s.perform_clustering_write),
                   ("update", lambda: s.update_fingerprints(moved)),
                   ("redo", lambda: s.redo_clustering_write(cs.REAL_THRESHOLDS[1]))):
    t0 = time.monotonic()
    call()
    out[name] = time.monotonic() - t0
s.close()
os.write(saved, (json.dumps(out) + "\n").encode())
'''


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True, help="build directory of the version that writes in place")
    ap.add_argument("--after", required=True, help="build directory of the version with a copy per call")
    ap.add_argument("--real", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cache-dir", default="")
    ap.add_argument("--report", default=os.path.join(HERE, "results", "crash_survival_real.json"))
    a = ap.parse_args()
    builds = {"in_place": os.path.abspath(a.before), "copy_per_call": os.path.abspath(a.after)}
    lib = cs.import_lib(builds["copy_per_call"])
    mols = cs.RealMolecules(types.SimpleNamespace(real=a.real, cache_dir=a.cache_dir or None))
    work = tempfile.mkdtemp(prefix="kelbrac-write-cost-")
    base = os.path.join(work, "base.h5")
    saved = os.dup(1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    s = lib.FingerprintStore(base, mode="w", cluster_threshold=cs.REAL_THRESHOLDS[0])
    s.append_fingerprints(mols.tuples(0, mols.base))
    s.perform_clustering_write()
    s.close()
    os.dup2(saved, 1)
    runs = {k: [] for k in builds}
    for r in range(a.runs):
        for kind, build in builds.items():
            path = os.path.join(work, f"{kind}.h5")
            cs.shutil_copy(base, path)
            p = subprocess.run([sys.executable, "-c", WORKER, build, HERE, path, str(a.real), a.cache_dir],
                               capture_output=True, text=True, check=True)
            runs[kind].append(json.loads(p.stdout.strip().splitlines()[-1]))
            os.remove(path)
            print(kind, {c: round(t, 3) for c, t in runs[kind][-1].items()}, flush=True)
    os.remove(base)
    cost = {k: {c: round(statistics.median(x[c] for x in v), 3) for c in CALLS} for k, v in runs.items()}
    cost.update(runs=a.runs, labels=CALLS)
    with open(a.report) as fh:
        report = json.load(fh)
    report["cost_side_by_side"] = cost
    with open(a.report, "w") as fh:
        json.dump(report, fh, separators=(",", ":"))
        fh.write("\n")
    cs.write_real_markdown(report, a.report[:-5] + ".md")
    print(json.dumps(cost))


if __name__ == "__main__":
    main()
