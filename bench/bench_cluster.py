#!/usr/bin/python3
"""Clustering benchmark: the appended N-molecule file, clustered at several thresholds in the
modes "memory" and "disk", sequential and parallel (cluster_parallel=True).

Each configuration: the appended file is copied (not re-appended, copy not timed), opened in
mode "a" with the configuration's cluster_mode / cluster_parallel, and redo_clustering_write(t)
is timed, in a fresh subprocess (peak RSS = ru_maxrss of that process). The number of clusters
(sum of the lengths of every bin's "clusters/clusterIDs") and the mean cluster size are read
with h5py. The first file clustered at a threshold is kept as clustered_<t>.h5 (input of the
search and update stages); the other configurations at that threshold are compared with it
(identical clusters expected) and deleted.

Configurations: KELBRAC_BENCH_CLUSTER_CONFIGS="t:mode:seq|par,..." or --configs, default
  0.15 and 0.3 x {memory, disk} x {seq, par}, then 0.2:memory:seq (for the search stage).
Quick mode default: 0.15:memory:seq, 0.15:memory:par, 0.15:disk:seq, 0.15:disk:par,
  0.2:memory:seq, 0.3:memory:par.
Result part: bench/results/parts/cluster.json (merged with earlier runs of other configs).
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

FULL = ["%s:%s:%s" % (t, m, s) for t in ("0.15", "0.3") for m in ("memory", "disk") for s in ("seq", "par")]
FULL.append("0.2:memory:seq")
QUICK = ["0.15:memory:seq", "0.15:memory:par", "0.15:disk:seq", "0.15:disk:par", "0.2:memory:seq",
         "0.3:memory:par"]


def parse_config(text):
    t, mode, par = text.split(":")
    if mode not in ("memory", "disk") or par not in ("seq", "par"):
        raise ValueError("bad clustering config %r (want threshold:memory|disk:seq|par)" % text)
    return float(t), mode, par == "par"


def w_cluster(p):
    kl = C.import_kelbrac()
    rss0 = C.rss_mb()
    t0 = C.now()
    store = kl.FingerprintStore(p["file"], 15, "a", 1024, "", "", p["threshold"], p["mode"], p["parallel"])
    open_s = C.now() - t0
    t0 = C.now()
    store.redo_clustering_write(p["threshold"])
    cluster_s = C.now() - t0
    t0 = C.now()
    store.close()
    close_s = C.now() - t0
    return {"open_s": open_s, "cluster_s": cluster_s, "close_s": close_s, "rss_before_mb": rss0,
            "peak_rss_mb": C.peak_rss_mb()}


def cluster_summary(path):
    """Counts and a digest of the cluster datasets of every bin (h5py)."""
    import h5py
    import numpy as np

    clusters = members = 0
    sizes_max = 0
    digest = hashlib.sha1()
    with h5py.File(path, "r") as f:
        bins = f["popCountBins"]
        cfp = int(f["/"].attrs["CFPSize"])
        names = sorted(bins.keys(), key=lambda s: int(s.rsplit("_", 1)[1]))
        for name in names:
            g = bins[name]
            if "clusters" not in g:
                continue
            c = g["clusters"]
            ids = c["clusterIDs"][()]
            clusters += len(ids)
            if "fpArrayInCluster" in c:
                arr = c["fpArrayInCluster"][()]
                members += len(arr) // cfp
                digest.update(arr.tobytes())
                reps = c["clusterFP"][()].reshape(-1, cfp)
                ends = reps[:, 0].astype(np.int64) // cfp
                if len(ends):
                    sizes_max = max(sizes_max, int(np.max(np.diff(np.concatenate([[0], ends])))))
                digest.update(reps.tobytes())
            digest.update(ids.tobytes())
    return {"clusters": clusters, "members": members,
            "mean_cluster_size": members / clusters if clusters else None,
            "largest_cluster": sizes_max, "bins": len(names), "digest": digest.hexdigest()}


def main():
    ap = C.common_args(__doc__)
    ap.add_argument("--configs", default=None, help="comma separated threshold:mode:seq|par")
    a = C.finish_args(ap.parse_args())
    P = C.paths(a)
    if not os.path.exists(P["appended"]):
        sys.exit("bench_cluster: %s missing: run bench_append.py first" % P["appended"])
    configs = (a.configs.split(",") if a.configs else
               C.env_list("KELBRAC_BENCH_CLUSTER_CONFIGS", QUICK if a.quick else FULL))
    prev = C.read_part(a, "cluster")
    runs = {r["config"]: r for r in prev["runs"]} if prev and prev.get("molecules") == a.num else {}
    reference = {}
    for text in configs:
        t, mode, par = parse_config(text)
        key = "%s:%s:%s" % (C.fmt_t(t), mode, "par" if par else "seq")
        keep = P["clustered"](t)
        first_at_t = t not in reference
        dst = keep + ".partial.h5" if first_at_t else os.path.join(a.workdir, "cluster_scratch.h5")
        C.copy_file(P["appended"], dst)
        C.log(a, "cluster %s ..." % key)
        r = C.run_worker("bench_cluster.py", "cluster",
                         {"file": dst, "threshold": t, "mode": mode, "parallel": par}, log=a.log)
        s = cluster_summary(dst)
        r.update(config=key, threshold=t, mode=mode, parallel=par, file_mb=C.file_mb(dst), **s)
        if first_at_t:
            os.replace(dst, keep)
            reference[t] = s["digest"]
            r["same_clusters_as_first_at_threshold"] = True
        else:
            r["same_clusters_as_first_at_threshold"] = s["digest"] == reference[t]
            os.unlink(dst)
        runs[key] = r
        C.log(a, "cluster %s: %.1f s, peak RSS %.0f MiB, %d clusters, mean size %.2f%s"
              % (key, r["cluster_s"], r["peak_rss_mb"], r["clusters"], r["mean_cluster_size"] or 0,
                 "" if r["same_clusters_as_first_at_threshold"] else "  (CLUSTERS DIFFER from the first run)"))
        C.write_part(a, "cluster", {"runs": list(runs.values()), "appended_file_mb": C.file_mb(P["appended"])})


C.worker_entry({"cluster": w_cluster})
if __name__ == "__main__":
    main()
