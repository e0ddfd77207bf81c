#!/usr/bin/python3
"""Where the bytes of a database file go: stored bytes against data bytes per dataset kind.

For each build given (a build directory holding kelbracLib*.so), the first molecules of the
fingerprint cache are written the way the benchmarks build a file (appended in batches of
100,000, clustered in memory, id map built):
  one     --num molecules in one file,
  shards  the same molecules routed to 4 files by the sharded package's hash,
  big     --big-num molecules in one file (0 skips it).
Every file is then read with h5py: per dataset kind (summed over the bins), the bytes the file
stores for it (the chunks it allocated, H5Dget_storage_size) against the bytes of its data
(length x element size), and the file's overhead (its size minus every dataset's storage:
object headers, B-trees, heaps, free space).

Writes bench/results/<out>.md and <out>.json.

Usage: bench_file_sizes.py --build OLD/build/release [--build NEW/build/release]
                           [--num 150000] [--big-num 1000000] [--work DIR] [--cache-dir DIR]
"""
import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

import common

SHARDS = 4
MIB = 1048576.0


def build_file(p):
    """Worker: one file of the cache rows p["rows"] (a [start, stop) range or a list)."""
    kl = common.import_kelbrac()
    sys.path.insert(0, os.path.join(common.ROOT, "python"))
    from kelbrac.fingerprints import Fingerprinter

    cache = common.load_cache(p["n"], p.get("cache_dir"))
    rows = np.load(p["rows"]) if isinstance(p["rows"], str) else np.arange(*p["rows"])
    ids, smiles = cache.ids(), cache.smiles()
    out = p["out"]
    if os.path.exists(out):
        os.unlink(out)
    store = kl.FingerprintStore(out, 15, "w", 1024, Fingerprinter("morgan").to_json(), "bench", 0.15, "memory",
                                False)
    append_s = 0.0
    for start in range(0, len(rows), 100_000):
        part = rows[start:start + 100_000]
        mols = [(ids[i], b, smiles[i]) for i, b in zip(part, cache.bit_strings(cache.fps[part]))]
        t = common.now()
        store.append_fingerprints(mols)
        append_s += common.now() - t
    t = common.now()
    store.perform_clustering_write()
    cluster_s = common.now() - t
    store.build_mol_id_index_table()
    store.close()
    return {"append_s": append_s, "cluster_s": cluster_s}


def timed(call):
    """(wall seconds, processor seconds of the process) of call()."""
    wall, cpu = common.now(), time.process_time()
    call()
    return common.now() - wall, time.process_time() - cpu


def file_speed(kelbrac, kl, files, queries, mols):
    """Opening an engine on files["big"] in memory and in disk mode, a batch search of the queries
    and the same queries one after another at 0.7 (limit 10) on each, best of 3; appending `mols`
    to a copy of files["one"]. Wall and processor seconds (the latter hardly changed by other
    processes on a busy machine)."""
    res = {}

    def note(key, times):
        for suffix, t in zip(("_s", "_cpu_s"), times):
            res[key + suffix] = min(res.get(key + suffix, t), t)

    for mode in ("memory", "disk"):
        opened = []
        note(mode + "_open", timed(lambda: opened.append(kelbrac.FPSearchEngine(files["big"], mode))))
        engine = opened[0]
        engine.batch_search(queries, 0.7, 10)  # page cache warm
        for _ in range(3):
            note(mode + "_batch", timed(lambda: engine.batch_search(queries, 0.7, 10)))
            note(mode + "_single", timed(lambda: [engine.search(q, 0.7, 10) for q in queries]))
        engine.close()
    common.copy_file(files["one"], files["appended"])
    store = kl.FingerprintStore(files["appended"], 15, "a")
    note("append", timed(lambda: store.append_fingerprints(mols)))
    store.close()
    os.unlink(files["appended"])
    return res


def compact(p):
    """Worker: sizes of a copy of p["file"] before and after compaction."""
    kl = common.import_kelbrac()
    common.copy_file(p["file"], p["out"])
    try:
        before, after = kl.compact(p["out"])
    finally:
        os.unlink(p["out"])
    return {"bytes_before": before, "bytes_after": after}


def measure_compaction(a, res):
    """The last build compacting copies of the first build's files."""
    return {name: common.run_worker("bench_file_sizes.py", "compact",
                                    {"file": os.path.join(a.work, res[0]["label"], name + ".h5"),
                                     "out": os.path.join(a.work, "compacted.h5")},
                                    log=os.path.join(a.work, "compact.log"), module_dir=res[-1]["build"])
            for name in (["one", "big"] if a.big_num else ["one"])}


