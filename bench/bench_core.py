#!/usr/bin/python3
"""Two builds of the native module side by side, figure by figure, to show that a change of the
C++ core costs no speed: appending, clustering, single and batch search at thresholds 0.5 to
0.9 in the search modes "memory" and "disk".

Every build runs in fresh interpreters importing its module; the builds alternate so that both
see the same machine state, and each figure is the median of the rounds (the best of the rounds
is reported too: with two identical builds on a shared machine, the median of 5 rounds kept
far closer to 1 than the best, which catches lucky outliers).
  * append: N molecules in batches of 100,000 (id, bits, smiles) tuples into a new file: the
    time from creating the store to closing it, without building the Python lists;
  * clustering: perform_clustering_write on that file at the default clustering threshold,
    cluster mode "memory" (time of the call and the close); the clusters written by the two
    builds are compared (digest of every bin's cluster datasets). Append and clustering run
    one interpreter per measurement, in the order before, after, then after, before, ...;
  * search: both builds search the same file, the one appended and clustered by the "before"
    build (the file layout is the same for both); queries drawn from the database with a fixed
    seed (common.QUERY_SEED). Per round and mode, each build opens its engine in its own
    interpreter and runs every query once, alone and in one batch (not timed: disk mode then
    reads a file in the page cache, and the OpenMP threads are started); then the two engines
    take turns, configuration by configuration (threshold x limit), which goes first
    alternating, so that a change of the machine's load hits both. Per configuration: each
    query alone through _search (--repeats runs, a query's fastest counts; figure: the median
    over the queries), then all queries in one _batch_search (fastest of --batch-repeats runs).
    The hit lists of the two builds are compared (digest of ids and scores).

Usage: bench_core.py --before DIR --after DIR [-n 1000000] [--queries 100] [--rounds 5]
         [--build-rounds 3] [--repeats 3] [--batch-repeats 5] [--disk-single-queries K]
DIR holds a kelbracLib*.so. Writes bench/results/<out>.md and <out>.json (--out, default
core_redesign); the database files stay in bench/work/core/ (git-ignored).
"""
import argparse
import glob
import hashlib
import json
import os
import platform
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

BUILDS = ("before", "after")
SLOWER = 1.05  # a figure is flagged when after / before exceeds this


# ---------------------------------------------------------------------------
# Workers (one module each, in a fresh interpreter)
# ---------------------------------------------------------------------------

def w_append(p):
    import kelbracLib as kl

    cache = C.load_cache(p["n"], p.get("cache_dir"))
    if os.path.exists(p["out"]):
        os.unlink(p["out"])
    t = C.now()
    store = kl.FingerprintStore(p["out"], 15, "w", 1024, "{}", "core benchmark")
    total = C.now() - t
    for start in range(0, cache.n, p["batch"]):
        mols = cache.tuples(start, min(cache.n, start + p["batch"]))
        t = C.now()
        store.append_fingerprints(mols)
        total += C.now() - t
    t = C.now()
    store.close()
    total += C.now() - t
    return {"append_s": total}


def w_cluster(p):
    import kelbracLib as kl

    store = kl.FingerprintStore(p["file"], 15, "a")
    t = C.now()
    store.perform_clustering_write()
    store.close()
    return {"cluster_s": C.now() - t}


def search_once(engine, queries, singles_q, t, limit, repeats, batch_repeats):
    """One configuration: the single searches run `repeats` times, the batch `batch_repeats`."""
    digest = hashlib.sha1()
    lat = [float("inf")] * len(singles_q)
    for rep in range(repeats):  # a query's runs lie apart
        for i, q in enumerate(singles_q):
            a = C.now()
            hits = engine._search(q, t, limit)
            lat[i] = min(lat[i], C.now() - a)
            if rep == 0:
                digest.update(repr(hits).encode())
    batch_s = float("inf")
    for _ in range(batch_repeats):
        a = C.now()
        batch = engine._batch_search(queries, t, limit)
        batch_s = min(batch_s, C.now() - a)
    digest.update(repr(batch).encode())
    return {"single_median_ms": statistics.median(lat) * 1e3, "batch_ms": batch_s * 1e3, "digest": digest.hexdigest()}


