#!/usr/bin/python3
"""A clustered library that grows by small batches, with two builds side by side: what
appending 1,000 molecules and making them searchable costs, what updating 1,000 costs, and what
clusters grown batch by batch cost the search against the same molecules clustered at once.

  * base files of N - 100,000 and of 10,000 molecules from the fingerprint cache, appended in
    batches of 100,000 and clustered (threshold --cluster-threshold), built once by --after;
  * grow: --procs fresh processes per build, each on a fresh copy of each base, `rounds` times:
    append_fingerprints of the next 1,000 molecules of the cache, then perform_clustering_write
    (whatever whole-bin clustering it triggers); --after runs --rounds (100) rounds per process,
    --main (optional: a second earlier build) --main-rounds, --before --before-rounds. A figure
    is the median of the processes' medians; the worst is over every call, the first call of
    a process reads the stored id hashes (earlier versions: loads the id map);
  * update: update_fingerprints of 1,000 stored molecules (half change their popcount, half
    keep it) on a copy of the grown file, 3 fresh processes per build;
  * search (--after only): the grown file against a copy clustered anew by
    redo_clustering_write; 100 queries from the database, thresholds 0.7 and 0.8, limit 1000,
    single (_search) and batch (_batch_search), fastest of --repeats runs.
While a writing call copies the whole file (builds that replace the file per call), the copy
is part of each call: every worker also times set_info, a writing call that changes almost
nothing, whose time is that of the copy; "work" figures are the call less that floor.

Usage: bench_incremental.py --before DIR --after DIR [--main DIR] [-n 1000000] [--cache-dir DIR]
Writes bench/results/incremental_clustering.md and .json; files stay in bench/work/.
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

BATCH = 1000
GROWN = 100 * BATCH


def _quiet_store(kl, path, mode="a"):
    return kl.FingerprintStore(path, mode=mode)


def copy_floor(store, runs=3):
    """Median time of a writing call that changes (almost) nothing: the cost of the copy."""
    times = []
    for _ in range(runs):
        t = C.now()
        store.set_info("incremental benchmark")
        times.append(C.now() - t)
    return statistics.median(times)


def w_build(p):
    import kelbracLib as kl

    cache = C.load_cache(p["total"], p.get("cache_dir"))
    if os.path.exists(p["out"]):
        os.unlink(p["out"])
    s = kl.FingerprintStore(p["out"], 15, "w", 1024, "{}", "incremental benchmark", p["cluster_threshold"])
    for a in range(0, p["n"], 100_000):
        s.append_fingerprints(cache.tuples(a, min(p["n"], a + 100_000)))
    t = C.now()
    s.perform_clustering_write()
    out = {"cluster_s": C.now() - t}
    s.close()
    return out


def w_grow(p):
    import kelbracLib as kl

    cache = C.load_cache(p["total"], p.get("cache_dir"))
    s = _quiet_store(kl, p["path"])
    floor = [copy_floor(s)]
    append_s, perform_s = [], []
    for r in range(p["rounds"]):
        a = p["start"] + r * BATCH
        mols = cache.tuples(a, a + BATCH)
        t = C.now()
        s.append_fingerprints(mols)
        t1 = C.now()
        s.perform_clustering_write()
        append_s.append(t1 - t)
        perform_s.append(C.now() - t1)
    floor.append(copy_floor(s))
    s.close()
    return {"append_s": append_s, "perform_s": perform_s, "copy_s": statistics.median(floor)}


def w_update(p):
    import numpy as np

    import kelbracLib as kl

    cache = C.load_cache(p["total"], p.get("cache_dir"))
    rng = np.random.default_rng(C.QUERY_SEED + 1)
    idx = np.sort(rng.choice(p["stored"], size=p["k"], replace=False))
    batch = []
    for j, i in enumerate(idx):
        mol_id, bits, smiles = cache.tuples(int(i), int(i) + 1)[0]
        row = np.frombuffer(bits.encode(), np.uint8) - ord("0")
        row = row.copy()
        if j % 2 == 0:                                  # the popcount changes
            row[rng.choice(row.size, 3, replace=False)] ^= 1
        else:                                           # the same popcount, one bit moved
            on, off = np.flatnonzero(row), np.flatnonzero(row == 0)
            row[rng.choice(on)], row[rng.choice(off)] = 0, 1
        batch.append((mol_id, "".join("01"[b] for b in row), smiles))
    s = _quiet_store(kl, p["path"])
    floor = copy_floor(s)
    t, cpu = C.now(), time.process_time()
    s.update_fingerprints(batch)
    out = {"update_s": C.now() - t, "update_cpu_s": time.process_time() - cpu, "copy_s": floor}
    s.close()
    return out


def w_redo(p):
    import kelbracLib as kl

    s = _quiet_store(kl, p["path"])
    t = C.now()
    s.redo_clustering_write(p["cluster_threshold"])
    out = {"redo_s": C.now() - t}
    s.close()
    return out


def w_search(p):
    import kelbracLib as kl

    queries = C.read_bit_strings(p["queries"])
    e = kl.FPSearchEngineBase(p["path"], "memory")
    out = {}
    for t in p["thresholds"]:
        single = [float("inf")] * len(queries)
        batch = float("inf")
        for _ in range(p["repeats"]):
            for i, q in enumerate(queries):
                a = C.now()
                e._search(q, t, p["limit"])
                single[i] = min(single[i], C.now() - a)
            a = C.now()
            e._batch_search(queries, t, p["limit"])
            batch = min(batch, C.now() - a)
        out[C.fmt_t(t)] = {"single_median_ms": 1000 * statistics.median(single),
                           "single_mean_ms": 1000 * statistics.mean(single),
                           "batch_ms_per_query": 1000 * batch / len(queries)}
    e.close()
    return out


def summarize(procs):
    """The figures of one build on one file over its fresh processes."""
    med = statistics.median
    per = []
    for g in procs:
        calls = [a + b for a, b in zip(g["append_s"], g["perform_s"])]
        work = [max(0.0, c - 2 * g["copy_s"]) for c in calls]   # append and perform each copy the file once
        per.append({"calls": calls, "work": work, "append": g["append_s"], "perform": g["perform_s"],
                    "copy": g["copy_s"]})
    return {"rounds": len(per[0]["calls"]), "procs": len(per),
            "median_s": med(med(p["calls"]) for p in per),
            "worst_s": max(max(p["calls"]) for p in per),
            "first_s": med(p["calls"][0] for p in per),
            "later_worst_s": max((max(p["calls"][1:]) for p in per if len(p["calls"]) > 1), default=None),
            "append_median_s": med(med(p["append"]) for p in per),
            "perform_median_s": med(med(p["perform"]) for p in per),
            "perform_worst_s": max(max(p["perform"]) for p in per),
            "copy_s": med(p["copy"] for p in per),
            "work_median_s": med(med(p["work"]) for p in per),
            "work_worst_s": max(max(p["work"]) for p in per),
            "calls_s": [round(x, 4) for x in per[0]["calls"]]}


def main():
    ap = C.common_args(__doc__.splitlines()[0])
    ap.add_argument("--before", required=True, help="directory of the old build's kelbracLib*.so")
    ap.add_argument("--after", required=True, help="directory of the new build's kelbracLib*.so")
    ap.add_argument("--main", default=None, help="directory of a second earlier build (optional)")
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--main-rounds", type=int, default=10, help="rounds of the --main build")
    ap.add_argument("--before-rounds", type=int, default=3, help="rounds of the old build (each costs seconds)")
    ap.add_argument("--procs", type=int, default=3, help="fresh processes per build and file")
    ap.add_argument("--cluster-threshold", type=float, default=0.2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--main-label", default="main (journal, before this work)", help="what --main is, for the report")
    ap.add_argument("--before-label", default="before (copy per call)", help="what --before is, for the report")
    a = C.finish_args(ap.parse_args())
    work = os.path.join(a.work, "incremental")
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "bench.log")
    total = a.num
    sizes = {"large": total - GROWN, "small": 10_000}
    base = {k: os.path.join(work, "base_%s.h5" % k) for k in sizes}
    builds = [("after", a.after, a.rounds)] + ([("main", a.main, a.main_rounds)] if a.main else []) + [
        ("before", a.before, a.before_rounds)]
    res = {"n": total, "cluster_threshold": a.cluster_threshold, "cpu": C.cpu_model(), "sizes": sizes,
           "builds": [b[0] for b in builds], "procs": a.procs,
           "labels": {"main": a.main_label, "before": a.before_label}}

    def run(build, kind, params):
        return C.run_worker("bench_incremental.py", kind, dict(params, total=total, cache_dir=a.cache_dir),
                            log=log, module_dir=build)

    for k, n in sizes.items():
        if not os.path.exists(base[k]):
            C.log(a, "building the base file of %d molecules" % n)
            run(a.after, "build", {"n": n, "out": base[k], "cluster_threshold": a.cluster_threshold})
    grown = {}
    for k, n in sizes.items():
        runs = {label: [] for label, _, _ in builds}
        for proc in range(a.procs):
            for label, build, rounds in builds:     # alternating builds, each on a fresh copy
                path = os.path.join(work, "grown_%s_%s.h5" % (k, label))
                C.copy_file(base[k], path)
                C.log(a, "%s (process %d): %d rounds of append %d + perform_clustering_write on %d" % (
                    label, proc + 1, rounds, BATCH, n))
                runs[label].append(run(build, "grow", {"path": path, "start": n, "rounds": rounds}))
                if label == "after" and proc == 0:  # the grown file of the searches and updates
                    grown[k] = path + ".kept"
                    os.replace(path, grown[k])
        for label, _, _ in builds:
            res.setdefault("grow", {}).setdefault(k, {})[label] = summarize(runs[label])
    for label, build, _ in builds:
        runs = []
        for r in range(3):
            path = os.path.join(work, "update_%s.h5" % label)
            C.copy_file(grown["large"], path)
            C.log(a, "%s: update_fingerprints of %d (run %d)" % (label, BATCH, r + 1))
            runs.append(run(build, "update", {"path": path, "k": BATCH, "stored": sizes["large"]}))
        res.setdefault("update", {})[label] = {
            "median_s": statistics.median(x["update_s"] for x in runs),
            "cpu_median_s": statistics.median(x["update_cpu_s"] for x in runs),
            "copy_s": statistics.median(x["copy_s"] for x in runs),
            "work_median_s": statistics.median(max(0.0, x["update_s"] - x["copy_s"]) for x in runs)}
    scratch = os.path.join(work, "scratch.h5")
    C.copy_file(grown["large"], scratch)
    res["redo_s"] = run(a.after, "redo", {"path": scratch, "cluster_threshold": a.cluster_threshold})["redo_s"]
    cache = C.load_cache(total, a.cache_dir)
    queries = os.path.join(work, "queries.txt")
    C.write_bit_strings(queries, [cache.bits(int(i), int(i) + 1)[0] for i in C.query_indices(total, 100)])
    for name, path in (("grown", grown["large"]), ("scratch", scratch)):
        C.log(a, "search on the %s file" % name)
        res.setdefault("search", {})[name] = run(a.after, "search", {
            "path": path, "queries": queries, "thresholds": [0.7, 0.8], "limit": 1000, "repeats": a.repeats})
    out = os.path.join(a.results, "incremental_clustering")
    with open(out + ".json", "w") as fh:
        json.dump(res, fh, separators=(",", ":"))
    write_report(res, out + ".md")
    C.log(a, "wrote %s.md" % out)


def write_report(r, path):
    g, u, s = r["grow"], r["update"], r["search"]
    builds = r.get("builds", ["after", "before"])
    names = {"after": "after (this branch)", "main": "main (journal, before this work)",
             "before": "before (copy per call)", **r.get("labels", {})}
    L = ["# A library that grows by small batches", "",
         "%d real molecules (the fingerprint cache), clustering threshold %s, %s. Base files of %d and "
         "%d molecules, grown by appends of 1,000 each followed by perform_clustering_write, in %d fresh "
         "processes per build (builds alternating), each on a fresh copy of the base file." % (
             r["n"], r["cluster_threshold"], r["cpu"], r["sizes"]["large"], r["sizes"]["small"], r.get("procs", 1)),
         "", "A call is append + perform_clustering_write. median: the median of the processes' medians; worst: "
         "over every call; first: the median of the first calls (which read the stored id hashes, or in "
         "earlier versions load the id map); later worst: the worst call but the first of each process. While each writing call copies the whole file, "
         "\"copy\" is that copy (the time of set_info, a call that changes nothing) and \"work\" the call less "
         "one copy per call.", "",
         "## append 1,000 + perform_clustering_write", "",
         "| file | build | rounds x processes | median | append | perform | first | later worst | worst | copy "
         "per call | work median |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for k in ("large", "small"):
        for label in builds:
            x = g[k][label]
            later = x.get("later_worst_s")
            L.append("| %d | %s | %d x %d | %.3f s | %.3f s | %.3f s | %.3f s | %s | %.3f s | %.3f s | %.3f s |" % (
                r["sizes"][k], names[label], x["rounds"], x.get("procs", 1), x["median_s"],
                x.get("append_median_s", float("nan")), x["perform_median_s"], x["first_s"],
                "-" if later is None else "%.3f s" % later, x["worst_s"], x["copy_s"], x["work_median_s"]))
    la, sa = g["large"]["after"], g["small"]["after"]
    L += ["", "Ratios (medians): " + "; ".join(
        "%s / after %.1fx on %d molecules" % (label, g["large"][label]["median_s"] / la["median_s"], r["sizes"]["large"])
        for label in builds if label != "after") +
        "; after, large / small file: %.2f (median), %.2f (later worst)." % (
            la["median_s"] / sa["median_s"], (la.get("later_worst_s") or la["worst_s"]) /
            max(sa.get("later_worst_s") or sa["worst_s"], 1e-9)),
        "", "## update_fingerprints of 1,000 on the grown file", "",
        "| build | median of 3 (wall) | processor time | copy | work |", "|---|---|---|---|---|"]
    for label in builds:
        x = u[label]
        L.append("| %s | %.3f s | %s | %.3f s | %.3f s |" % (
            names[label], x["median_s"], "%.3f s" % x["cpu_median_s"] if "cpu_median_s" in x else "-", x["copy_s"],
            x["work_median_s"]))
    L += ["", "Ratios (wall medians): " + "; ".join(
        "%s / after %.1fx" % (label, u[label]["median_s"] / u["after"]["median_s"]) for label in builds
        if label != "after") + ".",
          "", "## Search after 100 appends clustered incrementally, against clustering anew", "",
          "redo_clustering_write of the grown file: %.1f s." % r["redo_s"], "",
          "| threshold | single median grown | anew | ratio | batch per query grown | anew | ratio |",
          "|---|---|---|---|---|---|---|"]
    for t in sorted(k for k, v in s["grown"].items() if isinstance(v, dict)):
        a, b = s["grown"][t], s["scratch"][t]
        L.append("| %s | %.3f ms | %.3f ms | %.2f | %.3f ms | %.3f ms | %.2f |" % (
            t, a["single_median_ms"], b["single_median_ms"], a["single_median_ms"] / b["single_median_ms"],
            a["batch_ms_per_query"], b["batch_ms_per_query"], a["batch_ms_per_query"] / b["batch_ms_per_query"]))
    with open(path, "w") as fh:
        fh.write("\n".join(L) + "\n")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--report"]:                   # the report again from its JSON
        with open(sys.argv[2]) as fh:
            write_report(json.load(fh), sys.argv[2][:-len(".json")] + ".md")
        sys.exit(0)
    C.worker_entry({"build": w_build, "grow": w_grow, "update": w_update, "redo": w_redo, "search": w_search})
    main()
