#!/usr/bin/python3
"""What the molecule table costs, for several builds side by side: appends, scattered updates,
SMILES lookups and the file's size.

For each build (LABEL=BUILD_DIR), in fresh processes, alternating between builds: a new file
of the first N molecules of the fingerprint cache appended in batches of 100,000 (molecules/s:
the time of the append calls only, each batch's Python strings made before its call is timed),
not clustered; its size and the stored size of "MoleculeDataTable"; then in another process,
once the file is clustered (not timed), update_fingerprints of 1,000 scattered stored molecules
with their own fingerprints and new SMILES (the update rewrites their rows and nothing else),
and the SMILES of 20 random stored
ids, looked up one by one (get_smiles_for_id) and, where the build has it, all at once
(_smiles_for_ids); each lookup figure is the median of 50 draws. Medians over --runs; each
run also records the load average (1 minute) at its start and end, averaged.

Usage: bench_row_table.py --build before=OLD_BUILD --build after=build/release
                          [--molecules 1000000] [--runs 1] [--cache-dir DIR] [--report FILE.json]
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
from bench_write_cost import WORKER_START  # noqa: E402

START = WORKER_START + r'''
import numpy as np
n = int(count)
mols = ch.Molecules(n, cache or None)
'''

BUILD = START + r'''
s = lib.FingerprintStore(path, mode="w")
spent = 0.0
for a in range(0, n, 100000):
    batch = ch.numbered(mols, a, min(n, a + 100000))
    t0 = time.monotonic()
    s.append_fingerprints(batch)
    spent += time.monotonic() - t0
    del batch
s.close()
import h5py
with h5py.File(path, "r") as f:
    table = f["MoleculeDataTable"]
    out = {"append_per_s": n / spent, "file_mb": os.path.getsize(path) / 1e6,
           "table_mb": table.id.get_storage_size() / 1e6, "chunk_rows": table.chunks[0]}
os.write(saved, (json.dumps(out) + "\n").encode())
'''

USE = START + r'''
rng = np.random.default_rng(5)
out = {}
s = lib.FingerprintStore(path, mode="a")
s.perform_clustering_write()  # else the update would cluster the bins of its molecules whole
s.build_mol_id_to_index_map()
picks = sorted(rng.choice(n, 1000, replace=False).tolist())
changed = [(f"r{i}", bits, f"N{i}") for i, bits in zip(picks, mols.bits(picks))]
t0 = time.monotonic()
s.update_fingerprints(changed)
out["update_s"] = time.monotonic() - t0
s.close()
s = lib.FingerprintStore(path, mode="r")
s.build_mol_id_to_index_map()
one, many = [], []
for _ in range(50):
    ids = [f"r{i}" for i in rng.choice(n, 20, replace=False)]
    t0 = time.perf_counter()
    for i in ids:
        s.get_smiles_for_id(i)
    one.append(time.perf_counter() - t0)
    if hasattr(lib, "_smiles_for_ids"):
        t0 = time.perf_counter()
        lib._smiles_for_ids(s, ids)
        many.append(time.perf_counter() - t0)
s.close()
out["lookup_20_one_by_one_ms"] = 1e3 * sorted(one)[len(one) // 2]
if many:
    out["lookup_20_at_once_ms"] = 1e3 * sorted(many)[len(many) // 2]
os.write(saved, (json.dumps(out) + "\n").encode())
'''


def run(worker, build, path, a):
    p = subprocess.run([sys.executable, "-c", worker, build, HERE, path, str(a.molecules), a.cache_dir or ""],
                       capture_output=True, text=True, timeout=3600)
    if p.returncode != 0:
        raise SystemExit(f"worker failed for {build}:\n{p.stderr[-2000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="LABEL=BUILD_DIR (repeatable)")
    ap.add_argument("--molecules", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cache-dir", default=None)
    ap.add_argument("--work-dir", default=None, help="folder for the files (default: a temporary one)")
    ap.add_argument("--report", default=None, help="JSON file of the medians (default: standard output)")
    a = ap.parse_args()
    builds = dict(b.split("=", 1) for b in a.build)
    ch.Molecules(a.molecules, a.cache_dir)  # fail early without the cache
    work = tempfile.mkdtemp(prefix="kelbrac-row-table-", dir=a.work_dir)
    figures = {k: [] for k in builds}
    try:
        for r in range(a.runs):
            for label, build in builds.items():
                path = os.path.join(work, f"{label}{r}.h5")
                load = os.getloadavg()[0]  # the machine may be shared: say how busy it was
                record = run(BUILD, os.path.abspath(build), path, a)
                record.update(run(USE, os.path.abspath(build), path, a))
                record["load_average"] = (load + os.getloadavg()[0]) / 2
                os.remove(path)
                figures[label].append(record)
                print(label, json.dumps(record), file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    medians = {label: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for label, rs in figures.items()}
    text = json.dumps({"molecules": a.molecules, "runs": a.runs, "medians": medians}, indent=1)
    if a.report:
        with open(a.report, "w") as fh:
            fh.write(text + "\n")
    else:
        print(text)


if __name__ == "__main__":
    main()
