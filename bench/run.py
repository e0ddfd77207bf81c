#!/usr/bin/python3
"""The benchmark suite: one runner, named scenarios, one build or two side by side.

  run.py [SCENARIO ...] [--before DIR --after DIR | --build DIR] [options] [-- script options]

Scenarios measured here, with one build or two (the figures of the two in one run, builds
alternating, ratios after / before):
  search     single searches through kelbrac.FPSearchEngine.search, bit-string and SMILES
             queries, per threshold and limit (median over the queries)
  batch      the same queries in one FPSearchEngine.batch_search
  build      kelbrac.build_database from a SMILES file (several batches), and the native
             append + clustering of the same molecules from the fingerprint cache
  update     kelbrac.update_database of a SMILES file (half stored ids, half new) and the
             native update_fingerprints of the same molecules, on a copy of a built file
  concurrency  short searches while a long batch search runs on the same engine

Scenarios run by their own script (one build: --build or --after; options after "--" are
passed to the script; each writes its own report under results/):
  neighbours (bench_all_pairs.py), service (bench_service.py), shards (bench_sharded.py),
  crash (crash_survival.py), crash_sharded (crash_survival_sharded.py), top_k (bench_top_k.py),
  substructure (bench_substructure.py), write_cost (bench_write_cost.py, two builds),
  incremental (bench_incremental.py, two builds), profile (scripts/bench.sh: codec, append,
  clustering, search against a linear scan and RDKit, update, clustering threshold, big batch)

A build is a directory holding the native module kelbracLib*.so; the Python package is taken
from the tree around it (the first parent with python/kelbrac), or from --before-python /
--after-python / --python. Without a build option: build/release of this repository.

Report (scenarios measured here): results/<out>.md, <out>.json and <out>.png (--out, default
"report"); database files in work/suite/ (git-ignored).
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
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

MEASURED = ("search", "batch", "build", "update", "concurrency")
SCRIPTS = {
    "neighbours": ["bench_all_pairs.py"],
    "service": ["bench_service.py"],
    "shards": ["bench_sharded.py"],
    "crash": ["crash_survival.py"],
    "crash_sharded": ["crash_survival_sharded.py"],
    "top_k": ["bench_top_k.py"],
    "substructure": ["bench_substructure.py"],
    "write_cost": ["bench_write_cost.py"],
    "incremental": ["bench_incremental.py"],
    "profile": ["../scripts/bench.sh"],
}
TWO_BUILD_SCRIPTS = ("write_cost", "incremental")
SLOWER = 1.05  # a figure is flagged when after / before exceeds this
FP_JSON = None  # the package's Morgan parameters, set in the workers


# ---------------------------------------------------------------------------
# Builds
# ---------------------------------------------------------------------------

class Build:
    """One build: the directory of its native module and the python/ tree of its package."""

    def __init__(self, name, build_dir, python_dir=None):
        self.name = name
        self.dir = os.path.abspath(build_dir)
        if not glob.glob(os.path.join(self.dir, "kelbracLib*.so")):
            sys.exit("run.py: no kelbracLib*.so in %s (build it first: bash scripts/setup.sh)" % self.dir)
        self.python = os.path.abspath(python_dir) if python_dir else self._find_python()
        self.source = self._source()

    def _find_python(self):
        d = self.dir
        while d != os.path.dirname(d):
            if os.path.isfile(os.path.join(d, "python", "kelbrac", "__init__.py")):
                return os.path.join(d, "python")
            d = os.path.dirname(d)
        sys.exit("run.py: no python/kelbrac above %s: name the package tree (--before-python ...)" % self.dir)

    def _source(self):
        def git(*args):
            p = subprocess.run(["git", "-C", self.python] + list(args), capture_output=True, text=True)
            return p.stdout.strip() if p.returncode == 0 else ""

        commit = git("rev-parse", "--short", "HEAD")
        if not commit:
            return "unknown"
        return commit + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "")

    def env(self):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONNOUSERSITE="1", KELBRAC_BENCH_BUILD=self.dir,
                   KELBRAC_BUILD_DIR=self.dir)
        env["PYTHONPATH"] = ":".join([self.dir, self.python] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
        return env


def worker(build, kind, params, log):
    """Runs `run.py --worker kind params` in a fresh interpreter with the build's module and package."""
    return C.run_worker("run.py", kind, params, log=log, env=build.env())


