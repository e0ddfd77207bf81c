#!/usr/bin/python3
"""File sizes of two builds side by side, and what the storage layout costs in speed.

Per build (fresh interpreters, the builds alternating round by round):
  * append: N molecules in batches of 100,000 into a new file (create to close), then
    perform_clustering_write (cluster mode "memory"); the file's size and the storage size of
    every dataset summed over the bins (h5py's get_storage_size);
  * open: FPSearchEngineBase in mode "memory" (loads every cluster) and in mode "disk";
  * search at threshold 0.7, limit 10: each query alone (median over the queries of each
    query's fastest of 3) and all in one batch (fastest of 3), in both modes, on the build's
    own file; the hit lists of the two builds are compared;
  * small files: 200 molecules, 150,000 molecules in one file and the same in 4 files of
    37,500 (a sharded database's shards), each appended and clustered.

Usage: bench_file_size.py --before DIR --after DIR [-n 1000000] [--rounds 3] [--queries 100]
         [--cache-dir DIR] [--out file_size]
Writes bench/results/<out>.md and .json; the files stay in bench/work/file_size/ (git-ignored).
"""
import argparse
import glob
import hashlib
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

BUILDS = ("before", "after")
THRESHOLD = 0.7
LIMIT = 10


def w_build(p):
    import kelbracLib as kl

    cache = C.load_cache(p["stop"], p.get("cache_dir"))
    if os.path.exists(p["out"]):
        os.unlink(p["out"])
    t = C.now()
    store = kl.FingerprintStore(p["out"], 15, "w", 1024, "{}", "file size benchmark")
    append_s = C.now() - t
    for start in range(p["start"], p["stop"], p["batch"]):
        mols = cache.tuples(start, min(p["stop"], start + p["batch"]))
        t = C.now()
        store.append_fingerprints(mols)
        append_s += C.now() - t
    t = C.now()
    store.close()
    append_s += C.now() - t
    t = C.now()
    store = kl.FingerprintStore(p["out"], 15, "a")
    store.perform_clustering_write()
    store.close()
    return {"append_s": append_s, "cluster_s": C.now() - t}


