#!/usr/bin/python3
"""All-neighbours benchmark: every pair of a database at or above a threshold, side by side.

On the first N molecules of the fingerprint cache (default 100,000), at each threshold:
  * this engine: kelbracLib._all_pairs on a database built with the default clustering
    threshold, pairs only counted (fresh process; wall and CPU time of the call);
  * the bounded linear scan of a typical fingerprint tool (all_pairs_peer, C++, the library's
    popcount kernel, the same OpenMP threads): one popcount-bounded scan per molecule over
    the molecules after it;
  * RDKit: a BulkTanimotoSimilarity loop (molecule i against molecules i+1..) on the first
    K molecules (default 20,000), single thread, extrapolated to N by the number of pairs
    scored, K(K-1)/2 -> N(N-1)/2.
Then the whole set (--big, default 1,000,000) at the first threshold with this engine only:
build time, open time, scan time, pairs and peak memory of the process.

The machine is shared: the load average is recorded at start and end, and CPU times are
given next to wall times (ratios are of wall times measured in the same run).

Usage: bench_all_pairs.py [-n N] [--thresholds 0.7,0.8] [--rdkit K] [--big M|0]
                          [--cache-dir DIR] [--work DIR] [--results DIR]
Writes results/all_pairs.json and results/all_pairs.md.
"""
import argparse
import json
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

sys.path.insert(0, os.path.join(C.ROOT, "python"))


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


# ---------------------------------------------------------------------------------------------
# workers (fresh processes)
# ---------------------------------------------------------------------------------------------
def w_build(p):
    kl = C.import_kelbrac()
    from kelbrac import DEFAULT_CLUSTER_THRESHOLD

    cache = C.load_cache(p["n"], p["cache_dir"])
    start = time.monotonic()
    store = kl.FingerprintStore(p["path"], 15, "w", C.NBITS, "{}", "bench", DEFAULT_CLUSTER_THRESHOLD,
                                "memory", False)
    for a in range(0, cache.n, 100000):
        store.append_fingerprints(cache.tuples(a, min(cache.n, a + 100000)))
    store.perform_clustering_write()
    store.close()
    cache.fps[: cache.n].tofile(p["fps"])
    return {"build_s": time.monotonic() - start, "cluster_threshold": DEFAULT_CLUSTER_THRESHOLD}


def w_engine(p):
    kl = C.import_kelbrac()
    from kelbrac import FPSearchEngine

    start = time.monotonic()
    engine = FPSearchEngine(p["path"])
    res = {"open_s": time.monotonic() - start, "rss_after_open_mb": C.rss_mb(), "runs": []}
    for t in p["thresholds"]:
        count = [0]

        def on_block(first, second, score):
            count[0] += len(score)

        c0, w0 = cpu_seconds(), time.monotonic()
        kl._all_pairs(engine, t, on_block)
        res["runs"].append({"threshold": t, "pairs": count[0], "seconds": time.monotonic() - w0,
                            "cpu_s": cpu_seconds() - c0})
    return res


def w_rdkit(p):
    import numpy as np
    from rdkit import DataStructs

    cache = C.load_cache(p["k"], p["cache_dir"])
    fps = [DataStructs.CreateFromBitString(b) for b in cache.bits()]
    counts = {t: 0 for t in p["thresholds"]}
    start = time.monotonic()
    for i in range(len(fps) - 1):
        sims = np.asarray(DataStructs.BulkTanimotoSimilarity(fps[i], fps[i + 1:]))
        for t in counts:
            counts[t] += int((sims >= t).sum())
    return {"seconds": time.monotonic() - start, "pairs": {str(t): c for t, c in counts.items()}}


HANDLERS = {"build": w_build, "engine": w_engine, "rdkit": w_rdkit}


# ---------------------------------------------------------------------------------------------
# driver
# ---------------------------------------------------------------------------------------------
def build(n, a, log):
    path = os.path.join(a.work, "all_pairs_%d.h5" % n)
    fps = os.path.join(a.work, "all_pairs_%d.fps" % n)
    if os.path.exists(path):
        os.unlink(path)
    res = C.run_worker("bench_all_pairs.py", "build",
                       {"n": n, "path": path, "fps": fps, "cache_dir": a.cache_dir}, log=log)
    return path, fps, res


def peer(fps, n, thresholds, log):
    return C.run_binary("all_pairs_peer", [fps, n, "--thresholds", ",".join(map(str, thresholds))], log=log)


def fmt(x, digits=3):
    return "%.*g" % (digits, x)


