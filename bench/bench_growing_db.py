#!/usr/bin/python3
"""Two builds of the native module side by side on one clustered N-molecule file: appending,
single-query and batch search latency, and whether batch lists equal single searches.

Each measurement runs in a fresh interpreter importing one module, alternating between the
two builds round by round (A B, B A, ...), so that both see the same machine state.
  * append: N molecules in batches of 100,000 into a new file (each build writes its own; the
    new build also checks every id against the stored ones);
  * search: the file appended and clustered by the new build (the file format is the same for
    both); 100 queries drawn from the database with a fixed seed (common.QUERY_SEED); per
    threshold and limit, each query alone through _search, then the 100 in one _batch_search,
    memory mode; every search is repeated (--repeats; the 100 single searches one after the
    other, then again) and its fastest time kept, which filters out most of what other
    processes cost it. Reported: median and mean over the queries of
    the single latency, the batch time per query, and the number of queries whose batch list,
    cut to the limit, differs from its single search.

Usage: bench_growing_db.py --before DIR --after DIR [-n N] [--rounds 3]
         [--thresholds 0.5,0.6,0.7,0.8,0.9] [--limits 10,1000] [--cluster-threshold 0.15]
DIR holds a kelbracLib*.so. Writes bench/results/growing_db.md and growing_db.json; the
database files stay in bench/work/growing/ (git-ignored).
"""
import json
import os
import platform
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402


# ---------------------------------------------------------------------------
# Workers (one module each, in a fresh interpreter)
# ---------------------------------------------------------------------------

def w_append(p):
    import kelbracLib as kl

    cache = C.load_cache(p["n"], p.get("cache_dir"))
    if os.path.exists(p["out"]):
        os.unlink(p["out"])
    store = kl.FingerprintStore(p["out"], 15, "w", 1024, "{}", "growing-database benchmark", p["cluster_threshold"])
    batch_s = []
    for start in range(0, cache.n, p["batch"]):
        mols = cache.tuples(start, min(cache.n, start + p["batch"]))
        t = C.now()
        store.append_fingerprints(mols)
        batch_s.append(C.now() - t)
    cluster_s = None
    if p["cluster"]:
        t = C.now()
        store.perform_clustering_write()
        cluster_s = C.now() - t
    store.close()
    return {"append_s": sum(batch_s), "batch_s": batch_s, "cluster_s": cluster_s}


def w_search(p):
    import kelbracLib as kl

    queries = C.read_bit_strings(p["queries"])
    engine = kl.FPSearchEngineBase(p["file"], "memory")
    for q in queries:  # warm-up, not timed
        engine._search(q, min(p["thresholds"]), max(p["limits"]))
    runs = []
    for t in p["thresholds"]:
        for limit in p["limits"]:
            lat = [float("inf")] * len(queries)
            first_single_s = None
            for _ in range(p["repeats"]):  # a query's runs lie apart, as in a batch
                singles = []
                for i, q in enumerate(queries):
                    a = C.now()
                    singles.append(engine._search(q, t, limit))
                    lat[i] = min(lat[i], C.now() - a)
                if first_single_s is None:
                    first_single_s = sum(lat)
            batch_s, first_batch_s = float("inf"), None
            for _ in range(p["repeats"]):
                a = C.now()
                batch = engine._batch_search(queries, t, limit)
                batch_s = min(batch_s, C.now() - a)
                first_batch_s = batch_s if first_batch_s is None else first_batch_s
            runs.append({"threshold": t, "limit": limit,
                         "single_median_ms": statistics.median(lat) * 1e3,
                         "single_mean_ms": statistics.fmean(lat) * 1e3,
                         "batch_per_query_ms": batch_s / len(queries) * 1e3,
                         "first_batch_vs_single": first_batch_s / first_single_s,
                         "batch_lists_differing": sum(b[:limit] != s for b, s in zip(batch, singles)),
                         "mean_hits": statistics.fmean(len(s) for s in singles)})
    engine.close()
    return {"runs": runs}


