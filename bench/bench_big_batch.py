#!/usr/bin/python3
"""Memory of a big batch search: 100,000 queries (quick mode 10,000; KELBRAC_BENCH_BIG_QUERIES)
drawn from the database with a fixed seed, searched against the whole clustered database
(clustering threshold 0.15, KELBRAC_BENCH_BIG_CLUSTER) in one _batch_search at similarity 0.8,
limit 10, memory mode (KELBRAC_BENCH_BIG_MODE), in a fresh subprocess.

Reported: wall time and queries/s of the call, peak RSS of the process (ru_maxrss), the RSS of
the engine alone (VmRSS after opening the engine minus before), the RSS of the query list and
of the returned hit lists.
Result part: bench/results/parts/big_batch.json.
"""
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402


def w_big(p):
    kl = C.import_kelbrac()
    rss_import = C.rss_mb()
    queries = C.read_bit_strings(p["queries"])
    gc.collect()
    rss_queries = C.rss_mb()
    peak_before_engine = C.peak_rss_mb()
    t0 = C.now()
    engine = kl.FPSearchEngineBase(p["file"], p["mode"])
    open_s = C.now() - t0
    rss_engine = C.rss_mb()
    t0 = C.now()
    res = engine._batch_search(queries, p["threshold"], p["limit"])
    batch_s = C.now() - t0
    rss_results = C.rss_mb()
    peak = C.peak_rss_mb()
    hits = [len(r) for r in res]
    del res
    gc.collect()
    rss_after_free = C.rss_mb()
    engine.close()
    return {"queries": len(queries), "threshold": p["threshold"], "limit": p["limit"], "mode": p["mode"],
            "file": p["file"], "num_mols": None, "open_s": open_s, "batch_s": batch_s,
            "qps": len(queries) / batch_s, "total_hits": sum(hits), "mean_hits": sum(hits) / len(hits),
            "max_hits": max(hits), "queries_with_limit_or_more": sum(1 for h in hits if h >= p["limit"]),
            "rss_after_import_mb": rss_import, "rss_with_queries_mb": rss_queries,
            "queries_rss_mb": rss_queries - rss_import, "rss_after_engine_open_mb": rss_engine,
            "engine_rss_mb": rss_engine - rss_queries, "rss_with_results_mb": rss_results,
            "results_rss_mb": rss_results - rss_engine, "rss_after_results_freed_mb": rss_after_free,
            "peak_rss_before_engine_mb": peak_before_engine, "peak_rss_mb": peak,
            "peak_above_engine_and_queries_mb": peak - rss_engine}


def main():
    ap = C.common_args(__doc__)
    a = C.finish_args(ap.parse_args())
    P = C.paths(a)
    k = int(os.environ.get("KELBRAC_BENCH_BIG_QUERIES", 10_000 if a.quick else 100_000))
    ct = float(os.environ.get("KELBRAC_BENCH_BIG_CLUSTER", "0.15"))
    mode = os.environ.get("KELBRAC_BENCH_BIG_MODE", "memory")
    src = P["clustered"](ct)
    if not os.path.exists(src):
        sys.exit("bench_big_batch: %s missing: run bench_cluster.py first" % src)
    cache = C.load_cache(a.num, a.cache_dir)
    qfile = os.path.join(a.workdir, "big_batch_queries_%d.txt" % k)
    C.write_bit_strings(qfile, cache.bit_strings(cache.fps[C.query_indices(cache.n, k, seed=C.QUERY_SEED + 2)]))
    del cache
    C.log(a, "big batch: %d queries against %s (%s mode), threshold 0.8, limit 10" % (k, src, mode))
    r = C.run_worker("bench_big_batch.py", "big", {"file": src, "queries": qfile, "threshold": 0.8, "limit": 10,
                                                   "mode": mode}, log=a.log)
    r["num_mols"] = a.num
    r["cluster_threshold"] = ct
    os.unlink(qfile)
    C.log(a, "big batch: %.1f s (%.0f queries/s), peak RSS %.0f MiB, engine %.0f MiB, queries %.0f MiB, "
          "results %.0f MiB" % (r["batch_s"], r["qps"], r["peak_rss_mb"], r["engine_rss_mb"], r["queries_rss_mb"],
                                r["results_rss_mb"]))
    C.write_part(a, "big_batch", r)


C.worker_entry({"big": w_big})
if __name__ == "__main__":
    main()