def w_sizes(p):
    import h5py

    per = {}
    with h5py.File(p["file"], "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                key = name.rsplit("/", 1)[-1]
                s = per.setdefault(key, {"stored": 0, "data": 0})
                s["stored"] += int(obj.id.get_storage_size())
                s["data"] += int(obj.size) * obj.dtype.itemsize
        f.visititems(visit)
    return {"datasets": per, "file": os.path.getsize(p["file"])}


def w_search(p):
    import kelbracLib as kl

    queries = C.read_bit_strings(p["queries"])
    out = {}
    for mode in ("memory", "disk"):
        t = C.now()
        engine = kl.FPSearchEngineBase(p["file"], mode)
        out["open_%s_s" % mode] = C.now() - t
        digest = hashlib.sha1()
        lat = [float("inf")] * len(queries)
        for rep in range(3):
            for i, q in enumerate(queries):
                a = C.now()
                hits = engine._search(q, THRESHOLD, LIMIT)
                lat[i] = min(lat[i], C.now() - a)
                if rep == 0:
                    digest.update(repr(hits).encode())
        batch = float("inf")
        for _ in range(3):
            a = C.now()
            engine._batch_search(queries, THRESHOLD, LIMIT)
            batch = min(batch, C.now() - a)
        engine.close()
        out["single_%s_ms" % mode] = statistics.median(lat) * 1e3
        out["batch_%s_ms" % mode] = batch * 1e3
        out["digest_%s" % mode] = digest.hexdigest()
    return out


def module_dir(build_dir):
    if not glob.glob(os.path.join(build_dir, "kelbracLib*.so")):
        sys.exit("bench_file_size: no kelbracLib*.so in %s (build it first)" % build_dir)
    return os.path.abspath(build_dir)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("-n", "--num", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--cache-dir", default=None)
    ap.add_argument("--work", default=os.path.join(C.BENCH, "work", "file_size"))
    ap.add_argument("--out", default="file_size")
    ap.add_argument("--labels", nargs=2, default=("before", "after"), metavar=("BEFORE", "AFTER"),
                    help="how the report names the two builds (e.g. their commits)")
    a = ap.parse_args()
    dirs = {"before": module_dir(a.before), "after": module_dir(a.after)}
    os.makedirs(a.work, exist_ok=True)
    log = os.path.join(a.work, "bench.log")
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_start = C.loadavg()
    t0 = time.time()

    def run(build, kind, params):
        return C.run_worker("bench_file_size.py", kind, dict(params, cache_dir=a.cache_dir), log=log,
                            module_dir=dirs[build])

    cache = C.load_cache(a.num, a.cache_dir)
    queries = os.path.join(a.work, "queries.txt")
    C.write_bit_strings(queries, cache.bit_strings(cache.fps[C.query_indices(a.num, a.queries)]))
    del cache

    res = {b: {"append_s": [], "cluster_s": [], "open_memory_s": [], "open_disk_s": [], "single_memory_ms": [],
               "batch_memory_ms": [], "single_disk_ms": [], "batch_disk_ms": []} for b in BUILDS}
    sizes, digests = {}, {}
    for r in range(a.rounds):
        order = BUILDS if r % 2 == 0 else BUILDS[::-1]
        for b in order:
            f = os.path.join(a.work, "%s_%d.h5" % (b, a.num))
            got = run(b, "build", {"out": f, "start": 0, "stop": a.num, "batch": 100_000})
            res[b]["append_s"].append(got["append_s"])
            res[b]["cluster_s"].append(got["cluster_s"])
            print("[%s] round %d %s: append %.2f s, clustering %.2f s" % (time.strftime("%H:%M:%S"), r, b,
                                                                         got["append_s"], got["cluster_s"]),
                  flush=True)
        for b in order:
            f = os.path.join(a.work, "%s_%d.h5" % (b, a.num))
            got = run(b, "search", {"file": f, "queries": queries})
            for k in res[b]:
                if k in got:
                    res[b][k].append(got[k])
            digests[b] = (got["digest_memory"], got["digest_disk"])
            print("[%s] round %d %s: %s" % (time.strftime("%H:%M:%S"), r, b,
                                            {k: round(v, 3) for k, v in got.items() if not k.startswith("digest")}),
                  flush=True)
    for b in BUILDS:
        f = os.path.join(a.work, "%s_%d.h5" % (b, a.num))
        sizes[b] = {"large": run(b, "sizes", {"file": f})}
        small = os.path.join(a.work, "%s_200.h5" % b)
        run(b, "build", {"out": small, "start": 0, "stop": 200, "batch": 100_000})
        sizes[b]["200"] = os.path.getsize(small)
        one = os.path.join(a.work, "%s_150000.h5" % b)
        run(b, "build", {"out": one, "start": 0, "stop": 150_000, "batch": 100_000})
        sizes[b]["150000"] = os.path.getsize(one)
        shards = 0
        for s in range(4):
            part = os.path.join(a.work, "%s_150000_shard%d.h5" % (b, s))
            run(b, "build", {"out": part, "start": s * 37_500, "stop": (s + 1) * 37_500, "batch": 100_000})
            shards += os.path.getsize(part)
        sizes[b]["150000_4shards"] = shards

    med = {b: {k: statistics.median(v) for k, v in res[b].items() if v} for b in BUILDS}
    report = {"molecules": a.num, "rounds": a.rounds, "queries": a.queries, "threshold": THRESHOLD,
              "limit": LIMIT, "started": started, "minutes": round((time.time() - t0) / 60, 1),
              "loadavg_start": load_start, "loadavg_end": C.loadavg(), "cpu": C.cpu_model(),
              "same_hits": digests["before"] == digests["after"], "median": med, "runs": res, "sizes": sizes}
    results = os.path.join(C.BENCH, "results")
    with open(os.path.join(results, a.out + ".json"), "w") as fh:
        json.dump(report, fh, separators=(",", ":"))
    mb = 1e6
    lines = ["# File sizes and the speed of the storage layout, before and after", "",
             "Builds: before %s, after %s. %d real molecules (Morgan radius 2, 1024 bits), appended in batches of "
             "100,000 and clustered (cluster mode \"memory\"); %d rounds, the builds alternating, each figure the "
             "median; %d queries drawn from the database, threshold %.1f, limit %d, each build searching its own "
             "file. Started %s, %.1f minutes, load average %s at the start and %s at the end; %s, 2 cores shared "
             "with other work." % (a.labels[0], a.labels[1], a.num, a.rounds, a.queries, THRESHOLD, LIMIT, started,
                                   report["minutes"], load_start, report["loadavg_end"], report["cpu"]), "",
             "Same hit lists in both builds and both modes: %s." % ("yes" if report["same_hits"] else "NO"), "",
             "| size | before | after | ratio |", "| --- | ---: | ---: | ---: |"]
    for key, label, unit, div in (("large", "%d molecules (MB)" % a.num, "MB", mb),
                                  ("200", "200 molecules (MiB)", "MiB", 1048576.0),
                                  ("150000", "150,000 molecules, one file (MiB)", "MiB", 1048576.0),
                                  ("150000_4shards", "150,000 molecules, 4 shards (MiB)", "MiB", 1048576.0)):
        vb = sizes["before"][key]["file"] if key == "large" else sizes["before"][key]
        va = sizes["after"][key]["file"] if key == "large" else sizes["after"][key]
        lines.append("| %s | %.2f | %.2f | %.3f |" % (label, vb / div, va / div, va / vb))
    lines.append("| 4 shards / one file | %.3f | %.3f | |" % (
        sizes["before"]["150000_4shards"] / sizes["before"]["150000"],
        sizes["after"]["150000_4shards"] / sizes["after"]["150000"]))
    lines += ["", "Datasets of the %d-molecule file, all bins (MB stored; data: the uncompressed size):" % a.num, "",
              "| dataset | data | before | after |", "| --- | ---: | ---: | ---: |"]
    for name in sorted(sizes["after"]["large"]["datasets"]):
        d = sizes["after"]["large"]["datasets"][name]
        db = sizes["before"]["large"]["datasets"].get(name, {"stored": 0})
        lines.append("| \"%s\" | %.1f | %.1f | %.1f |" % (name, d["data"] / mb, db["stored"] / mb, d["stored"] / mb))
    lines += ["", "| figure | before | after | ratio |", "| --- | ---: | ---: | ---: |"]
    for k in res["before"]:
        if k in med["before"]:
            lines.append("| %s | %.3f | %.3f | %.3f |" % (k, med["before"][k], med["after"][k],
                                                          med["after"][k] / med["before"][k]))
    with open(os.path.join(results, a.out + ".md"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    C.worker_entry({"build": w_build, "sizes": w_sizes, "search": w_search})
    main()