def speed(p):
    """Worker: file_speed on each of p["files"] in turn, round after round, the order alternating."""
    sys.path.insert(0, os.path.join(common.ROOT, "python"))
    import kelbrac

    kl = common.import_kelbrac()
    cache = common.load_cache(max(p["n"], p["from"] + p["count"]), p.get("cache_dir"))
    queries = cache.bit_strings(cache.fps[common.query_indices(p["n"], p["queries"])])
    mols = cache.tuples(p["from"], p["from"] + p["count"])
    rounds = [[] for _ in p["files"]]
    for i in range(p["rounds"]):
        order = list(range(len(p["files"])))
        for j in (order if i % 2 == 0 else order[::-1]):
            rounds[j].append(file_speed(kelbrac, kl, p["files"][j], queries, mols))
    return {"rounds": rounds}


def kind_of(name):
    base = name.rsplit("/", 1)[-1]
    return base if "popCountBin_" in name or "/" not in name else name


def sizes(path):
    """Per dataset kind: count, stored and data bytes; the file's size and overhead."""
    import h5py

    kinds = {}

    def visit(name, obj):
        if not isinstance(obj, h5py.Dataset):
            return
        k = kinds.setdefault(kind_of(name), {"datasets": 0, "stored": 0, "data": 0, "chunk_bytes": set()})
        k["datasets"] += 1
        k["stored"] += obj.id.get_storage_size()
        k["data"] += int(np.prod(obj.shape)) * obj.dtype.itemsize
        if obj.chunks:
            k["chunk_bytes"].add(obj.chunks[0] * obj.dtype.itemsize)

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    size = os.path.getsize(path)
    for k in kinds.values():
        cb = sorted(k.pop("chunk_bytes"))
        k["chunk_bytes_range"] = [cb[0], cb[-1]] if cb else None
    return {"file": size, "overhead": size - sum(k["stored"] for k in kinds.values()), "kinds": kinds}


def summed(parts):
    total = {"file": 0, "overhead": 0, "kinds": {}}
    for s in parts:
        total["file"] += s["file"]
        total["overhead"] += s["overhead"]
        for name, k in s["kinds"].items():
            t = total["kinds"].setdefault(name, {"datasets": 0, "stored": 0, "data": 0, "chunk_bytes_range": None})
            for key in ("datasets", "stored", "data"):
                t[key] += k[key]
            if k["chunk_bytes_range"]:
                r = t["chunk_bytes_range"] or k["chunk_bytes_range"]
                t["chunk_bytes_range"] = [min(r[0], k["chunk_bytes_range"][0]), max(r[1], k["chunk_bytes_range"][1])]
    return total


def measure_build(a, build, label):
    work = os.path.join(a.work, label)
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "build.log")
    res = {"build": build}

    def make(name, rows, n):
        out = os.path.join(work, name + ".h5")
        if a.reuse and os.path.exists(out + ".json"):
            with open(out + ".json") as fh:
                return out, json.load(fh)
        t = common.run_worker("bench_file_sizes.py", "build", {"n": n, "rows": rows, "out": out,
                                                               "cache_dir": a.cache_dir},
                              log=log, module_dir=build)
        with open(out + ".json", "w") as fh:
            json.dump(t, fh)
        return out, t

    out, t = make("one", [0, a.num], a.num)
    res["one"] = dict(sizes(out), timings=t)
    sys.path[:0] = [build, os.path.join(common.ROOT, "python")]
    from kelbrac.sharded.routing import shard_of

    cache = common.load_cache(a.num, a.cache_dir)
    route = np.array([shard_of(m, SHARDS) for m in cache.ids()])
    shards = []
    for i in range(SHARDS):
        rows_path = os.path.join(work, "rows_%d.npy" % i)
        np.save(rows_path, np.flatnonzero(route == i))
        out, _ = make("shard%d" % i, rows_path, a.num)
        shards.append(sizes(out))
    res["shards"] = summed(shards)
    if a.big_num:
        out, t = make("big", [0, a.big_num], a.big_num)
        res["big"] = dict(sizes(out), timings=t)
    return res