def searcher_main():
    """A search engine kept open: reads one configuration per line on stdin and writes its
    figures as one JSON line to the file descriptor given (stdout carries the library's output)."""
    import kelbracLib as kl

    p = json.loads(sys.argv[2])
    out = os.fdopen(p["fd"], "w")
    queries = C.read_bit_strings(p["queries"])
    singles_q = queries[:p["single_queries"]]
    engine = kl.FPSearchEngineBase(p["file"], p["mode"])
    # Warm-up, not timed: every query once, alone and in a batch (which also starts the
    # OpenMP threads), so that each timed search finds the page cache and the threads ready.
    for q in queries:
        engine._search(q, p["warm_threshold"], p["warm_limit"])
    engine._batch_search(queries, p["warm_threshold"], p["warm_limit"])
    out.write("{}\n")
    out.flush()
    for line in sys.stdin:
        cfg = json.loads(line)
        out.write(json.dumps(search_once(engine, queries, singles_q, cfg["threshold"], cfg["limit"],
                                         p["repeats"], p["batch_repeats"])) + "\n")
        out.flush()
    engine.close()


class Searcher:
    """One build's search engine in a fresh interpreter, driven configuration by configuration."""

    def __init__(self, module_dir, params, log):
        self.name = module_dir
        self.log = log
        r, w = os.pipe()
        env = dict(os.environ, PYTHONPATH=module_dir, PYTHONDONTWRITEBYTECODE="1")
        cmd = [C.PY, os.path.abspath(__file__), "--searcher", json.dumps(dict(params, fd=w))]
        with open(log, "a") as fh:
            fh.write("\n$ searcher %s (%s)\n" % (json.dumps(params), module_dir))
            fh.flush()
            self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=fh, stderr=subprocess.STDOUT, env=env,
                                         pass_fds=(w,), text=True)
        os.close(w)
        self.results = os.fdopen(r)

    def _answer(self):
        line = self.results.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("search worker of %s failed (%s); see %s" % (self.name, self.proc.returncode,
                                                                           self.log))
        return json.loads(line)

    def ready(self):
        self._answer()

    def search(self, threshold, limit):
        self.proc.stdin.write(json.dumps({"threshold": threshold, "limit": limit}) + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        self.proc.stdin.close()
        self.results.close()
        if self.proc.wait() != 0:
            raise RuntimeError("search worker of %s failed (%d); see %s" % (self.name, self.proc.returncode,
                                                                           self.log))


def run(module_dir, kind, params, log):
    return C.run_worker("bench_core.py", kind, params, log=log, module_dir=module_dir)


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def module_of(build_dir):
    """The kelbracLib*.so of a build directory, or exit with a message saying what is missing."""
    found = glob.glob(os.path.join(build_dir, "kelbracLib*.so"))
    if not os.path.isdir(build_dir) or not found:
        sys.exit("bench_core: no kelbracLib*.so in %s (build it first)" % build_dir)
    return found[0]


def source_of(build_dir):
    """Commit of the source tree around a build directory (with '+changes' if uncommitted)."""
    def git(*args):
        p = subprocess.run(["git", "-C", build_dir] + list(args), capture_output=True, text=True)
        return p.stdout.strip() if p.returncode == 0 else ""

    commit = git("rev-parse", "--short", "HEAD")
    if not commit:
        return "unknown"
    return commit + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def cluster_digest(path):
    import bench_cluster

    return bench_cluster.cluster_summary(path)["digest"]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True, help="build directory of the old module (kelbracLib*.so)")
    ap.add_argument("--after", required=True, help="build directory of the new module (kelbracLib*.so)")
    ap.add_argument("-n", "--num", type=int, default=1_000_000, help="molecules (default 1000000)")
    ap.add_argument("--queries", type=int, default=100, help="queries (default 100)")
    ap.add_argument("--disk-single-queries", type=int, default=None,
                    help="queries of the single searches in disk mode (default: all)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of search, before and after each (default 5)")
    ap.add_argument("--build-rounds", type=int, default=3, help="rounds of append + clustering (default 3)")
    ap.add_argument("--repeats", type=int, default=3,
                    help="runs of each single search in a round; the fastest counts (default 3)")
    ap.add_argument("--batch-repeats", type=int, default=5,
                    help="runs of each batch search in a round; the fastest counts (default 5)")
    ap.add_argument("--thresholds", default="0.5,0.6,0.7,0.8,0.9")
    ap.add_argument("--limits", default="10,1000")
    ap.add_argument("--modes", default="memory,disk")
    ap.add_argument("--cache-dir", default=None, help="fingerprint cache directory (default bench/cache)")
    ap.add_argument("--work", default=os.path.join(C.DEFAULT_WORK, "core"), help="directory of the database files")
    ap.add_argument("--results", default=C.DEFAULT_RESULTS)
    ap.add_argument("--out", default="core_redesign", help="report base name (default core_redesign)")
    a = ap.parse_args()
    for name in ("num", "queries", "rounds", "build_rounds", "repeats", "batch_repeats"):
        if getattr(a, name) < 1:
            ap.error("--%s must be at least 1" % name.replace("_", "-"))
    if a.disk_single_queries is not None and a.disk_single_queries < 1:
        ap.error("--disk-single-queries must be at least 1")
    try:
        a.thresholds = [float(x) for x in a.thresholds.split(",")]
        a.limits = [int(x) for x in a.limits.split(",")]
    except ValueError as e:
        ap.error("--thresholds and --limits take comma separated numbers (%s)" % e)
    a.modes = a.modes.split(",")
    if any(m not in ("memory", "disk") for m in a.modes):
        ap.error("--modes: memory and/or disk")
    if any(not 0 < t <= 1 for t in a.thresholds) or any(x < 1 for x in a.limits):
        ap.error("thresholds must lie in (0, 1] and limits be at least 1")
    return a