# ---------------------------------------------------------------------------
# Workers (a fresh interpreter each, one build's module and package)
# ---------------------------------------------------------------------------

def _fp_json():
    import kelbrac

    return kelbrac.Fingerprinter("morgan", 1024).to_json()


def w_native_build(p):
    """The first n molecules of the cache appended in batches of 100,000 and clustered."""
    import kelbrac
    import kelbracLib as kl

    cache = C.load_cache(p["n"], p.get("cache_dir"))
    tmp = p["out"] + ".building"
    if os.path.exists(tmp):
        os.unlink(tmp)
    t0 = C.now()
    store = kl.FingerprintStore(tmp, 15, "w", 1024, _fp_json(), "benchmark file", kelbrac.DEFAULT_CLUSTER_THRESHOLD,
                                "memory", False)
    append_s = 0.0
    for start in range(0, cache.n, 100_000):
        mols = cache.tuples(start, min(cache.n, start + 100_000))
        a = C.now()
        store.append_fingerprints(mols)
        append_s += C.now() - a
    a = C.now()
    with kelbrac.native_output("silent"):
        store.perform_clustering_write()
    store.close()
    cluster_s = C.now() - a
    os.replace(tmp, p["out"])
    return {"append_s": append_s, "cluster_s": cluster_s, "total_s": C.now() - t0, "file_mb": C.file_mb(p["out"])}


def w_package_build(p):
    import kelbrac

    if os.path.exists(p["out"]):
        os.unlink(p["out"])
    t0 = C.now()
    summary = kelbrac.build_database(p["smiles"], p["out"], progress=False, workers=p["workers"])
    return {"build_s": C.now() - t0, "stored": summary.stored, "file_mb": C.file_mb(p["out"])}


def w_package_update(p):
    import kelbrac

    C.copy_file(p["base"], p["out"])
    t0 = C.now()
    summary = kelbrac.update_database(p["out"], p["smiles"], progress=False, workers=p["workers"])
    return {"update_s": C.now() - t0, "stored": summary.stored}


def w_native_update(p):
    import kelbracLib as kl

    C.copy_file(p["base"], p["out"])
    with open(p["molecules"]) as fh:
        mols = [tuple(m) for m in json.load(fh)]
    store = kl.FingerprintStore(p["out"], 15, "a")
    t0 = C.now()
    store.update_fingerprints(mols)
    store.close()
    return {"update_s": C.now() - t0}


def w_concurrency(p):
    """Short searches on one engine while a long batch search runs in another thread."""
    import kelbrac

    queries = C.read_bit_strings(p["queries"])
    engine = kelbrac.FPSearchEngine(p["file"], "memory")
    short = queries[0]
    alone = []
    for _ in range(200):
        a = C.now()
        engine.search(short, 0.8, 10)
        alone.append(C.now() - a)
    # The long batch is doubled until it takes long_s alone, so that many short searches fit in.
    long_queries = queries
    while True:
        a = C.now()
        engine.batch_search(long_queries, 0.45, 10)
        long_alone = C.now() - a
        if long_alone >= p["long_s"] or len(long_queries) >= 1024 * len(queries):
            break
        long_queries = long_queries * 2
    span, during = {}, []

    def long_search():
        span["start"] = C.now()
        engine.batch_search(long_queries, 0.45, 10)
        span["end"] = C.now()

    thread = threading.Thread(target=long_search)
    thread.start()
    while "start" not in span:
        time.sleep(0.001)
    while "end" not in span:
        a = C.now()
        engine.search(short, 0.8, 10)
        during.append(C.now() - a)
    thread.join()
    engine.close()
    return {"short_alone_ms": statistics.median(alone) * 1e3, "short_during_ms": statistics.median(during) * 1e3,
            "long_alone_s": long_alone, "long_with_shorts_s": span["end"] - span["start"],
            "shorts_during_long": len(during)}


# ---------------------------------------------------------------------------
# Search engines kept open, driven configuration by configuration
# ---------------------------------------------------------------------------