def measure_speed(a, res):
    """Opening, search and appends: each build on its own files in fresh processes, the builds
    alternating round by round; with two builds, also the second build on both builds' files in
    one process, the files alternating (the difference the files make, with the machine's load
    shared alike). Medians of the rounds."""

    def files(label):
        work = os.path.join(a.work, label)
        return {"big": os.path.join(work, "big.h5"), "one": os.path.join(work, "one.h5"),
                "appended": os.path.join(a.work, "appended_%s.h5" % label)}

    def run(build, labels, rounds):
        # One thread: processor seconds then measure the work, not OpenMP's waiting.
        env = dict(common.env_with_module(build), OMP_NUM_THREADS="1")
        return common.run_worker("bench_file_sizes.py", "speed",
                                 {"n": a.big_num, "queries": a.queries, "from": a.num, "count": a.append_num,
                                  "files": [files(x) for x in labels], "rounds": rounds, "cache_dir": a.cache_dir},
                                 log=os.path.join(a.work, "speed.log"), env=env)["rounds"]

    def median(name, runs):
        return {"label": name, "rounds": runs, "median": {k: statistics.median(x[k] for x in runs) for k in runs[0]}}

    own = {r["label"]: [] for r in res}
    for i in range(a.rounds):
        for r in (res if i % 2 == 0 else res[::-1]):
            own[r["label"]] += run(r["build"], [r["label"]], 1)[0]
    tables = {"own": [median(r["label"], own[r["label"]]) for r in res]}
    if len(res) == 2:
        both = run(res[1]["build"], [r["label"] for r in res], a.rounds)
        tables["same_code"] = [median("%s's files" % r["label"], runs) for r, runs in zip(res, both)]
    return tables


def relative(path):
    """A build directory as the report names it: relative to the repository."""
    return os.path.relpath(path, common.ROOT)


def mib(b):
    return "%.1f" % (b / MIB)


def table(res, scenario):
    kinds = sorted({k for r in res for k in r[scenario]["kinds"]},
                   key=lambda k: -max(r[scenario]["kinds"].get(k, {"stored": 0})["stored"] for r in res))
    head = "| dataset | " + " | ".join("%s stored / data (MiB), chunk bytes" % r["label"] for r in res) + " |"
    lines = [head, "|---|" + "---|" * len(res)]
    for k in kinds:
        cells = []
        for r in res:
            x = r[scenario]["kinds"].get(k)
            if not x:
                cells.append("")
                continue
            cr = x["chunk_bytes_range"]
            cells.append("%s / %s (%d), %s" % (mib(x["stored"]), mib(x["data"]), x["datasets"],
                                               "-" if not cr else "%d-%d" % tuple(cr)))
        lines.append("| %s | %s |" % (k, " | ".join(cells)))
    lines.append("| objects, B-trees, free space | %s |" % " | ".join(mib(r[scenario]["overhead"]) for r in res))
    lines.append("| **file** | %s |" % " | ".join("**%s**" % mib(r[scenario]["file"]) for r in res))
    return lines


SPEED = [("memory_open", "opening an engine, memory mode"),
         ("memory_batch", "batch search, memory mode"),
         ("memory_single", "single searches one after another, memory mode"),
         ("disk_open", "opening an engine, disk mode"),
         ("disk_batch", "batch search, disk mode"),
         ("disk_single", "single searches one after another, disk mode"),
         ("append", "appending to the smaller file")]


def speed_table(speed):
    lines = ["| figure | %s | %s |" % (" | ".join(s["label"] for s in speed),
                                      " | ".join("%s / %s" % (s["label"], speed[0]["label"]) for s in speed[1:])),
             "|---|" + "---|" * (2 * len(speed) - 1)]
    for k, title in SPEED:
        for unit, key in (("processor s", k + "_cpu_s"), ("wall s", k + "_s")):
            v = [s["median"][key] for s in speed]
            lines.append("| %s (%s) | %s | %s |" % (title, unit, " | ".join("%.3f" % x for x in v),
                                                    " | ".join("%.2fx" % (x / v[0]) for x in v[1:])))
    return lines + [""]


def speed_lines(a, res, speed):
    lines = ["## Speed", "",
             "A search figure is the best of 3 runs: a batch of %d queries drawn from the {:,}-molecule file, or "
             "the same queries one after another (threshold 0.7, limit 10); appending: {:,} molecules to a "
             "copy of the {:,}-molecule file. One OpenMP thread; processor seconds of the process (user and "
             "system, which other processes on a busy machine hardly change) and wall seconds. Medians of %d "
             "rounds. On a shared machine wall seconds vary up to twofold from round to round; the processor "
             "seconds are the figures to compare.".format(a.big_num, a.append_num, a.num) % (a.queries, a.rounds), "",
             "Each build on its own files, in fresh processes, the builds alternating:", ""] + speed_table(speed["own"])
    if "same_code" in speed:
        lines += ["The %s build on both builds' files, in one process, the files alternating (what the files "
                  "change, the machine's load shared alike):" % res[-1]["label"], ""] + speed_table(speed["same_code"])
    lines += ["Building the {:,}-molecule files (one run each, not side by side): ".format(a.big_num) + "; ".join(
        "%s appends %.1f s, clustering %.1f s" % (r["label"], r["big"]["timings"]["append_s"],
                                                  r["big"]["timings"]["cluster_s"]) for r in res) + ".", ""]
    return lines


