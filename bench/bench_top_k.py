#!/usr/bin/python3
"""k nearest neighbours and the metrics beside Tanimoto on one clustered N-molecule file.

One run, one build (KELBRAC_BENCH_BUILD, default build/bench), memory mode:
  * top_k with k = 1, 10, 100 and no threshold, for 100 queries drawn from the database
    (common.QUERY_SEED) and 100 from outside it (NCI molecules of nci_5k.smi.gz in the data
    directory, KELBRAC_BENCH_DATA or ../shared/data next to the repository,
    which the database's sources do not include): median time per query; per query its ratio
    to our own threshold search at the k-th best score (_search(q, score_k, k)), median of
    the ratios; the batch form (_batch_top_k of the 100) per query against the single calls;
    and an exact linear scan with the library's fastest kernel (bench/linear_scan.cpp,
    --kernel library, threshold 1 so that the scan itself is all it does);
  * Dice, cosine, Tversky 0.7/0.3 and 1/0: the threshold whose hit count over the 100
    database queries comes nearest Tanimoto's at 0.7 (from count(), on a 0.01 grid); median
    single-query time at it (limit 1000) beside Tanimoto's at 0.7, and the time of count()
    beside the listing search.
Every search runs --repeats times and its fastest time counts.

Usage: bench_top_k.py [-n N] [--repeats 3] [--cache-dir DIR] [--reuse]
Writes bench/results/top_k.md and top_k.json; the database stays in bench/work/ (git-ignored).
"""
import gzip
import json
import os
import platform
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

NCI = os.path.join(os.environ.get("KELBRAC_BENCH_DATA", os.path.join(C.ROOT, "..", "shared", "data")), "nci_5k.smi.gz")
KS = (1, 10, 100)
METRICS = [("dice", 1.0, 1.0), ("cosine", 1.0, 1.0), ("tversky", 0.7, 0.3), ("tversky", 1.0, 0.0)]


def best_of(repeats, fn):
    t_best, out = float("inf"), None
    for _ in range(repeats):
        a = time.perf_counter()
        out = fn()
        t_best = min(t_best, time.perf_counter() - a)
    return t_best, out


def outside_queries(n, seed=C.QUERY_SEED):
    """n Morgan (radius 2, 1024 bits) bit strings of NCI molecules, picked with a fixed seed."""
    import numpy as np
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator

    RDLogger.DisableLog("rdApp.*")
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=C.NBITS)
    with gzip.open(NCI, "rt", encoding="utf-8") as fh:
        smiles = [line.split()[0] for line in fh if line.strip()]
    rng = np.random.default_rng(seed)
    out = []
    for i in rng.permutation(len(smiles)):
        mol = Chem.MolFromSmiles(smiles[i])
        if mol is None or mol.GetNumAtoms() < 5:
            continue
        out.append(gen.GetFingerprint(mol).ToBitString())
        if len(out) == n:
            return out
    raise RuntimeError("not enough NCI molecules")


def build(kl, path, n, cache_dir):
    cache = C.load_cache(n, cache_dir)
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.unlink(tmp)
    store = kl.FingerprintStore(tmp, 15, "w", C.NBITS, "{}", "top-k benchmark", 0.15)
    for start in range(0, cache.n, 100_000):
        store.append_fingerprints(cache.tuples(start, min(cache.n, start + 100_000)))
    store.perform_clustering_write()
    store.close()
    os.replace(tmp, path)
    return cache


def top_k_figures(kl, engine, queries, repeats, linear_ms):
    rows = []
    for k in KS:
        single, ratios, thr = [], [], []
        for q in queries:
            t_top, hits = best_of(repeats, lambda: kl._top_k(engine, q, k))
            score_k = hits[-1][1]
            t_thr, hits_t = best_of(repeats, lambda: engine._search(q, score_k, k))
            assert hits_t == hits, "top_k differs from the threshold search at its k-th score"
            single.append(t_top)
            thr.append(t_thr)
            ratios.append(t_top / t_thr)
        # The batch against the same queries one call after the other, both timed as a whole
        # (fastest of the repeats), so that both see the machine alike.
        t_loop, singles = best_of(repeats, lambda: [kl._top_k(engine, q, k) for q in queries])
        t_batch, batch = best_of(repeats, lambda: kl._batch_top_k(engine, queries, k))
        assert batch == singles
        rows.append({"k": k, "top_k_median_ms": statistics.median(single) * 1e3,
                     "threshold_search_median_ms": statistics.median(thr) * 1e3,
                     "ratio_to_threshold_search_median": statistics.median(ratios),
                     "ratio_to_threshold_search_p90": statistics.quantiles(ratios, n=10)[-1],
                     "ratio_to_linear_scan": statistics.median(single) * 1e3 / linear_ms,
                     "batch_per_query_ms": t_batch / len(queries) * 1e3,
                     "single_calls_per_query_ms": t_loop / len(queries) * 1e3,
                     "batch_vs_single_calls": t_batch / t_loop})
    return rows