def _timed_searches(engine, job, queries, smiles):
    qs = queries if job["form"] == "bits" else smiles
    t, limit = job["threshold"], job["limit"]
    digest = hashlib.sha1()
    if job["kind"] == "batch":
        best = float("inf")
        for _ in range(job["repeats"]):
            a = C.now()
            hits = engine.batch_search(qs, t, limit)
            best = min(best, C.now() - a)
        digest.update(repr(hits).encode())
        return {"ms": best * 1e3, "digest": digest.hexdigest()}
    lat = [float("inf")] * len(qs)
    for rep in range(job["repeats"]):  # a query's runs lie apart
        for i, q in enumerate(qs):
            a = C.now()
            hits = engine.search(q, t, limit)
            lat[i] = min(lat[i], C.now() - a)
            if rep == 0:
                digest.update(repr(hits).encode())
    return {"ms": statistics.median(lat) * 1e3, "digest": digest.hexdigest()}


def searcher_main():
    """One engine kept open: reads one job per line on stdin, writes its figures as one JSON
    line to the file descriptor given (stdout carries the library's output)."""
    import kelbrac

    p = json.loads(sys.argv[2])
    out = os.fdopen(p["fd"], "w")
    queries = C.read_bit_strings(p["queries"])
    with open(p["smiles"]) as fh:
        smiles = [line.rstrip("\n") for line in fh]
    engine = kelbrac.FPSearchEngine(p["file"], p["mode"])
    # Not timed: every query once, alone and in a batch, so that the timed searches find the
    # page cache, the OpenMP threads and RDKit ready.
    for q in queries + smiles:
        engine.search(q, 0.5, 1000)
    engine.batch_search(queries, 0.5, 1000)
    out.write("{}\n")
    out.flush()
    for line in sys.stdin:
        out.write(json.dumps(_timed_searches(engine, json.loads(line), queries, smiles)) + "\n")
        out.flush()
    engine.close()


