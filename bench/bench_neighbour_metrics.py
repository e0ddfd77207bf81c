#!/usr/bin/python3
"""Taylor-Butina ties and the metrics of the all-neighbours scan, side by side with a build
from before the change.

1. Butina against RDKit: the NCI molecules of ../shared/data/nci_5k.smi.gz are built into a
   database (kelbrac.build_database, defaults); at each threshold, kelbrac's
   butina_clusters with the build before the change (--before: its module and its python/
   folder) and with this one, against RDKit's Butina.ClusterData fed the same fingerprints
   and single-precision scores in the order of the file's rows ("MoleculeDataTable") and in
   the order of the input file. A cluster counts as differing when ClusterData has no cluster
   with the same centroid and members.
2. Scan time by metric: kelbracLib._all_pairs on the first N molecules of the fingerprint
   cache (default 100,000), Tanimoto with both builds and every symmetric metric with this
   one, pairs only counted, alternating builds over --repeats rounds (median wall time).

Usage: bench_neighbour_metrics.py --before DIR [-n N] [--thresholds 0.35,0.6,0.8]
                                  [--scan-threshold 0.7] [--repeats 3] [--cache-dir DIR]
                                  [--nci FILE] [--work DIR] [--results DIR]
Writes results/neighbour_metrics.json and results/neighbour_metrics.md.
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

METRICS = [("tanimoto", None), ("dice", None), ("cosine", None), ("tversky", 0.5), ("tversky", 2.0)]


def _use_package(p):
    """The kelbrac package of the build under test (its python/ folder)."""
    sys.path.insert(0, p["python_dir"])
    return C.import_kelbrac()


# ---------------------------------------------------------------------------------------------
# workers (fresh processes)
# ---------------------------------------------------------------------------------------------
def w_butina(p):
    _use_package(p)
    import kelbrac

    if p.get("build"):
        kelbrac.build_database(p["smiles"], p["path"], progress=False)
    with kelbrac.FPSearchEngine(p["path"]) as engine:
        return {"clusters": {str(t): engine.butina_clusters(t) for t in p["thresholds"]}}


def w_scan(p):
    kl = _use_package(p)
    from kelbrac import FPSearchEngine

    res = {}
    with FPSearchEngine(p["path"]) as engine:
        for name, w in p["metrics"]:
            count = [0]

            def on_block(first, second, score):
                count[0] += len(score)

            start = time.monotonic()
            if name == "tanimoto" and not p["metric_calls"]:
                kl._all_pairs(engine, p["threshold"], on_block)
            else:
                kl._all_pairs(engine, p["threshold"], on_block, None, 1 << 16, name, w or 1.0, w or 1.0)
            res[f"{name}-{w}" if w else name] = {"seconds": time.monotonic() - start, "pairs": count[0]}
    return res


HANDLERS = {"butina": w_butina, "scan": w_scan}


# ---------------------------------------------------------------------------------------------
# driver
# ---------------------------------------------------------------------------------------------
def rdkit_clusters(fps, ids, threshold):
    """Butina.ClusterData on fps in the order given, with single-precision Tanimoto scores."""
    import numpy as np
    from rdkit import DataStructs
    from rdkit.ML.Cluster import Butina

    dists = []
    for i in range(1, len(fps)):
        sims = np.array(DataStructs.BulkTanimotoSimilarity(fps[i], fps[:i]), dtype=np.float32)
        dists.extend((1.0 - sims.astype(np.float64)).tolist())
    t = float(np.float32(threshold))
    return [[ids[i] for i in c] for c in Butina.ClusterData(dists, len(fps), 1.0 - t, isDistData=True)]


def differing(expected, got):
    """Clusters of `expected` that `got` does not have (same centroid, same members)."""
    have = {(c[0], frozenset(c)) for c in got}
    return sum((c[0], frozenset(c)) not in have for c in expected)


def butina_part(a, log):
    import gzip

    import h5py

    _use_package({"python_dir": os.path.join(C.ROOT, "python")})
    import kelbrac
    from rdkit import Chem

    smiles_path = os.path.join(a.work, "nci.smi")
    with gzip.open(a.nci, "rt") as src, open(smiles_path, "w") as out:
        out.write(src.read())
    path = os.path.join(a.work, "nci.h5")
    if os.path.exists(path):
        os.unlink(path)
    here = os.path.join(C.ROOT, "python")
    params = {"smiles": smiles_path, "path": path, "thresholds": a.thresholds}
    after = C.run_worker("bench_neighbour_metrics.py", "butina", dict(params, build=True, python_dir=here), log=log)
    before = C.run_worker("bench_neighbour_metrics.py", "butina",
                          dict(params, python_dir=os.path.join(a.before_root, "python")),
                          module_dir=a.before, log=log)
    with h5py.File(path, "r") as h5:
        row_ids = [x.decode() for x in h5["MoleculeDataTable"].fields("ID")[()]]
    stored = set(row_ids)
    lines = [line.split("\t")[:2] for line in open(smiles_path).read().splitlines() if line.strip()]
    smiles = {mol_id: smi for smi, mol_id in lines}
    input_ids = [mol_id for _, mol_id in lines if mol_id in stored]
    with kelbrac.FPSearchEngine(path) as engine:
        fper = engine.fingerprinter
        fps = {i: fper.bitvect(Chem.MolFromSmiles(smiles[i])) for i in row_ids}
    rows = []
    for t in a.thresholds:
        row = {"threshold": t}
        for order, ids in (("rows", row_ids), ("input", input_ids)):
            expected = rdkit_clusters([fps[i] for i in ids], ids, t)
            row[f"clusters_{order}"] = len(expected)
            for build, res in (("before", before), ("after", after)):
                got = res["clusters"][str(t)]
                row[f"{build}_vs_{order}"] = differing(expected, got)
                row[f"{build}_identical_{order}"] = got == expected
        rows.append(row)
    os.unlink(path)
    return {"molecules": len(row_ids), "rows_in_input_order": row_ids == input_ids, "rows": rows}


def scan_part(a, log):
    sys.path.insert(0, C.BENCH)
    path = os.path.join(a.work, "neighbour_metrics_%d.h5" % a.num)
    fps = os.path.join(a.work, "neighbour_metrics_%d.fps" % a.num)
    if os.path.exists(path):
        os.unlink(path)
    C.run_worker("bench_all_pairs.py", "build", {"n": a.num, "path": path, "fps": fps, "cache_dir": a.cache_dir},
                 log=log)
    runs = {"before": [], "after": []}
    here = os.path.join(C.ROOT, "python")
    for _ in range(a.repeats):
        runs["before"].append(C.run_worker(
            "bench_neighbour_metrics.py", "scan",
            {"path": path, "threshold": a.scan_threshold, "metrics": METRICS[:1], "metric_calls": False,
             "python_dir": os.path.join(a.before_root, "python")}, module_dir=a.before, log=log))
        runs["after"].append(C.run_worker(
            "bench_neighbour_metrics.py", "scan",
            {"path": path, "threshold": a.scan_threshold, "metrics": METRICS, "metric_calls": True,
             "python_dir": here}, log=log))
    for f in (path, fps):
        os.unlink(f)
    out = {}
    for build, results in runs.items():
        for key in results[0]:
            if key in ("peak_rss_mb", "ru_maxrss_mb"):
                continue
            out.setdefault(key, {})[build] = {
                "seconds": statistics.median(r[key]["seconds"] for r in results),
                "pairs": results[0][key]["pairs"]}
    return {"n": a.num, "threshold": a.scan_threshold, "repeats": a.repeats, "metrics": out}


def report(r):
    b = r["butina"]
    lines = ["# Taylor-Butina ties and the metrics of the all-neighbours scan", "",
             "Produced by `bench/bench_neighbour_metrics.py` (run under `nice -n 10`). Before: the build "
             "before the change (its native module and Python package); after: this one.", "",
             "Machine: %s, %d cores shared with other jobs; load average at start %s, at end %s." % (
                 r["machine"], r["cores"], r["load_start"], r["load_end"]), "",
             "## Butina clusters against RDKit's Butina.ClusterData", "",
             "%s NCI molecules of `../shared/data/nci_5k.smi.gz` built with `kelbrac.build_database` "
             "(defaults). ClusterData gets RDKit's Tanimoto scores in single precision, in the order of the "
             "file's rows and in the order of the input file; the file's rows are %sin the input order. "
             "Differing: ClusterData's clusters that kelbrac's result lacks (same centroid and members)." % (
                 "{:,}".format(b["molecules"]), "" if b["rows_in_input_order"] else "not "), "",
             "| threshold | clusters | before: differing (row order) | after: differing (row order) | "
             "before: differing (input order) | after: differing (input order) |",
             "| ---: | ---: | ---: | ---: | ---: | ---: |"]
    for row in b["rows"]:
        lines.append("| %g | %s | %d | %d%s | %d | %d |" % (
            row["threshold"], "{:,}".format(row["clusters_rows"]), row["before_vs_rows"], row["after_vs_rows"],
            " (identical)" if row["after_identical_rows"] else "", row["before_vs_input"], row["after_vs_input"]))
    if not b["rows_in_input_order"]:
        lines += ["", "The rows of one append batch are stored sorted by popcount here, so the input order is not "
                  "the order the molecules were added: the ties follow the rows."]
    s = r["scan"]
    lines += ["", "## Scan time by metric", "",
              "`kelbracLib._all_pairs` on the first %s molecules of the fingerprint cache (RDKit Morgan, radius 2, "
              "1024 bits) at threshold %g, pairs counted; median of %d rounds alternating the builds, each in a "
              "fresh process." % ("{:,}".format(s["n"]), s["threshold"], s["repeats"]), "",
              "| metric | pairs | before (s) | after (s) | after / before |", "| --- | ---: | ---: | ---: | ---: |"]
    for key, v in s["metrics"].items():
        before = v.get("before")
        after = v["after"]
        lines.append("| %s | %s | %s | %.3f | %s |" % (
            key, "{:,}".format(after["pairs"]), "%.3f" % before["seconds"] if before else "",
            after["seconds"], "%.2f" % (after["seconds"] / before["seconds"]) if before else ""))
    return "\n".join(lines) + "\n"


def main():
    C.worker_entry(HANDLERS)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True, help="build folder of the native module before the change")
    ap.add_argument("-n", "--num", type=int, default=100000)
    ap.add_argument("--thresholds", default="0.35,0.6,0.8")
    ap.add_argument("--scan-threshold", type=float, default=0.7)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--nci", default=os.path.join(C.ROOT, "..", "shared", "data", "nci_5k.smi.gz"))
    ap.add_argument("--work", default=C.DEFAULT_WORK)
    ap.add_argument("--results", default=C.DEFAULT_RESULTS)
    ap.add_argument("--cache-dir", default=None)
    a = ap.parse_args()
    a.thresholds = [float(x) for x in a.thresholds.split(",")]
    a.before = os.path.abspath(a.before)
    a.before_root = os.path.dirname(os.path.dirname(a.before))  # <repository>/build/<name>
    os.makedirs(a.work, exist_ok=True)
    log = os.path.join(a.work, "neighbour_metrics.log")
    r = {"load_start": [round(x, 2) for x in os.getloadavg()], "cores": os.cpu_count(), "machine": C.cpu_model()}
    r["butina"] = butina_part(a, log)
    r["scan"] = scan_part(a, log)
    r["load_end"] = [round(x, 2) for x in os.getloadavg()]
    with open(os.path.join(a.results, "neighbour_metrics.json"), "w") as fh:
        json.dump(r, fh, separators=(",", ":"))
    with open(os.path.join(a.results, "neighbour_metrics.md"), "w") as fh:
        fh.write(report(r))
    print(report(r))


if __name__ == "__main__":
    main()
