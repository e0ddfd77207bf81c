#!/usr/bin/python3
"""Search benchmark on the clustered N-molecule files, with two baselines over the same
fingerprints and per-query search statistics.

Queries: 100 molecules of the database drawn with a fixed seed (common.QUERY_SEED).
For every clustered file (clustering thresholds 0.15, 0.2, 0.3) and engine mode (memory,
disk), in a fresh subprocess: engine open time and RSS, then for every similarity threshold
(0.5, 0.7, 0.8, 0.9) and limit (10, 1000):
  * single-query latency: each query alone through FPSearchEngineBase._search (median, p90);
  * one-by-one throughput: 100 / the sum of those latencies (queries/s);
  * batch throughput: the same 100 queries in one _batch_search (queries/s).
Baselines (same queries, same fingerprints):
  * linear_scan (C++): all fingerprints of every bin's "cfpData" in memory, popcount of AND
    against each, float score, filter, sort; single thread. Run with the plain POPCNT loop and
    with the library's own kernel;
  * RDKit: DataStructs.BulkTanimotoSimilarity over ExplicitBitVects, then the threshold filter
    and a sort. BulkTanimotoSimilarity does not depend on the threshold, so it runs once per
    query and the latency at threshold t is its time plus the time of the filter+sort at t.
Statistics: search_stats (C++) runs FPSearchEngine::search(query, t, limit, &stats) for the same
queries on each clustered file (memory mode).
Hit counts of _batch_search (not cut to the limit) are compared with the linear scan's.

Env: KELBRAC_BENCH_SEARCH_FILES (clustering thresholds), KELBRAC_BENCH_SEARCH_MODES,
KELBRAC_BENCH_THRESHOLDS, KELBRAC_BENCH_LIMITS, KELBRAC_BENCH_QUERIES (default 100),
KELBRAC_BENCH_SKIP_RDKIT=1.
Result part: bench/results/parts/search.json.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

CLUSTER_THRESHOLDS = ["0.15", "0.2", "0.3"]
THRESHOLDS = ["0.5", "0.7", "0.8", "0.9"]
LIMITS = ["10", "1000"]
MODES = ["memory", "disk"]


def w_search(p):
    kl = C.import_kelbrac()
    queries = C.read_bit_strings(p["queries"])
    rss0 = C.rss_mb()
    t0 = C.now()
    engine = kl.FPSearchEngineBase(p["file"], p["mode"])
    open_s = C.now() - t0
    rss_open = C.rss_mb()
    n = engine.num_mols
    # Warm-up, not timed: every query once at the lowest threshold and the largest limit, so
    # that what any timed search reads (page cache, HDF5 chunk cache) has been read once.
    for q in queries:
        engine._search(q, min(p["thresholds"]), max(p["limits"]))
    runs = []
    for t in p["thresholds"]:
        for limit in p["limits"]:
            lat, hits = [], []
            for q in queries:
                a = C.now()
                r = engine._search(q, t, limit)
                lat.append(C.now() - a)
                hits.append(len(r))
            a = C.now()
            batch = engine._batch_search(queries, t, limit)
            batch_s = C.now() - a
            one_by_one_s = sum(lat)
            runs.append(dict(
                threshold=t, limit=limit, **C.summary_ms(lat),
                one_by_one_s=one_by_one_s, one_by_one_qps=len(queries) / one_by_one_s,
                batch_s=batch_s, batch_qps=len(queries) / batch_s,
                batch_vs_one_by_one=one_by_one_s / batch_s,
                mean_hits=statistics.fmean(hits), hits_per_query=hits,
                batch_hits_per_query=[len(x) for x in batch],
            ))
    engine.close()
    return {"file": p["file"], "mode": p["mode"], "num_mols": n, "open_s": open_s, "rss_before_open_mb": rss0,
            "rss_after_open_mb": rss_open, "engine_rss_mb": rss_open - rss0, "runs": runs,
            "peak_rss_mb": C.peak_rss_mb()}


def w_rdkit(p):
    from rdkit import DataStructs

    rss0 = C.rss_mb()
    cache = C.load_cache(p["n"], p.get("cache_dir"))
    rss_cache = C.rss_mb()
    t0 = C.now()
    fps = []
    step = 50_000
    for start in range(0, cache.n, step):
        fps.extend(DataStructs.CreateFromBitString(b) for b in cache.bits(start, min(cache.n, start + step)))
    build_s = C.now() - t0
    idx = C.query_indices(cache.n, p["queries"])
    queries = [fps[i] for i in idx]
    del cache
    import gc

    gc.collect()
    rss_fps = C.rss_mb()
    thresholds = p["thresholds"]
    lat = {t: [] for t in thresholds}
    hits = {t: [] for t in thresholds}
    bulk = []
    for q in queries:
        a = C.now()
        sims = DataStructs.BulkTanimotoSimilarity(q, fps)
        b = C.now() - a
        bulk.append(b)
        for t in thresholds:
            a = C.now()
            found = [(s, i) for i, s in enumerate(sims) if s >= t]
            found.sort(key=lambda x: (-x[0], x[1]))
            lat[t].append(b + C.now() - a)
            hits[t].append(len(found))
    return {"molecules": len(fps), "build_bitvects_s": build_s, "rss_before_mb": rss0, "rss_with_cache_mb": rss_cache,
            "rss_with_bitvects_mb": rss_fps, "bulk_only": C.summary_ms(bulk),
            "thresholds": {str(t): dict(**C.summary_ms(lat[t]), mean_hits=statistics.fmean(hits[t]),
                                        hits_per_query=hits[t]) for t in thresholds},
            "peak_rss_mb": C.peak_rss_mb()}


def ratio(a, b):
    return a / b if a and b else None


def main():
    ap = C.common_args(__doc__)
    a = C.finish_args(ap.parse_args())
    P = C.paths(a)
    cts = C.env_list("KELBRAC_BENCH_SEARCH_FILES", CLUSTER_THRESHOLDS)
    modes = C.env_list("KELBRAC_BENCH_SEARCH_MODES", MODES)
    thresholds = [float(x) for x in C.env_list("KELBRAC_BENCH_THRESHOLDS", THRESHOLDS)]
    limits = [int(x) for x in C.env_list("KELBRAC_BENCH_LIMITS", LIMITS)]
    nq = int(os.environ.get("KELBRAC_BENCH_QUERIES", "100"))
    files = {ct: P["clustered"](float(ct)) for ct in cts}
    missing = [f for f in files.values() if not os.path.exists(f)]
    if missing:
        sys.exit("bench_search: missing %s: run bench_cluster.py (configs at these thresholds) first" % missing)

    cache = C.load_cache(a.num, a.cache_dir)
    idx = C.query_indices(cache.n, nq)
    qbits = cache.bit_strings(cache.fps[idx])
    C.write_bit_strings(P["queries"], qbits)
    query_ids = [cache.ids(int(i), int(i) + 1)[0] for i in idx]
    del cache
    tcsv = ",".join(C.fmt_t(t) for t in thresholds)

    out = {"queries": len(qbits), "query_seed": C.QUERY_SEED, "query_ids": query_ids, "thresholds": thresholds,
           "limits": limits, "cluster_thresholds": [float(x) for x in cts], "engine": {}, "stats": {}}

    # Baselines.
    any_file = files[cts[0]]
    C.log(a, "search: linear scan (POPCNT loop) on %s" % any_file)
    out["linear_scan"] = C.run_binary("linear_scan", [any_file, P["queries"], "--thresholds", tcsv], log=a.log)
    try:
        C.log(a, "search: linear scan (library kernel)")
        out["linear_scan_library_kernel"] = C.run_binary(
            "linear_scan", [any_file, P["queries"], "--thresholds", tcsv, "--kernel", "library"], log=a.log)
    except RuntimeError as e:
        out["linear_scan_library_kernel"] = {"error": str(e)}
    if os.environ.get("KELBRAC_BENCH_SKIP_RDKIT") != "1":
        C.log(a, "search: RDKit BulkTanimotoSimilarity over %d ExplicitBitVects" % a.num)
        out["rdkit"] = C.run_worker("bench_search.py", "rdkit", {"n": a.num, "cache_dir": a.cache_dir, "queries": nq,
                                                                 "thresholds": thresholds}, log=a.log)

    for ct in cts:
        out["engine"][ct] = {}
        for mode in modes:
            C.log(a, "search: clustering %s, mode %s" % (ct, mode))
            r = C.run_worker("bench_search.py", "search", {"file": files[ct], "mode": mode, "queries": P["queries"],
                                                          "thresholds": thresholds, "limits": limits}, log=a.log)
            # Hit counts against the linear scan (all molecules >= t): _search must return
            # min(all, limit); _batch_search returns every hit when there are at most `limit`,
            # otherwise between `limit` and all of them (its lists are not cut to the limit).
            ls = out["linear_scan"]["thresholds"]
            for run in r["runs"]:
                ref = ls.get(C.fmt_t(run["threshold"]), {}).get("hits_per_query_library_score")
                if ref is not None:
                    L = run["limit"]
                    run["single_count_mismatches_vs_linear_scan"] = sum(
                        1 for x, y in zip(run["hits_per_query"], ref) if x != min(y, L))
                    run["batch_count_mismatches_vs_linear_scan"] = sum(
                        1 for x, y in zip(run["batch_hits_per_query"], ref)
                        if not (x == y if y <= L else L <= x <= y))
            out["engine"][ct][mode] = r
            m = {(x["threshold"], x["limit"]): x for x in r["runs"]}
            C.log(a, "  open %.2f s, engine RSS %.0f MiB; median ms at limit %d: %s" % (
                r["open_s"], r["engine_rss_mb"], limits[0],
                ", ".join("%s: %.3f" % (C.fmt_t(t), m[(t, limits[0])]["median_ms"]) for t in thresholds)))
            bad = sum(x.get("single_count_mismatches_vs_linear_scan", 0) + x.get("batch_count_mismatches_vs_linear_scan", 0)
                      for x in r["runs"])
            if bad:
                C.log(a, "  WARNING: %d hit counts differ from the linear scan" % bad)
        C.log(a, "search: statistics (search_stats), clustering %s" % ct)
        out["stats"][ct] = C.run_binary("search_stats", [files[ct], P["queries"], "--thresholds", tcsv,
                                                         "--limits", ",".join(map(str, limits))], log=a.log)

    # Ratios (baseline latency / kelbrac latency: > 1 means kelbrac is faster).
    ls = out["linear_scan"]["thresholds"]
    rd = out.get("rdkit", {}).get("thresholds", {})
    ratios = []
    for ct in cts:
        for mode in modes:
            for run in out["engine"][ct][mode]["runs"]:
                tk = C.fmt_t(run["threshold"])
                ratios.append({
                    "cluster_threshold": float(ct), "mode": mode, "threshold": run["threshold"],
                    "limit": run["limit"], "median_ms": run["median_ms"],
                    "linear_scan_over_kelbrac": ratio(ls.get(tk, {}).get("median_ms"), run["median_ms"]),
                    "rdkit_over_kelbrac": ratio(rd.get(str(run["threshold"]), {}).get("median_ms"), run["median_ms"]),
                    "batch_over_one_by_one_qps": run["batch_vs_one_by_one"],
                })
    out["ratios"] = ratios
    C.write_part(a, "search", out)


C.worker_entry({"search": w_search, "rdkit": w_rdkit})
if __name__ == "__main__":
    main()