def run(module_dir, kind, params, log):
    return C.run_worker("bench_growing_db.py", kind, params, log=log, module_dir=module_dir)


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def main():
    ap = C.common_args(__doc__.splitlines()[0])
    ap.add_argument("--before", required=True, help="directory of the old build's kelbracLib*.so")
    ap.add_argument("--after", required=True, help="directory of the new build's kelbracLib*.so")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--thresholds", default="0.5,0.6,0.7,0.8,0.9")
    ap.add_argument("--limits", default="10,1000")
    ap.add_argument("--cluster-threshold", type=float, default=0.15)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--repeats", type=int, default=5, help="runs of each search; the fastest counts")
    ap.add_argument("--skip-append", action="store_true",
                    help="reuse the clustered file and the append figures of an earlier run")
    a = ap.parse_args()
    n = a.num or (100_000 if a.quick else 1_000_000)
    work = os.path.join(a.work, "growing")
    os.makedirs(work, exist_ok=True)
    os.makedirs(a.results, exist_ok=True)
    log = os.path.join(work, "run.log")
    thresholds = [float(x) for x in a.thresholds.split(",")]
    limits = [int(x) for x in a.limits.split(",")]
    builds = {"before": a.before, "after": a.after}
    started = time.strftime("%Y-%m-%d %H:%M")
    load_start = os.getloadavg()

    cache = C.load_cache(n, a.cache_dir)
    queries = os.path.join(work, "queries.txt")
    C.write_bit_strings(queries, [cache.bits(i, i + 1)[0] for i in C.query_indices(n, a.queries)])
    del cache

    db = os.path.join(work, "n%d_t%g.h5" % (n, a.cluster_threshold))
    append = {}
    if a.skip_append:
        with open(os.path.join(a.results, "growing_db.json")) as fh:
            append = json.load(fh)["append"]
    else:
        for name in ("before", "after"):
            out = db if name == "after" else os.path.join(work, "before_append.h5")
            print("append with the %s build ..." % name, flush=True)
            append[name] = run(builds[name], "append",
                               {"n": n, "batch": 100_000, "out": out, "cluster": name == "after",
                                "cluster_threshold": a.cluster_threshold, "cache_dir": a.cache_dir}, log)
            if name == "before":
                os.unlink(out)

    rounds = {"before": [], "after": []}
    params = {"file": db, "queries": queries, "thresholds": thresholds, "limits": limits, "repeats": a.repeats}
    for r in range(a.rounds):
        order = ("before", "after") if r % 2 == 0 else ("after", "before")
        for name in order:
            print("round %d: search with the %s build ..." % (r + 1, name), flush=True)
            rounds[name].append(run(builds[name], "search", params, log)["runs"])

    rows = []
    for i, cfg in enumerate(rounds["after"][0]):
        row = {"threshold": cfg["threshold"], "limit": cfg["limit"], "mean_hits": cfg["mean_hits"]}
        for name in ("before", "after"):
            for key in ("single_median_ms", "single_mean_ms", "batch_per_query_ms"):
                row["%s_%s" % (name, key)] = min(rr[i][key] for rr in rounds[name])
            row["%s_batch_lists_differing" % name] = max(rr[i]["batch_lists_differing"] for rr in rounds[name])
        for key in ("single_median_ms", "single_mean_ms", "batch_per_query_ms"):
            row["ratio_" + key] = row["after_" + key] / row["before_" + key]
        row["after_batch_vs_single"] = row["after_batch_per_query_ms"] / row["after_single_mean_ms"]
        for name in ("before", "after"):
            row["%s_first_batch_vs_single" % name] = statistics.median(
                rr[i]["first_batch_vs_single"] for rr in rounds[name])
        rows.append(row)
    summary = {"molecules": n, "queries": a.queries, "cluster_threshold": a.cluster_threshold,
               "rounds": a.rounds, "repeats": a.repeats, "started": started, "load_start": load_start, "load_end": os.getloadavg(),
               "machine": "%s, %d cores" % (platform.processor() or platform.machine(), os.cpu_count()),
               "append": append, "search": rows}
    with open(os.path.join(a.results, "growing_db.json"), "w") as fh:
        json.dump(summary, fh, indent=1)
    write_report(summary, os.path.join(a.results, "growing_db.md"))
    print("report: %s" % os.path.join(a.results, "growing_db.md"))


def write_report(s, path):
    L = ["# Growing database: before and after", "",
         "%d real molecules (Morgan radius 2, 1024 bits), clustered at %g; %d queries drawn from the "
         "database; memory mode. Every search ran %d times and its fastest time counts; each figure "
         "is the best of %d rounds, each round running the two builds in fresh interpreters in "
         "alternating order (started %s, load average %.1f at the start, %.1f at the end, on a "
         "2-core machine shared with other work)."
         % (s["molecules"], s["cluster_threshold"], s["queries"], s["repeats"], s["rounds"], s["started"],
            s["load_start"][0], s["load_end"][0]),
         "", "Ratios are after / before (below 1: faster now). \"batch / single\" is the batch time per "
         "query over the mean single latency (below 1: the batch is faster per query); the first-run "
         "column uses each configuration's first pass only (every search cold once), median of the rounds.",
         ""]
    if s["append"]:
        b, a = s["append"]["before"], s["append"]["after"]
        L += ["Appending %d molecules in batches of 100,000: %.1f s before, %.1f s after (ratio %.2f; "
              "after includes the check of every id against the stored ones). Clustering took %.0f s."
              % (s["molecules"], b["append_s"], a["append_s"], a["append_s"] / b["append_s"], a["cluster_s"]), ""]
    L += ["| threshold | limit | hits | single median before / after (ms) | ratio | single mean ratio "
          "| batch per query before / after (ms) | ratio | batch / single after | first runs: batch / single, "
          "before / after | batch lists (cut) unlike single, before / after |",
          "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for r in s["search"]:
        L.append("| %g | %d | %.1f | %.2f / %.2f | %.2f | %.2f | %.2f / %.2f | %.2f | %.2f | %.2f / %.2f | %d / %d |" % (
            r["threshold"], r["limit"], r["mean_hits"], r["before_single_median_ms"], r["after_single_median_ms"],
            r["ratio_single_median_ms"], r["ratio_single_mean_ms"], r["before_batch_per_query_ms"],
            r["after_batch_per_query_ms"], r["ratio_batch_per_query_ms"], r["after_batch_vs_single"],
            r["before_first_batch_vs_single"], r["after_first_batch_vs_single"],
            r["before_batch_lists_differing"], r["after_batch_lists_differing"]))
    L.append("")
    with open(path, "w") as fh:
        fh.write("\n".join(L))


if __name__ == "__main__":
    C.worker_entry({"append": w_append, "search": w_search})
    main()