def metric_figures(kl, engine, queries, repeats):
    def total_hits(t, name, a, b):
        return sum(kl._count(engine, q, t, name, a, b) for q in queries)

    reference = total_hits(0.7, "tanimoto", 1.0, 1.0)
    t_tan = [best_of(repeats, lambda: engine._search(q, 0.7, 1000))[0] for q in queries]
    t_tan_m = [best_of(repeats, lambda: kl._search_metric(engine, q, 0.7, 1000, "tanimoto", 1, 1))[0] for q in queries]
    t_cnt = [best_of(repeats, lambda: kl._count(engine, q, 0.7, "tanimoto", 1, 1))[0] for q in queries]
    rows = [{"metric": "tanimoto", "threshold": 0.7, "hits": reference,
             "median_ms": statistics.median(t_tan) * 1e3, "ratio": 1.0,
             "through_metric_call_ratio": statistics.median(t_tan_m) / statistics.median(t_tan),
             "count_median_ms": statistics.median(t_cnt) * 1e3}]
    for name, a, b in METRICS:
        # Hit counts fall as the threshold rises: a binary search on the 0.01 grid finds the
        # two grid points around the reference count.
        grid = [round(0.3 + 0.01 * i, 2) for i in range(70)]
        counts = {}
        lo, hi = 0, len(grid) - 1
        while lo < hi:
            mid = (lo + hi) // 2
            counts[grid[mid]] = total_hits(grid[mid], name, a, b)
            if counts[grid[mid]] > reference:
                lo = mid + 1
            else:
                hi = mid
        for t in grid[max(lo - 1, 0):lo + 1]:
            counts.setdefault(t, total_hits(t, name, a, b))
        t_m = min(counts, key=lambda t: (abs(counts[t] - reference), t))
        times = [best_of(repeats, lambda: kl._search_metric(engine, q, t_m, 1000, name, a, b))[0] for q in queries]
        t_cnt = [best_of(repeats, lambda: kl._count(engine, q, t_m, name, a, b))[0] for q in queries]
        rows.append({"metric": name if name != "tversky" else f"tversky {a:g}/{b:g}", "threshold": t_m,
                     "hits": counts[t_m], "median_ms": statistics.median(times) * 1e3,
                     "ratio": statistics.median(times) / statistics.median(t_tan),
                     "count_median_ms": statistics.median(t_cnt) * 1e3})
    return rows