class Searcher:
    """One build's search engine in a fresh interpreter."""

    def __init__(self, build, params, log):
        self.build = build
        self.log = log
        r, w = os.pipe()
        cmd = [C.PY, os.path.abspath(__file__), "--searcher", json.dumps(dict(params, fd=w))]
        with open(log, "a") as fh:
            fh.write("\n$ searcher %s (%s)\n" % (json.dumps(params), build.dir))
            fh.flush()
            self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=fh, stderr=subprocess.STDOUT,
                                         env=build.env(), pass_fds=(w,), text=True)
        os.close(w)
        self.results = os.fdopen(r)
        self._answer()

    def _answer(self):
        line = self.results.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("search worker of %s failed (%s); see %s" % (self.build.dir, self.proc.returncode,
                                                                           self.log))
        return json.loads(line)

    def run(self, job):
        self.proc.stdin.write(json.dumps(job) + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        self.proc.stdin.close()
        self.results.close()
        if self.proc.wait() != 0:
            raise RuntimeError("search worker of %s failed; see %s" % (self.build.dir, self.log))


# ---------------------------------------------------------------------------
# Scenarios measured here
# ---------------------------------------------------------------------------

class Run:
    """Figures of one run: figure -> build name -> the values of the rounds."""

    def __init__(self, a, builds):
        self.a = a
        self.builds = builds
        self.figures = {}
        self.notes = []
        self.log = os.path.join(a.work, "run.log")

    def add(self, scenario, figure, build, value):
        fig = self.figures.setdefault(figure, {"scenario": scenario, "values": {b.name: [] for b in self.builds}})
        fig["values"][build.name].append(value)

    def order(self, r):
        return self.builds if r % 2 == 0 else self.builds[::-1]

    def say(self, msg):
        line = "[%s] %s" % (time.strftime("%H:%M:%S"), msg)
        print(line, flush=True)
        with open(self.log, "a") as fh:
            fh.write(line + "\n")


def prepare_inputs(run):
    """Query files, SMILES files and the molecules of the updates, written once per size."""
    a = run.a
    paths = {"queries": os.path.join(a.work, "queries_%d_%d.txt" % (a.num, a.queries)),
             "query_smiles": os.path.join(a.work, "query_smiles_%d_%d.txt" % (a.num, a.queries)),
             "build_smiles": os.path.join(a.work, "build_%d.smi" % a.build_n),
             "update_smiles": os.path.join(a.work, "update_%d_%d.smi" % (a.build_n, a.update_n)),
             "update_molecules": os.path.join(a.work, "update_%d_%d.json" % (a.build_n, a.update_n))}
    if all(os.path.exists(p) for p in paths.values()):
        return paths
    run.say("writing the query and input files (fingerprint cache of %d molecules) ..."
            % max(a.num, a.build_n + a.update_n))
    cache = C.load_cache(max(a.num, a.build_n + a.update_n), a.cache_dir)
    picks = C.query_indices(a.num, a.queries)
    C.write_bit_strings(paths["queries"], cache.bit_strings(cache.fps[picks]))
    with open(paths["query_smiles"], "w") as fh:
        for i in picks:
            fh.write(cache.smiles(int(i), int(i) + 1)[0] + "\n")
    with open(paths["build_smiles"], "w") as fh:
        for smi, mol_id in zip(cache.smiles(0, a.build_n), cache.ids(0, a.build_n)):
            fh.write("%s\t%s\n" % (smi, mol_id))
    # The update: half of it stored ids given the molecules at the end of the file (so their
    # fingerprints move), half new molecules from beyond the built ones.
    half = a.update_n // 2
    stored_ids = cache.ids(0, half)
    moved = a.build_n - half
    new = list(range(a.build_n, a.build_n + a.update_n - half))
    mols = ([(i, b, s) for i, b, s in zip(stored_ids, cache.bits(moved, a.build_n), cache.smiles(moved, a.build_n))]
            + [(cache.ids(j, j + 1)[0], cache.bits(j, j + 1)[0], cache.smiles(j, j + 1)[0]) for j in new])
    with open(paths["update_smiles"], "w") as fh:
        for mol_id, _, smi in mols:
            fh.write("%s\t%s\n" % (smi, mol_id))
    with open(paths["update_molecules"], "w") as fh:
        json.dump(mols, fh)
    return paths


def searched_file(run):
    """The n-molecule file both builds search, appended and clustered by the first build."""
    path = os.path.join(run.a.work, "search_%d.h5" % run.a.num)
    if not os.path.exists(path):
        run.say("building the %d-molecule file to search with the %s build ..." % (run.a.num, run.builds[0].name))
        worker(run.builds[0], "native_build", {"n": run.a.num, "out": path, "cache_dir": run.a.cache_dir}, run.log)
    return path


def scenario_search_batch(run, inputs, kinds):
    a = run.a
    path = searched_file(run)
    jobs = [{"kind": kind, "form": form, "threshold": t, "limit": limit,
             "repeats": a.repeats if kind == "search" else a.batch_repeats}
            for kind in kinds for form in ("bits", "smiles") for t in a.thresholds for limit in a.limits]
    digests = {}
    for r in range(a.rounds):
        for mode in a.modes:
            run.say("round %d/%d: %s, %s mode, %s ..." % (r + 1, a.rounds, " and ".join(kinds), mode,
                                                         " and ".join(b.name for b in run.builds)))
            params = {"file": path, "mode": mode, "queries": inputs["queries"], "smiles": inputs["query_smiles"]}
            searchers = {b.name: Searcher(b, params, run.log) for b in run.builds}
            for i, job in enumerate(jobs):
                fig = "%s (ms), %s queries, %s, t=%s, limit %d" % (
                    "single median" if job["kind"] == "search" else "batch", job["form"].replace("bits", "bit-string"),
                    mode, C.fmt_t(job["threshold"]), job["limit"])
                for b in run.order(r + i):
                    x = searchers[b.name].run(job)
                    run.add(job["kind"], fig, b, x["ms"])
                    digests.setdefault(fig, set()).add(x["digest"])
            for s in searchers.values():
                s.close()
    differ = sorted(fig for fig, d in digests.items() if len(d) > 1)
    run.notes.append("Search: {:,} molecules, {:,} queries drawn from them (fixed seed), as bit strings and as "
                     "their SMILES; hit lists of the builds {}.".format(
                         a.num, a.queries, "identical in every configuration" if not differ else
                         "**different** in " + "; ".join(differ)))


def scenario_build(run, inputs):
    a = run.a
    digests = set()
    for r in range(a.build_rounds):
        for b in run.order(r):
            run.say("round %d/%d: build with the %s build ..." % (r + 1, a.build_rounds, b.name))
            out = os.path.join(a.work, "built_%s.h5" % b.name)
            x = worker(b, "package_build", {"smiles": inputs["build_smiles"], "out": out, "workers": a.workers},
                       run.log)
            run.add("build", "build_database, %d SMILES (s)" % a.build_n, b, x["build_s"])
            run.add("build", "build_database file (MB)", b, x["file_mb"])
            x = worker(b, "native_build", {"n": a.build_n, "out": out + ".native", "cache_dir": a.cache_dir}, run.log)
            run.add("build", "native append, %d molecules (s)" % a.build_n, b, x["append_s"])
            run.add("build", "native clustering, %d molecules (s)" % a.build_n, b, x["cluster_s"])
            digests.add(cluster_digest(out + ".native"))
            os.unlink(out + ".native")
    run.notes.append("Build: build_database of %s SMILES (RDKit Morgan fingerprints in %d processes, batches of "
                     "100,000, clustering) and the native append (batches of 100,000) and clustering of the same "
                     "molecules' cached fingerprints; clusters of the builds %s."
                     % ("{:,}".format(a.build_n), a.workers, "identical" if len(digests) == 1 else "**different**"))


def base_file(run, inputs):
    """The file the updates start from: build_database of the build SMILES by the first build."""
    path = os.path.join(run.a.work, "update_base_%d.h5" % run.a.build_n)
    if not os.path.exists(path):
        run.say("building the update's starting file with the %s build ..." % run.builds[0].name)
        worker(run.builds[0], "package_build", {"smiles": inputs["build_smiles"], "out": path,
                                                "workers": run.a.workers}, run.log)
    return path


def scenario_update(run, inputs):
    a = run.a
    base = base_file(run, inputs)
    out = os.path.join(a.work, "updated.h5")
    for r in range(a.build_rounds):
        for b in run.order(r):
            run.say("round %d/%d: update with the %s build ..." % (r + 1, a.build_rounds, b.name))
            x = worker(b, "package_update", {"base": base, "out": out, "smiles": inputs["update_smiles"],
                                             "workers": a.workers}, run.log)
            run.add("update", "update_database, %d SMILES (s)" % a.update_n, b, x["update_s"])
            x = worker(b, "native_update", {"base": base, "out": out, "molecules": inputs["update_molecules"]},
                       run.log)
            run.add("update", "native update_fingerprints, %d molecules (s)" % a.update_n, b, x["update_s"])
    os.unlink(out)
    run.notes.append("Update: on a copy of a %s-molecule file, %s molecules, half of them stored ids given other "
                     "molecules, half new: update_database of their SMILES, and update_fingerprints of their "
                     "cached fingerprints (one call, with its re-clustering)." % ("{:,}".format(a.build_n), "{:,}".format(a.update_n)))


def scenario_concurrency(run, inputs):
    a = run.a
    path = searched_file(run)
    for r in range(a.build_rounds):
        for b in run.order(r):
            run.say("round %d/%d: concurrent searches with the %s build ..." % (r + 1, a.build_rounds, b.name))
            x = worker(b, "concurrency", {"file": path, "queries": inputs["queries"], "long_s": 1.0}, run.log)
            run.add("concurrency", "short search alone (ms)", b, x["short_alone_ms"])
            run.add("concurrency", "short search during a long batch (ms)", b, x["short_during_ms"])
            run.add("concurrency", "short searches completed during the long batch", b, x["shorts_during_long"])
            run.add("concurrency", "long batch alone (s)", b, x["long_alone_s"])
            run.add("concurrency", "long batch beside the short searches (s)", b, x["long_with_shorts_s"])
    run.notes.append("Concurrency: one engine, a batch of the queries repeated until it takes a second alone, at "
                     "0.45, in one thread, while another thread searches one query at 0.8, limit 10, again and "
                     "again: searches do not wait for each other when the short searches keep completing, many "
                     "and at about their time alone.")


def cluster_digest(path):
    import h5py

    digest = hashlib.sha1()
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset) and "/clusters/" in "/" + name:
                digest.update(name.encode())
                digest.update(obj[()].tobytes())
        f.visititems(visit)
    return digest.hexdigest()


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def rounded(v):
    """Floats to 4 significant digits, through nested lists and dicts."""
    if isinstance(v, float):
        return float("%.4g" % v)
    if isinstance(v, dict):
        return {k: rounded(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [rounded(x) for x in v]
    return v


def num(x):
    return "%.3f" % x if x < 1 else "%.2f" % x if x < 100 else "{:,.0f}".format(x)


def summarise(run, started, load_start, t_start):
    two = len(run.builds) == 2
    rows = []
    for fig, v in run.figures.items():
        row = {"scenario": v["scenario"], "figure": fig}
        for b in run.builds:
            row[b.name] = statistics.median(v["values"][b.name])
        if two:
            # Each round measures both builds back to back: the median of the rounds' ratios is
            # what a change of the machine's load during the run disturbs least.
            before, after = (v["values"][b.name] for b in run.builds)
            paired = [y / x for x, y in zip(before, after) if x]
            row["ratio"] = statistics.median(paired) if paired else None
            row["ratio_of_medians"] = row[run.builds[1].name] / row[run.builds[0].name] if row[
                run.builds[0].name] else None
            row["slower"] = bool(row["ratio"] and row["ratio"] > SLOWER and "(MB)" not in fig
                                 and "completed" not in fig)
        rows.append(row)
    geo = {}
    if two:
        for row in rows:
            if row["ratio"] and ("(ms)" in row["figure"] or "(s)" in row["figure"]):
                geo.setdefault(row["scenario"], []).append(row["ratio"])
    return {
        "builds": {b.name: {"source": b.source, "module_dir": os.path.basename(b.dir)} for b in run.builds},
        "settings": {k: getattr(run.a, k) for k in ("num", "queries", "thresholds", "limits", "modes", "rounds",
                                                    "build_rounds", "repeats", "batch_repeats", "build_n",
                                                    "update_n", "workers")},
        "machine": {"cpu": C.cpu_model(), "cores": os.cpu_count(), "python": platform.python_version()},
        "started": started, "load_start": load_start, "load_end": list(os.getloadavg()),
        "minutes": (time.time() - t_start) / 60,
        "notes": run.notes,
        "slower_figures": [r["figure"] for r in rows if r.get("slower")],
        "geometric_mean_ratio": {s: statistics.geometric_mean(v) for s, v in geo.items()},
        "figures": rows,
    }


def write_report(s, out):
    names = list(s["builds"])
    two = len(names) == 2
    builds = ", ".join("%s %s" % (n, s["builds"][n]["source"]) for n in names)
    L = ["# Benchmark report", "",
         "Builds (source commit): %s. Machine: %s, %d cores, shared with other work; started %s, load average "
         "%.2f / %.2f / %.2f at the start and %.2f / %.2f / %.2f at the end; %.0f minutes."
         % (builds, s["machine"]["cpu"], s["machine"]["cores"], s["started"], *s["load_start"], *s["load_end"],
            s["minutes"]), ""]
    L += ["- " + n for n in s["notes"]]
    L += ["", "Each build runs in fresh interpreters importing its own module and package; the builds alternate "
          "(before, after, then after, before, ...) and take turns configuration by configuration, so that a change "
          "of the machine's load hits both. Each figure is the median of %d rounds (search and batch) or %d rounds "
          "(build, update, concurrency); single = median over the queries of each query's fastest of %d runs; "
          "batch = fastest of %d runs." % (s["settings"]["rounds"], s["settings"]["build_rounds"],
                                           s["settings"]["repeats"], s["settings"]["batch_repeats"]), ""]
    if two:
        flagged = s["slower_figures"]
        L += ["**%s** Ratio: the median over the rounds of %s / %s measured back to back in the round (below 1: "
              "faster now); the ratio of the medians beside it."
              % ("No time is more than %d %% slower." % round((SLOWER - 1) * 100) if not flagged else
                 "%d time(s) more than %d %% slower: %s." % (len(flagged), round((SLOWER - 1) * 100),
                                                             "; ".join(flagged)), names[1], names[0]), "",
              "Geometric mean of the time ratios: %s." % "; ".join(
                  "%s %.3f" % (g, x) for g, x in s["geometric_mean_ratio"].items()), ""]
    L += ["| figure | %s |%s" % (" | ".join(names), " ratio | ratio of the medians |" if two else ""),
          "| --- |%s" % (" ---: |" * (len(names) + (2 if two else 0)))]
    for r in s["figures"]:
        cells = [num(r[n]) for n in names]
        if two:
            cells.append("%.3f%s" % (r["ratio"], " **> %.2f**" % SLOWER if r["slower"] else "")
                         if r["ratio"] else "n/a")
            cells.append("%.3f" % r["ratio_of_medians"] if r["ratio_of_medians"] else "n/a")
        L.append("| %s | %s |" % (r["figure"], " | ".join(cells)))
    L.append("")
    with open(out + ".md", "w") as fh:
        fh.write("\n".join(L))
    with open(out + ".json", "w") as fh:
        json.dump(rounded(s), fh, indent=1)
        fh.write("\n")
    plot(s, out + ".png")


def plot(s, path):
    """Ratios after / before of every time (two builds), or the times of the one build."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    names = list(s["builds"])
    rows = [r for r in s["figures"] if "(ms)" in r["figure"] or "(s)" in r["figure"]]
    if not rows:
        return
    two = len(names) == 2
    values = [r["ratio"] if two else r[names[0]] for r in rows]
    fig, ax = plt.subplots(figsize=(9, 0.28 * len(rows) + 1.2))
    ax.barh(range(len(rows)), values, color=["#c0392b" if r.get("slower") else "#2e86c1" for r in rows])
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([r["figure"] for r in rows], fontsize=6)
    ax.invert_yaxis()
    if two:
        ax.axvline(1.0, color="black", lw=0.8)
        ax.axvline(SLOWER, color="#c0392b", lw=0.8, ls="--")
        ax.set_xlabel("%s / %s (below 1: faster)" % (names[1], names[0]))
    else:
        ax.set_xscale("log")
        ax.set_xlabel("time (ms or s, as named)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def parse_args():
    argv = sys.argv[1:]
    passed = []
    if "--" in argv:
        i = argv.index("--")
        argv, passed = argv[:i], argv[i + 1:]
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog="Scenarios: %s."
                                 % ", ".join(MEASURED + tuple(SCRIPTS)))
    ap.add_argument("scenarios", nargs="*", default=["search", "batch", "build", "update"],
                    help="scenarios to run (default: search batch build update)")
    ap.add_argument("--before", help="build directory of the old module (kelbracLib*.so)")
    ap.add_argument("--after", help="build directory of the new module")
    ap.add_argument("--build", help="one build directory (default build/release of this repository)")
    ap.add_argument("--before-python", help="python/ tree of the old build (default: the one around it)")
    ap.add_argument("--after-python", help="python/ tree of the new build")
    ap.add_argument("--python", help="python/ tree of the one build")
    ap.add_argument("-n", "--num", type=int, default=1_000_000, help="molecules searched (default 1000000)")
    ap.add_argument("--queries", type=int, default=100, help="queries (default 100)")
    ap.add_argument("--thresholds", default="0.5,0.7,0.9")
    ap.add_argument("--limits", default="10,1000")
    ap.add_argument("--modes", default="memory", help="search modes, memory and/or disk (default memory)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of search and batch (default 5)")
    ap.add_argument("--repeats", type=int, default=3, help="runs of each single search; the fastest counts")
    ap.add_argument("--batch-repeats", type=int, default=3, help="runs of each batch; the fastest counts")
    ap.add_argument("--build-n", type=int, default=150_000,
                    help="molecules of the build and of the update's file (default 150000: two batches)")
    ap.add_argument("--update-n", type=int, default=10_000, help="molecules of the update (default 10000)")
    ap.add_argument("--build-rounds", type=int, default=3, help="rounds of build, update, concurrency (default 3)")
    ap.add_argument("--workers", type=int, default=2, help="fingerprinting processes of build_database")
    ap.add_argument("--quick", action="store_true",
                    help="smoke run: 100,000 molecules searched, 20,000 built, 2,000 updated, 1 round")
    ap.add_argument("--cache-dir", default=None, help="fingerprint cache directory (default bench/cache)")
    ap.add_argument("--work", default=os.path.join(C.DEFAULT_WORK, "suite"), help="directory of the database files")
    ap.add_argument("--results", default=C.DEFAULT_RESULTS)
    ap.add_argument("--out", default="report", help="report base name (default report)")
    a = ap.parse_args(argv)
    a.passed = passed
    unknown = [s for s in a.scenarios if s not in MEASURED and s not in SCRIPTS]
    if unknown:
        ap.error("unknown scenario(s) %s; scenarios: %s" % (", ".join(unknown), ", ".join(MEASURED + tuple(SCRIPTS))))
    if bool(a.before) != bool(a.after):
        ap.error("--before and --after go together")
    if a.before and a.build:
        ap.error("--build is for one build; --before and --after for two")
    if a.quick:
        a.num, a.build_n, a.update_n, a.rounds, a.build_rounds = 100_000, 20_000, 2_000, 1, 1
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
    for name in ("num", "queries", "rounds", "repeats", "batch_repeats", "build_n", "update_n", "build_rounds",
                 "workers"):
        if getattr(a, name) < 1:
            ap.error("--%s must be at least 1" % name.replace("_", "-"))
    if a.update_n > a.build_n:
        ap.error("--update-n must not exceed --build-n")
    return a


def run_script(name, builds, a):
    """A scenario with its own script and report, run with the after (or the one) build."""
    build = builds[-1]
    script = os.path.normpath(os.path.join(C.BENCH, SCRIPTS[name][0]))
    cmd = ["bash", script] if script.endswith(".sh") else [C.PY, script]
    if name in TWO_BUILD_SCRIPTS:
        if len(builds) != 2:
            sys.exit("run.py: %s compares two builds: give --before and --after" % name)
        cmd += ["--before", builds[0].dir, "--after", builds[1].dir]
    elif name in ("neighbours", "service", "top_k", "crash") and a.cache_dir and "--cache-dir" not in a.passed:
        cmd += ["--cache-dir", a.cache_dir]
    cmd += a.passed
    print("[%s] %s: %s" % (time.strftime("%H:%M:%S"), name, " ".join(cmd)), flush=True)
    rc = subprocess.run(cmd, env=build.env(), cwd=C.ROOT).returncode
    if rc != 0:
        sys.exit("run.py: scenario %s failed with exit code %d" % (name, rc))


def main():
    a = parse_args()
    if a.before:
        builds = [Build("before", a.before, a.before_python), Build("after", a.after, a.after_python)]
    else:
        builds = [Build("build", a.build or os.path.join(C.ROOT, "build", "release"), a.python)]
    os.makedirs(a.work, exist_ok=True)
    os.makedirs(a.results, exist_ok=True)
    for name in a.scenarios:
        if name in SCRIPTS:
            run_script(name, builds, a)
    measured = [s for s in a.scenarios if s in MEASURED]
    if not measured:
        return
    t_start, load_start = time.time(), list(os.getloadavg())
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    run = Run(a, builds)
    inputs = prepare_inputs(run)
    kinds = [k for k in ("search", "batch") if k in measured]
    if kinds:
        scenario_search_batch(run, inputs, kinds)
    if "build" in measured:
        scenario_build(run, inputs)
    if "update" in measured:
        scenario_update(run, inputs)
    if "concurrency" in measured:
        scenario_concurrency(run, inputs)
    s = summarise(run, started, load_start, t_start)
    out = os.path.join(a.results, a.out)
    write_report(s, out)
    run.say("report: %s.md (.json, .png)" % out)
    if s["slower_figures"]:
        run.say("SLOWER by more than %d %%: %s" % (round((SLOWER - 1) * 100), "; ".join(s["slower_figures"])))


if __name__ == "__main__":
    C.worker_entry({"native_build": w_native_build, "package_build": w_package_build,
                    "package_update": w_package_update, "native_update": w_native_update,
                    "concurrency": w_concurrency})
    if len(sys.argv) >= 3 and sys.argv[1] == "--searcher":
        searcher_main()
    else:
        main()