def report(a, res, speed, compaction):
    lines = ["# Database file sizes: stored bytes per dataset kind", "",
             "Written by `bench/bench_file_sizes.py` on %s (load average %s). Each file: the first molecules "
             "of the fingerprint cache appended in batches of 100,000, clustered in memory (threshold 0.15), "
             "id map built. Cells: bytes the file stores for the kind (allocated chunks, summed over the "
             "bins) / bytes of its data (count of datasets), smallest-largest chunk in bytes." %
             (time.strftime("%Y-%m-%d"), common.loadavg()), "",
             "Builds: " + "; ".join("%s `%s`" % (r["label"], relative(r["build"])) for r in res) + ".", ""]
    scenarios = [("one", "{:,} molecules, one file".format(a.num)),
                 ("shards", "the same {:,} molecules in {} shards (summed)".format(a.num, SHARDS))]
    if a.big_num:
        scenarios.append(("big", "{:,} molecules, one file".format(a.big_num)))
    for key, title in scenarios:
        lines += ["## " + title, ""] + table(res, key) + [""]
    lines += ["## Summary", "", "| build | one file (MiB) | %d shards (MiB) | shards / one file |%s" % (
        SHARDS, " %s (MiB) |" % "{:,}".format(a.big_num) if a.big_num else ""),
              "|---|---|---|---|%s" % ("---|" if a.big_num else "")]
    for r in res:
        lines.append("| %s | %s | %s | %.2fx |%s" % (
            r["label"], mib(r["one"]["file"]), mib(r["shards"]["file"]), r["shards"]["file"] / r["one"]["file"],
            " %s |" % mib(r["big"]["file"]) if a.big_num else ""))
    lines.append("")
    if compaction:
        lines += ["Compacting copies of the %s build's files with the %s build (arrays re-chunked, smaller index "
                  "nodes): " % (res[0]["label"], res[-1]["label"]) + "; ".join(
                      "%s %s -> %s MiB" % ("{:,} molecules".format(a.num if k == "one" else a.big_num),
                                           mib(c["bytes_before"]), mib(c["bytes_after"]))
                      for k, c in compaction.items()) + ".", ""]
    if speed:
        lines += speed_lines(a, res, speed)
    with open(os.path.join(a.results, a.out + ".md"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    with open(os.path.join(a.results, a.out + ".json"), "w") as fh:
        json.dump({"molecules": a.num, "big_molecules": a.big_num, "shards": SHARDS,
                   "builds": [dict(r, build=relative(r["build"])) for r in res], "speed": speed,
                   "compaction": compaction}, fh,
                  separators=(",", ":"))


def main():
    common.worker_entry({"build": build_file, "speed": speed, "compact": compact})
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True,
                    help="build directory of a module; give two (before, after) to compare")
    ap.add_argument("--label", action="append", help="names of the builds in the report (default before, after)")
    ap.add_argument("-n", "--num", type=int, default=150_000)
    ap.add_argument("--big-num", type=int, default=1_000_000)
    ap.add_argument("--reuse", action="store_true", help="keep the files of an earlier run in --work")
    ap.add_argument("--queries", type=int, default=1000, help="queries of the batch searches (default 1000)")
    ap.add_argument("--append-num", type=int, default=100_000, help="molecules appended to the one file")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the speed figures (default 3; 0 skips them)")
    ap.add_argument("--work", default=os.path.join(common.DEFAULT_WORK, "file_sizes"))
    ap.add_argument("--cache-dir", default=None)
    ap.add_argument("--results", default=common.DEFAULT_RESULTS)
    ap.add_argument("--out", default="file_sizes")
    a = ap.parse_args()
    labels = a.label or ["before", "after"][:len(a.build)] if len(a.build) > 1 else (a.label or ["build"])
    res = []
    for build, label in zip(a.build, labels):
        r = measure_build(a, os.path.abspath(build), label)
        r["label"] = label
        res.append(r)
        print("%s: one %s MiB, shards %s MiB%s" % (label, mib(r["one"]["file"]), mib(r["shards"]["file"]),
              ", big %s MiB" % mib(r["big"]["file"]) if a.big_num else ""), flush=True)
    compaction = measure_compaction(a, res) if len(res) > 1 else None
    report(a, res, measure_speed(a, res) if a.big_num and a.rounds else None, compaction)


if __name__ == "__main__":
    main()