def report(a, info, sets, metrics):
    lines = ["# k nearest neighbours and other metrics", "",
             f"{info['molecules']:,} real molecules (Morgan radius 2, 1024 bits), clustered at 0.15, memory mode; "
             f"every search ran {a.repeats} times and its fastest time counts; started {info['started']}, "
             f"load average {info['load_start']} at the start and {info['load_end']} at the end, on "
             f"{info['cpu']} ({os.cpu_count()} cores shared with other work). Kernel: {info['kernel']}.", "",
             "## top_k without a threshold", "",
             "\"vs threshold search\": per query, top_k's time over the time of `_search` at the query's k-th best "
             "score with limit k (the search one could run knowing that score; same list), median (and 90th "
             "percentile) over the queries. \"vs linear scan\": median top_k time over the median time of an exact "
             "linear scan of every molecule with the library's kernel (`linear_scan --kernel library`). "
             "\"batch / single\": `_batch_top_k` of the 100 queries over the 100 single calls one after the other, "
             "both timed as a whole "
             "(a batch of 100 runs on the calling thread; from 256 queries on, on every core).", "",
             "| queries | k | top_k median (ms) | threshold search median (ms) | vs threshold search: median, p90 "
             "| vs linear scan | single calls per query (ms) | batch per query (ms) | batch / single |",
             "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for label, rows in sets.items():
        for r in rows:
            lines.append(f"| {label} | {r['k']} | {r['top_k_median_ms']:.2f} | {r['threshold_search_median_ms']:.2f} "
                         f"| {r['ratio_to_threshold_search_median']:.2f}, {r['ratio_to_threshold_search_p90']:.2f} "
                         f"| {r['ratio_to_linear_scan']:.3f} | {r['single_calls_per_query_ms']:.2f} "
                         f"| {r['batch_per_query_ms']:.2f} "
                         f"| {r['batch_vs_single_calls']:.2f} |")
    lines += ["", f"Linear scan: {info['linear_ms']['library']:.1f} ms per query from the library, "
              f"{info['linear_ms']['outside']:.1f} ms from outside (median).", "",
              "## Other metrics at about Tanimoto 0.7's hit count", "",
              "Threshold per metric: the one on a 0.01 grid whose total hit count over the 100 database queries is "
              "nearest Tanimoto's at 0.7. Times: median single query, limit 1000; ratio to Tanimoto's median. "
              "Count: median time of `count` at the same threshold.", "",
              "| metric | threshold | hits (100 queries) | median (ms) | ratio to Tanimoto | count median (ms) |",
              "| --- | --- | --- | --- | --- | --- |"]
    for r in metrics:
        lines.append(f"| {r['metric']} | {r['threshold']:g} | {r['hits']} | {r['median_ms']:.3f} | {r['ratio']:.2f} "
                     f"| {r['count_median_ms']:.3f} |")
    lines += ["", f"Tanimoto through the metric call (`_search_metric`) against `_search`: ratio "
              f"{metrics[0]['through_metric_call_ratio']:.2f} of the medians.", ""]
    return "\n".join(lines)


def main():
    ap = C.common_args(__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--reuse", action="store_true", help="reuse the database file of an earlier run")
    a = C.finish_args(ap.parse_args())
    kl = C.import_kelbrac()
    path = os.path.join(a.workdir, "top_k.h5")
    info = {"started": time.strftime("%Y-%m-%d %H:%M"), "load_start": C.loadavg(), "cpu": C.cpu_model()}
    cache = None
    if not (a.reuse and os.path.exists(path)):
        C.log(a, f"building {path}")
        cache = build(kl, path, a.num, a.cache_dir)
    cache = cache or C.load_cache(a.num, a.cache_dir)
    inside = cache.bit_strings(cache.fps[C.query_indices(cache.n, 100)])
    outside = outside_queries(100)
    query_sets = {"library": inside, "outside": outside}
    info["linear_ms"] = {}
    for label, queries in query_sets.items():
        qpath = os.path.join(a.workdir, f"top_k_queries_{label}.txt")
        C.write_bit_strings(qpath, queries)
        scan = C.run_binary("linear_scan", [path, qpath, "--thresholds", "1.0", "--kernel", "library"], log=a.log)
        info["linear_ms"][label] = next(iter(scan["thresholds"].values()))["median_ms"]
        info["kernel"] = scan["kernel"]
    engine = kl.FPSearchEngineBase(path, "memory")
    info["molecules"] = engine.num_mols
    sets = {}
    for label, queries in query_sets.items():
        for q in queries[:5]:  # warm-up
            kl._top_k(engine, q, 10)
        C.log(a, f"top_k, {label} queries")
        sets[label] = top_k_figures(kl, engine, queries, a.repeats, info["linear_ms"][label])
    C.log(a, "metrics")
    metrics = metric_figures(kl, engine, inside, a.repeats)
    engine.close()
    info["load_end"] = C.loadavg()
    doc = {"info": dict(info, python=platform.python_version()), "top_k": sets, "metrics": metrics}
    with open(os.path.join(a.results, "top_k.json"), "w") as fh:
        json.dump(doc, fh, separators=(",", ":"))
    with open(os.path.join(a.results, "top_k.md"), "w") as fh:
        fh.write(report(a, info, sets, metrics))
    print(report(a, info, sets, metrics))


if __name__ == "__main__":
    main()