def report(r):
    n, big = r["n"], r.get("big")
    lines = ["# All neighbours: every pair at or above a threshold", "",
             "Produced by `bench/bench_all_pairs.py` (run under `nice -n 10`). Fingerprints: RDKit Morgan, radius 2, "
             "1024 bits, of the first molecules of the benchmark cache (bench/make_fingerprints.py).", "",
             "Machine: %s, %d cores shared with other jobs; load average at start %s, at end %s. "
             "Popcount kernel: %s." % (r["machine"], r["cores"], r["load_start"], r["load_end"], r["kernel"]), ""]
    lines += ["## %s molecules, side by side" % format(n, ","), "",
              "Database built in %s s (append and clustering at %s). This engine: `kelbracLib._all_pairs`, "
              "pairs counted in the callback. Bounded linear scan: `bench/all_pairs_peer.cpp`, %d threads. RDKit: "
              "`BulkTanimotoSimilarity` loop, one thread, run on the first %s molecules (%s s) and extrapolated to "
              "%s by the pairs scored (x %s)." % (
                  fmt(r["build"]["build_s"]), r["build"]["cluster_threshold"], r["peer"]["threads"],
                  format(r["rdkit"]["k"], ","), fmt(r["rdkit"]["seconds"]), format(n, ","),
                  fmt(r["rdkit"]["factor"])), "",
              "| threshold | pairs | this engine (s) | CPU (s) | bounded linear scan (s) | CPU (s) | RDKit loop, "
              "extrapolated (s) | engine vs linear scan | engine vs RDKit |",
              "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for row in r["rows"]:
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s× | %s× |" % (
            row["threshold"], format(row["pairs"], ","), fmt(row["engine_s"]), fmt(row["engine_cpu_s"]),
            fmt(row["peer_s"]), fmt(row["peer_cpu_s"]), fmt(row["rdkit_s"]), fmt(row["vs_peer"]),
            fmt(row["vs_rdkit"])))
    lines += ["", "Pairs found by the engine and by the linear scan: %s. The linear scan scored %s pairs at "
              "the first threshold. CPU: process CPU time of all threads during the call." % ("identical" if r["same_pairs"] else "DIFFERENT",
                                                        format(r["peer"]["runs"][0]["scored"], ",")), ""]
    if big:
        lines += ["## %s molecules at %s, this engine" % (format(big["n"], ","), big["threshold"]), "",
                  "| build (append + clustering) | open | all pairs | total (open + all pairs) | CPU of all pairs "
                  "| pairs | RSS after open | peak RSS |",
                  "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
                  "| %s s | %s s | %s s | %s s | %s s | %s | %s MiB | %s MiB |" % (
                      fmt(big["build_s"]), fmt(big["open_s"]), fmt(big["seconds"]),
                      fmt(big["open_s"] + big["seconds"]), fmt(big["cpu_s"]), format(big["pairs"], ","),
                      fmt(big["rss_after_open_mb"], 4), fmt(big["peak_rss_mb"], 4)), ""]
    return "\n".join(lines)


def main():
    C.worker_entry(HANDLERS)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--num", type=int, default=100000)
    ap.add_argument("--thresholds", default="0.7,0.8")
    ap.add_argument("--rdkit", type=int, default=20000, help="molecules of the RDKit loop (extrapolated)")
    ap.add_argument("--big", type=int, default=1000000, help="size of the large run (0: none)")
    ap.add_argument("--work", default=C.DEFAULT_WORK)
    ap.add_argument("--results", default=C.DEFAULT_RESULTS)
    ap.add_argument("--cache-dir", default=None)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    log = os.path.join(a.work, "all_pairs.log")
    thresholds = [float(x) for x in a.thresholds.split(",")]
    r = {"n": a.num, "load_start": [round(x, 2) for x in os.getloadavg()], "cores": os.cpu_count(),
         "machine": C.cpu_model()}
    path, fps, r["build"] = build(a.num, a, log)
    r["engine"] = C.run_worker("bench_all_pairs.py", "engine", {"path": path, "thresholds": thresholds}, log=log)
    r["peer"] = peer(fps, a.num, thresholds, log)
    r["kernel"] = r["peer"]["kernel"]
    k = min(a.rdkit, a.num)
    r["rdkit"] = C.run_worker("bench_all_pairs.py", "rdkit", {"k": k, "cache_dir": a.cache_dir,
                                                             "thresholds": thresholds}, log=log)
    r["rdkit"]["k"] = k
    r["rdkit"]["factor"] = (a.num * (a.num - 1)) / (k * (k - 1))
    rdkit_s = r["rdkit"]["seconds"] * r["rdkit"]["factor"]
    r["rows"] = []
    for e, p in zip(r["engine"]["runs"], r["peer"]["runs"]):
        r["rows"].append({"threshold": e["threshold"], "pairs": e["pairs"], "engine_s": e["seconds"],
                          "engine_cpu_s": e["cpu_s"], "peer_s": p["seconds"],
                          "peer_cpu_s": p["cpu_s"],
                          "rdkit_s": rdkit_s, "vs_peer": p["seconds"] / e["seconds"],
                          "vs_rdkit": rdkit_s / e["seconds"]})
    r["same_pairs"] = all(e["pairs"] == p["pairs"] for e, p in zip(r["engine"]["runs"], r["peer"]["runs"]))
    for f in (path, fps):
        os.unlink(f)
    if a.big:
        path, fps, built = build(a.big, a, log)
        res = C.run_worker("bench_all_pairs.py", "engine", {"path": path, "thresholds": thresholds[:1]}, log=log)
        run = res["runs"][0]
        r["big"] = {"n": a.big, "threshold": thresholds[0], "build_s": built["build_s"], "open_s": res["open_s"],
                    "seconds": run["seconds"], "cpu_s": run["cpu_s"], "pairs": run["pairs"],
                    "rss_after_open_mb": res["rss_after_open_mb"], "peak_rss_mb": res["peak_rss_mb"]}
        for f in (path, fps):
            os.unlink(f)
    r["load_end"] = [round(x, 2) for x in os.getloadavg()]
    os.makedirs(a.results, exist_ok=True)
    compact = {k: v for k, v in r.items() if k not in ("engine", "peer")}
    compact["peer_scored_first_threshold"] = r["peer"]["runs"][0]["scored"]
    with open(os.path.join(a.results, "all_pairs.json"), "w") as fh:
        json.dump(compact, fh, indent=1)
        fh.write("\n")
    with open(os.path.join(a.results, "all_pairs.md"), "w") as fh:
        fh.write(report(r) + "\n")
    print(report(r))


if __name__ == "__main__":
    main()