def main():
    a = parse_args()
    dirs = {"before": os.path.abspath(a.before), "after": os.path.abspath(a.after)}
    modules = {name: module_of(d) for name, d in dirs.items()}
    os.makedirs(a.work, exist_ok=True)
    os.makedirs(a.results, exist_ok=True)
    log = os.path.join(a.work, "run.log")
    t_start = time.time()
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_start = os.getloadavg()

    def say(msg):
        print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)

    try:
        cache = C.load_cache(a.num, a.cache_dir)
    except FileNotFoundError as e:
        sys.exit("bench_core: %s" % e)
    queries = os.path.join(a.work, "queries.txt")
    C.write_bit_strings(queries, cache.bit_strings(cache.fps[C.query_indices(a.num, a.queries)]))
    del cache
    files = {name: os.path.join(a.work, "%s.h5" % name) for name in BUILDS}

    def order(r):
        return BUILDS if r % 2 == 0 else BUILDS[::-1]

    # Figures: name -> build -> values of the rounds.
    figures = {}

    def add(fig, name, value):
        figures.setdefault(fig, {b: [] for b in BUILDS})[name].append(value)

    for r in range(a.build_rounds):
        for name in order(r):
            say("round %d/%d: append and cluster with the %s build ..." % (r + 1, a.build_rounds, name))
            res = run(dirs[name], "append", {"n": a.num, "batch": 100_000, "out": files[name],
                                              "cache_dir": a.cache_dir}, log)
            add("append (s)", name, res["append_s"])
            res = run(dirs[name], "cluster", {"file": files[name]}, log)
            add("clustering (s)", name, res["cluster_s"])
    same_clusters = cluster_digest(files["before"]) == cluster_digest(files["after"])
    os.unlink(files["after"])
    phase_s = {"append and clustering": time.time() - t_start}

    digests = {}
    configs = [(t, limit) for t in a.thresholds for limit in a.limits]
    for r in range(a.rounds):
        for mode in a.modes:
            nq = a.disk_single_queries if mode == "disk" and a.disk_single_queries else a.queries
            say("round %d/%d: %s-mode search, both builds, configuration by configuration ..."
                % (r + 1, a.rounds, mode))
            params = {"file": files["before"], "mode": mode, "queries": queries, "single_queries": nq,
                      "repeats": a.repeats, "batch_repeats": a.batch_repeats,
                      "warm_threshold": min(a.thresholds), "warm_limit": max(a.limits)}
            t_mode = time.time()
            searchers = {name: Searcher(dirs[name], params, log) for name in BUILDS}
            for s in searchers.values():
                s.ready()
            for i, (t, limit) in enumerate(configs):
                cfg = "%s, t=%s, limit %d" % (mode, C.fmt_t(t), limit)
                for name in order(r + i):
                    x = searchers[name].search(t, limit)
                    add("single median (ms), " + cfg, name, x["single_median_ms"])
                    add("batch (ms), " + cfg, name, x["batch_ms"])
                    digests.setdefault(cfg, set()).add(x["digest"])
            for s in searchers.values():
                s.close()
            key = "search, " + mode
            phase_s[key] = phase_s.get(key, 0.0) + time.time() - t_mode
    different_hits = sorted(cfg for cfg, d in digests.items() if len(d) > 1)

    rows = []
    for fig, v in figures.items():
        row = {"figure": fig}
        for name in BUILDS:
            row[name] = statistics.median(v[name])
            row[name + "_best"] = min(v[name])
        row["ratio"] = row["after"] / row["before"]
        row["ratio_of_best"] = row["after_best"] / row["before_best"]
        row["slower"] = row["ratio"] > SLOWER
        rows.append(row)
    groups = {}
    for row in rows:
        groups.setdefault(group_of(row["figure"]), []).append(row["ratio"])
    summary = {
        "molecules": a.num, "queries": a.queries,
        "disk_single_queries": a.disk_single_queries or a.queries, "rounds": a.rounds,
        "build_rounds": a.build_rounds, "repeats": a.repeats,
        "batch_repeats": a.batch_repeats, "thresholds": a.thresholds, "limits": a.limits,
        "modes": a.modes, "search_file": "appended and clustered by the before build",
        "builds": {name: {"source": source_of(dirs[name]), "module": os.path.basename(modules[name])}
                   for name in BUILDS},
        "machine": {"cpu": C.cpu_model(), "cores": os.cpu_count(), "python": platform.python_version()},
        "started": started, "load_start": load_start, "load_end": os.getloadavg(),
        "phase_s": phase_s, "total_s": time.time() - t_start,
        "same_clusters": same_clusters, "configurations_with_different_hits": different_hits,
        "slower_figures": [r["figure"] for r in rows if r["slower"]],
        "geometric_mean_ratio": {g: statistics.geometric_mean(v) for g, v in groups.items()},
        "figures": rows,
    }
    out = os.path.join(a.results, a.out)
    with open(out + ".json", "w") as fh:
        json.dump(rounded(summary), fh, indent=1)
        fh.write("\n")
    write_report(summary, out + ".md")
    say("report: %s.md (%s.json); %.0f s in all" % (out, out, summary["total_s"]))
    if summary["slower_figures"]:
        say("SLOWER by more than %d %%: %s" % (round((SLOWER - 1) * 100), ", ".join(summary["slower_figures"])))


