#!/usr/bin/python3
"""Which clustering threshold: on a subset of the database (the first 200,000 molecules; quick
mode 50,000), the file is clustered at 0.1, 0.15, 0.2, 0.3 and 0.4 (memory mode, sequential:
the library's defaults) and searched in memory mode at similarity 0.7 with 100 queries drawn
from the subset. For each clustering threshold: clustering time, clusters, mean cluster size,
median single-query latency (limits 10 and 1000) and the engine's RSS. Prints the table.

Env: KELBRAC_BENCH_CT_SUBSET, KELBRAC_BENCH_CT_THRESHOLDS, KELBRAC_BENCH_CT_MODE (memory|disk),
KELBRAC_BENCH_CT_PARALLEL=1, KELBRAC_BENCH_CT_SEARCH (similarity thresholds, default 0.7).
Result part: bench/results/parts/cluster_threshold.json.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402
from bench_cluster import cluster_summary  # noqa: E402

CTS = ["0.1", "0.15", "0.2", "0.3", "0.4"]


def table(rows, search_ts):
    head = "| clustering threshold | clustering time (s) | clusters | mean cluster size |"
    sep = "| ---: | ---: | ---: | ---: |"
    for t in search_ts:
        head += " median latency at %s, limit 10 (ms) | at %s, limit 1000 (ms) |" % (C.fmt_t(t), C.fmt_t(t))
        sep += " ---: | ---: |"
    head += " engine RSS (MiB) |"
    sep += " ---: |"
    lines = [head, sep]
    for r in rows:
        line = "| %s | %.2f | %d | %.2f |" % (C.fmt_t(r["cluster_threshold"]), r["cluster_s"], r["clusters"],
                                             r["mean_cluster_size"] or 0)
        for t in search_ts:
            m = {x["limit"]: x for x in r["search"] if x["threshold"] == t}
            line += " %.3f | %.3f |" % (m[10]["median_ms"], m[1000]["median_ms"])
        line += " %.0f |" % r["engine_rss_mb"]
        lines.append(line)
    return "\n".join(lines)


def main():
    ap = C.common_args(__doc__)
    a = C.finish_args(ap.parse_args())
    subset = int(os.environ.get("KELBRAC_BENCH_CT_SUBSET", 50_000 if a.quick else 200_000))
    subset = min(subset, a.num)
    cts = [float(x) for x in C.env_list("KELBRAC_BENCH_CT_THRESHOLDS", CTS)]
    mode = os.environ.get("KELBRAC_BENCH_CT_MODE", "memory")
    par = os.environ.get("KELBRAC_BENCH_CT_PARALLEL") == "1"
    search_ts = [float(x) for x in C.env_list("KELBRAC_BENCH_CT_SEARCH", ["0.7"])]
    limits = [10, 1000]
    base = os.path.join(a.workdir, "subset_%d.h5" % subset)
    C.log(a, "cluster threshold table: subset of %d molecules" % subset)
    app = C.run_worker("bench_append.py", "append", {"n": subset, "batch": 100_000, "out": base + ".partial.h5",
                                                     "cache_dir": a.cache_dir}, log=a.log)
    os.replace(base + ".partial.h5", base)
    cache = C.load_cache(subset, a.cache_dir)
    qfile = os.path.join(a.workdir, "subset_%d_queries.txt" % subset)
    C.write_bit_strings(qfile, cache.bit_strings(cache.fps[C.query_indices(subset, 100)]))
    del cache
    rows = []
    scratch = os.path.join(a.workdir, "subset_scratch.h5")
    for t in cts:
        C.copy_file(base, scratch)
        r = C.run_worker("bench_cluster.py", "cluster", {"file": scratch, "threshold": t, "mode": mode,
                                                         "parallel": par}, log=a.log)
        s = cluster_summary(scratch)
        q = C.run_worker("bench_search.py", "search", {"file": scratch, "mode": "memory", "queries": qfile,
                                                        "thresholds": search_ts, "limits": limits}, log=a.log)
        rows.append({"cluster_threshold": t, "cluster_s": r["cluster_s"], "cluster_peak_rss_mb": r["peak_rss_mb"],
                     "clusters": s["clusters"], "mean_cluster_size": s["mean_cluster_size"],
                     "largest_cluster": s["largest_cluster"], "engine_rss_mb": q["engine_rss_mb"],
                     "open_s": q["open_s"],
                     "search": [{k: x[k] for k in ("threshold", "limit", "median_ms", "p90_ms", "mean_hits",
                                                   "batch_qps", "one_by_one_qps")} for x in q["runs"]]})
        m = {x["limit"]: x for x in q["runs"] if x["threshold"] == search_ts[0]}
        C.log(a, "  clustering %s: %.2f s, %d clusters, median latency at %s: %.3f ms (limit 10)"
              % (C.fmt_t(t), r["cluster_s"], s["clusters"], C.fmt_t(search_ts[0]), m[10]["median_ms"]))
    os.unlink(scratch)
    text = table(rows, search_ts)
    print("\nClustering threshold vs clustering time and search latency (%d molecules, %s mode%s):\n"
          % (subset, mode, ", parallel" if par else ""))
    print(text)
    C.write_part(a, "cluster_threshold", {"subset": subset, "mode": mode, "parallel": par,
                                          "search_thresholds": search_ts, "append_s": app["append_s"],
                                          "rows": rows, "table_md": text})


if __name__ == "__main__":
    main()