def group_of(figure):
    """'batch (ms), disk, t=0.5, limit 10' -> 'batch, disk'; 'append (s)' -> 'append'."""
    parts = figure.split(", ")
    return parts[0].split(" (")[0] + (", " + parts[1] if len(parts) > 2 else "")


def rounded(v):
    """Floats to 4 significant digits, through nested lists and dicts."""
    if isinstance(v, float):
        return float("%.4g" % v)
    if isinstance(v, dict):
        return {k: rounded(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [rounded(x) for x in v]
    return v


def write_report(s, path):
    b, a = s["builds"]["before"], s["builds"]["after"]
    flagged = s["slower_figures"]
    L = ["# C++ core: before and after", "",
         "Builds (Release, source commit): before %s, after %s." % (b["source"], a["source"]), "",
         "%s real molecules (Morgan radius 2, 1024 bits); %d queries drawn from the database%s; search modes %s; "
         "limits %s. Append: a new file, batches of 100,000, from creating the store to closing it. Clustering: "
         "perform_clustering_write at the default threshold, cluster mode \"memory\". Append and clustering ran "
         "in fresh interpreters, the builds alternating (before, after, then after, before, ...), %d rounds. "
         "Search: both builds search the same file, appended and clustered by the before build (the file layout "
         "is the same for both); in each of %d rounds and each mode, one fresh interpreter per build opens the "
         "engine and searches every query once (not timed), then the two engines take turns configuration by "
         "configuration (alternating which goes first). Single = median over the queries of one _search, each "
         "query's fastest of %d runs; batch = one _batch_search of all the queries, fastest of %d runs. Each "
         "figure is the median of the rounds; the best of the rounds gives the second ratio."
         % (f"{s['molecules']:,}", s["queries"],
            " (disk-mode single searches: the first %d)" % s["disk_single_queries"]
            if s["disk_single_queries"] < s["queries"] else "",
            " and ".join('"%s"' % m for m in s["modes"]), " and ".join(map(str, s["limits"])), s["build_rounds"],
            s["rounds"], s["repeats"], s["batch_repeats"]), "",
         "Machine: %s, %d cores, shared with other work; started %s, load average %.2f / %.2f / %.2f at the "
         "start and %.2f / %.2f / %.2f at the end; the run took %.1f minutes"
         % (s["machine"]["cpu"], s["machine"]["cores"], s["started"], *s["load_start"], *s["load_end"],
            s["total_s"] / 60) + " (%s)." % ", ".join("%s %.1f min" % (k, v / 60) for k, v in s["phase_s"].items()),
         "",
         "**%s** Ratios are after / before (below 1: faster now); a ratio above %.2f is marked."
         % ("No figure is more than %d %% slower." % round((SLOWER - 1) * 100) if not flagged else
            "%d figure(s) more than %d %% slower: %s." % (len(flagged), round((SLOWER - 1) * 100),
                                                         ", ".join(flagged)), SLOWER), "",
         "Same results: clusters of the two builds %s; hit lists of the two builds %s." % (
             "identical" if s["same_clusters"] else "**DIFFERENT**",
             "identical in every configuration" if not s["configurations_with_different_hits"] else
             "**different** in " + ", ".join(s["configurations_with_different_hits"])), "",
         "Geometric mean of the ratios: %s." % "; ".join(
             "%s %.3f" % (g, x) for g, x in s["geometric_mean_ratio"].items()), "",
         "| figure | before | after | ratio | ratio of the best |", "| --- | ---: | ---: | ---: | ---: |"]
    for r in s["figures"]:
        mark = " **> %.2f**" % SLOWER if r["slower"] else ""
        L.append("| %s | %s | %s | %.3f%s | %.3f |" % (r["figure"], num(r["before"]), num(r["after"]), r["ratio"],
                                                       mark, r["ratio_of_best"]))
    L.append("")
    with open(path, "w") as fh:
        fh.write("\n".join(L))


def num(x):
    return "%.3f" % x if x < 1 else "%.2f" % x if x < 100 else "%.0f" % x


if __name__ == "__main__":
    C.worker_entry({"append": w_append, "cluster": w_cluster})
    if len(sys.argv) >= 3 and sys.argv[1] == "--searcher":
        searcher_main()
    else:
        main()
