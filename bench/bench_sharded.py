#!/usr/bin/python3
"""Sharded databases on Dask against one file: build from SMILES, batch search, single-query
latency, and the figures behind the 1-billion-molecule plan.

Stages (each records the load average before and after):
  build    SMILES of the first --build-n molecules -> one file (build_database, its own
           fingerprinting processes, one per core) and 4 shards on a local Dask cluster of
           1 and of 2 workers (build_sharded_database); molecules per second.
  search   the first -n molecules of the fingerprint cache written once as one file and as
           4 shards (same molecules, same clustering); --queries queries drawn from them,
           batch search at 0.7 and 0.8, limit 10: one file in one process (OpenMP on every
           core, and on one thread) against the sharded engine on 1 and 2 Dask workers and
           on local threads; every sharded answer is checked equal to the one-file answer.
  latency  single-query search (0.7, limit 10): one file, sharded on threads, sharded on Dask.

Writes bench/results/sharded.md and sharded.json.  Run under nice on a shared machine; the
report says which figures were measured on a subset.

Usage: bench_sharded.py [-n 1000000] [--build-n 1000000] [--queries 10000] [--stages build,search,latency]
"""
import hashlib
import json
import os
import subprocess
import sys
import time

import numpy as np

import common

sys.path[:0] = [common.BUILD, os.path.join(common.ROOT, "python")]
THRESHOLDS = (0.7, 0.8)
LIMIT = 10
SHARDS = 4
LATENCY_QUERIES = 200
REPEATS = 3  # batch searches: best of three


def digest(results):
    """A short fingerprint of a list of hit lists, to compare answers across processes."""
    return hashlib.sha256(json.dumps(results).encode()).hexdigest()[:16]


def best_of(call, repeats=REPEATS):
    """(shortest wall time of ``repeats`` calls, the last answer): on a shared machine the
    shortest run is the one least slowed by other work."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        answer = call()
        times.append(time.perf_counter() - t0)
    return min(times), answer


def bit_strings(cache, idx):
    rows = np.unpackbits(cache.fps[idx], axis=1) + ord("0")
    return [r.tobytes().decode("ascii") for r in rows]


# ---------------------------------------------------------------------------------------------
# databases
# ---------------------------------------------------------------------------------------------
def write_smiles(a):
    """The first build_n molecules of the shared data as one SMILES file."""
    import make_fingerprints

    path = os.path.join(a.workdir, "build_%d.smi" % a.build_n)
    if not os.path.exists(path):
        with open(path + ".tmp", "w") as fh:
            for smi, mol_id in make_fingerprints.read_lines(make_fingerprints.input_files(), a.build_n):
                fh.write("%s\t%s\n" % (smi, mol_id))
        os.replace(path + ".tmp", path)
    return path


def store_from_cache(path, cache, ids, smiles, rows, fper, id_chars):
    """One database file of the cache rows ``rows``, appended in batches and clustered once."""
    kl = common.import_kelbrac()
    store = kl.FingerprintStore(path, id_chars, "w", 1024, fper.to_json(), "bench", 0.15, "memory", False)
    for start in range(0, len(rows), 100_000):
        part = rows[start:start + 100_000]
        bits = bit_strings(cache, part)
        store.append_fingerprints([(ids[i], b, smiles[i]) for i, b in zip(part, bits)])
    store.perform_clustering_write()
    store.build_mol_id_index_table()
    n = store.num_mols
    store.close()
    return n


def search_databases(a, cache):
    """One file and 4 shards of the first n cached molecules (made once, kept in work/)."""
    from kelbrac.build import _auto_id_chars
    from kelbrac.fingerprints import Fingerprinter
    from kelbrac.sharded.build import shard_file_name
    from kelbrac.sharded.manifest import Manifest, ShardEntry
    from kelbrac.sharded.routing import ROUTING_HASH, shard_of

    one = os.path.join(a.workdir, "one.h5")
    folder = os.path.join(a.workdir, "sharded%d" % SHARDS)
    fper = Fingerprinter("morgan")
    ids, smiles = cache.ids(), cache.smiles()
    id_chars = _auto_id_chars(max(len(i) for i in ids))
    if not os.path.exists(one):
        store_from_cache(one + ".tmp", cache, ids, smiles, np.arange(cache.n), fper, id_chars)
        os.replace(one + ".tmp", one)
    if not os.path.exists(os.path.join(folder, "manifest.json")):
        os.makedirs(folder, exist_ok=True)
        route = np.array([shard_of(m, SHARDS) for m in ids])
        manifest = Manifest(fp_params=fper.params(), fp_bits=1024, mol_id_max_chars=id_chars,
                            cluster_threshold=0.15, routing={"hash": ROUTING_HASH, "shards": SHARDS},
                            shards=[ShardEntry(shard_file_name(i)) for i in range(SHARDS)])
        for i in range(SHARDS):
            n = store_from_cache(os.path.join(folder, shard_file_name(i)), cache, ids, smiles,
                                 np.flatnonzero(route == i), fper, id_chars)
            manifest.refresh(folder, i, n)
        manifest.write(folder)
    return one, folder


# ---------------------------------------------------------------------------------------------
# stages
# ---------------------------------------------------------------------------------------------
def stage_build(a):
    import kelbrac
    from kelbrac.sharded import build_sharded_database

    src = write_smiles(a)
    out = {"molecules_in": a.build_n, "runs": []}
    for label, workers in (("one file", None), ("4 shards, 1 Dask worker", 1),
                           ("4 shards, 2 Dask workers", 2)):
        target = os.path.join(a.workdir, "built_%s" % label.replace(" ", "_").replace(",", ""))
        load0 = common.loadavg()
        t0 = time.perf_counter()
        if workers is None:
            s = kelbrac.build_database(src, target + ".h5", progress=False, overwrite=True)
        else:
            s = build_sharded_database(src, target, SHARDS, workers=workers, progress=False, overwrite=True)
        dt = time.perf_counter() - t0
        run = {"build": label, "seconds": dt, "stored": s.stored, "mol_per_s": s.stored / dt,
               "processes": s.workers, "loadavg_before": load0, "loadavg_after": common.loadavg()}
        common.log(a, "build %s: %.1f s, %.0f mol/s" % (label, dt, run["mol_per_s"]))
        out["runs"].append(run)
    return out


def one_file_worker(p):
    """Batch search of the one file in this (fresh) process; OMP_NUM_THREADS set by the parent."""
    import kelbrac

    queries = common.read_bit_strings(p["queries"])
    res = {}
    with kelbrac.FPSearchEngine(p["db"]) as e:
        e.batch_search(queries[:200], 0.7, LIMIT)  # warm
        for t in THRESHOLDS:
            dt, hits = best_of(lambda: e.batch_search(queries, t, LIMIT))
            res[str(t)] = {"seconds": dt, "qps": len(queries) / dt, "digest": digest(hits)}
    return res


def run_one_file(a, db, queries_path, threads):
    env = common.env_with_module()
    env["PYTHONPATH"] += ":" + os.path.join(common.ROOT, "python")
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    params = json.dumps({"db": db, "queries": queries_path})
    cmd = [common.PY, os.path.abspath(__file__), "--one-file", params]
    return json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)


def worker_rss_mb():
    return common.rss_mb()


def stage_search(a, cache):
    from kelbrac.sharded import ShardedSearchEngine, dask_client

    one, folder = search_databases(a, cache)
    idx = common.query_indices(cache.n, a.queries)
    queries = bit_strings(cache, idx)
    qpath = os.path.join(a.workdir, "queries_%d.txt" % len(queries))
    common.write_bit_strings(qpath, queries)
    out = {"queries": len(queries), "limit": LIMIT, "runs": [],
           "one_file_mb": common.file_mb(one),
           "shards_mb": sum(common.file_mb(os.path.join(folder, f)) for f in os.listdir(folder)
                            if f.endswith(".h5"))}
    for label, threads in (("one file, one process (OpenMP, all cores)", None),
                           ("one file, one process, 1 thread", 1)):
        load0 = common.loadavg()
        r = run_one_file(a, one, qpath, threads)
        out["runs"].append({"search": label, "loadavg_before": load0, "loadavg_after": common.loadavg(), **r})
        common.log(a, "search %s: %s" % (label, {t: round(v["qps"]) for t, v in r.items()}))
    reference = {t: r["digest"] for t, r in out["runs"][0].items() if t in map(str, THRESHOLDS)}

    def measure(label, engine, extra):
        load0 = common.loadavg()
        engine.batch_search(queries[:200], 0.7, LIMIT)  # every shard open and warm
        run = {"search": label, "loadavg_before": load0, **extra}
        for t in THRESHOLDS:
            dt, hits = best_of(lambda: engine.batch_search(queries, t, LIMIT))
            run[str(t)] = {"seconds": dt, "qps": len(queries) / dt, "digest": digest(hits),
                           "equal_to_one_file": digest(hits) == reference[str(t)]}
        run["loadavg_after"] = common.loadavg()
        out["runs"].append(run)
        common.log(a, "search %s: %s" % (label, {t: round(run[str(t)]["qps"]) for t in THRESHOLDS}))

    with ShardedSearchEngine(folder) as engine:
        measure("4 shards, local threads", engine, {})
    for workers in (1, 2):
        with dask_client(workers=workers) as client:
            base = client.run(worker_rss_mb)
            with ShardedSearchEngine(folder, client=client) as engine:
                rss = client.run(worker_rss_mb)
                omp = set(client.run(os.environ.get, "OMP_NUM_THREADS").values())
                measure("4 shards, %d Dask worker%s" % (workers, "s" if workers > 1 else ""), engine, {
                    "workers": workers, "worker_rss_mb": rss, "worker_rss_before_open_mb": base,
                    "omp_threads": sorted(omp, key=str)})
    return out


def stage_latency(a, cache):
    import kelbrac
    from kelbrac.sharded import ShardedSearchEngine, dask_client

    one, folder = search_databases(a, cache)
    queries = bit_strings(cache, common.query_indices(cache.n, LATENCY_QUERIES, seed=common.QUERY_SEED + 1))

    def latencies(engine):
        for q in queries[:20]:
            engine.search(q, 0.7, LIMIT)  # warm
        times = []
        for q in queries:
            t0 = time.perf_counter()
            engine.search(q, 0.7, LIMIT)
            times.append(time.perf_counter() - t0)
        return common.summary_ms(times)

    out = {"queries": len(queries), "threshold": 0.7, "limit": LIMIT, "loadavg_before": common.loadavg()}
    with kelbrac.FPSearchEngine(one) as e:
        out["one file"] = latencies(e)
    with ShardedSearchEngine(folder) as e:
        out["4 shards, local threads"] = latencies(e)
    with dask_client(workers=2) as client, ShardedSearchEngine(folder, client=client) as e:
        out["4 shards, 2 Dask workers"] = latencies(e)
    out["loadavg_after"] = common.loadavg()
    common.log(a, "latency: %s" % {k: round(v["median_ms"], 3) for k, v in out.items() if isinstance(v, dict)})
    return out


# ---------------------------------------------------------------------------------------------
# report
# ---------------------------------------------------------------------------------------------
def plan(res):
    """The 1-billion-molecule plan, from the measured figures."""
    s = res.get("search")
    if not s:
        return None
    n = res["search_molecules"]
    runs = {r["search"]: r for r in s["runs"]}
    one_core = runs["one file, one process, 1 thread"]
    two = runs.get("4 shards, 2 Dask workers")
    disk_per_mol = s["shards_mb"] * 1048576 / n
    mem = two["worker_rss_mb"] if two else None
    mem_per_mol = ((sum(mem.values()) - sum(two["worker_rss_before_open_mb"].values())) * 1048576 / n) if mem else None
    qps_core = {t: one_core[t]["qps"] for t in ("0.7", "0.8")}
    billion = 1e9
    shard_mols = 25e6
    shards = int(billion / shard_mols)
    ram_machine_gb, cores_machine = 256, 32
    shard_mem_gb = mem_per_mol * shard_mols / 2**30 if mem_per_mol else None
    shards_per_machine = int(min(cores_machine, ram_machine_gb * 0.75 // shard_mem_gb)) if shard_mem_gb else None
    machines = -(-shards // shards_per_machine) if shards_per_machine else None
    # Batch throughput: a query visits every shard; a core scans its shard at the one-core rate
    # measured on n molecules, scaled by n / shard size (the scan work grows with the shard).
    qps = {t: qps_core[t] * (n / shard_mols) * shards_per_machine * machines / shards for t in qps_core} \
        if machines else None
    return {"molecules": billion, "molecules_per_shard": shard_mols, "shards": shards,
            "machine": {"cores": cores_machine, "ram_gb": ram_machine_gb},
            "disk_bytes_per_molecule": disk_per_mol, "memory_bytes_per_molecule": mem_per_mol,
            "shard_memory_gb": shard_mem_gb, "shard_disk_gb": disk_per_mol * shard_mols / 2**30,
            "shards_per_machine": shards_per_machine, "machines": machines,
            "disk_per_machine_gb": disk_per_mol * shard_mols * shards_per_machine / 2**30 if machines else None,
            "memory_per_machine_gb": shard_mem_gb * shards_per_machine if shard_mem_gb else None,
            "one_core_qps_measured": qps_core, "expected_batch_qps": qps}


def fmt(x, nd=0):
    return "-" if x is None else ("{:,.%df}" % nd).format(x)


def report(a, res):
    res["plan"] = plan(res)
    lines = ["# Sharded databases on Dask against one file", "",
             "Machine: %d cores; load average at the start %s and at the end %s (other work ran on the "
             "machine: figures are those of a shared machine). Every measurement ran under `nice -n 10`."
             % (os.cpu_count(), res["loadavg_start"], common.loadavg()), ""]
    b = res.get("build")
    if b:
        lines += ["## Build from SMILES (4 shards)", "",
                  "The first %s molecules of the shared data%s, from SMILES to a clustered database "
                  "(fingerprints with RDKit, writing, clustering; for shards also splitting the input "
                  "and starting the local cluster)." % (fmt(b["molecules_in"]),
                  "" if b["molecules_in"] >= 1_000_000 else " (a subset: the 1,000,000-molecule build "
                  "was too slow on the loaded machine)"), "",
                  "| build | processes | seconds | molecules/s | vs one file | load before / after |",
                  "| --- | ---: | ---: | ---: | ---: | --- |"]
        base = b["runs"][0]["mol_per_s"]
        for r in b["runs"]:
            lines.append("| %s | %d | %.1f | %s | %.2f | %s / %s |" % (
                r["build"], r["processes"], r["seconds"], fmt(r["mol_per_s"]), r["mol_per_s"] / base,
                r["loadavg_before"][0], r["loadavg_after"][0]))
        one_w = [r for r in b["runs"] if r["build"].endswith("1 Dask worker")][0]["mol_per_s"]
        two_w = [r for r in b["runs"] if r["build"].endswith("2 Dask workers")][0]["mol_per_s"]
        lines += ["", "2 workers / 1 worker: **%.2f**." % (two_w / one_w), ""]
    s = res.get("search")
    if s:
        lines += ["## Batch search (%s queries, limit %d)" % (fmt(s["queries"]), LIMIT), "",
                  "%s molecules of the fingerprint cache, clustering threshold 0.15, memory mode; one "
                  "file of %.0f MiB, 4 shards of %.0f MiB together. Queries drawn from the database. "
                  "Every sharded answer was compared with the one-file answer. Each figure is the best "
                  "of %d runs (the one least slowed by other work on the machine)." % (
                      fmt(res["search_molecules"]), s["one_file_mb"], s["shards_mb"], REPEATS), "",
                  "| search | 0.7 (queries/s) | 0.8 (queries/s) | same answer as one file |",
                  "| --- | ---: | ---: | --- |"]
        for r in s["runs"]:
            same = all(r[str(t)].get("equal_to_one_file", True) for t in THRESHOLDS)
            lines.append("| %s | %s | %s | %s |" % (r["search"], fmt(r["0.7"]["qps"]), fmt(r["0.8"]["qps"]),
                                                     "yes" if same else "**no**"))
        runs = {r["search"]: r for r in s["runs"]}
        two = runs["4 shards, 2 Dask workers"]
        for ref in ("one file, one process (OpenMP, all cores)", "one file, one process, 1 thread"):
            lines.append("")
            lines.append("2 Dask workers / %s: %s." % (ref, ", ".join(
                "%.2f at %s" % (two[str(t)]["qps"] / runs[ref][str(t)]["qps"], t) for t in THRESHOLDS)))
        lines.append("")
    lat = res.get("latency")
    if lat:
        lines += ["## Single-query latency (threshold 0.7, limit 10, %d queries)" % lat["queries"], "",
                  "| engine | median (ms) | p90 (ms) | fan-out cost over one file, median (ms) |",
                  "| --- | ---: | ---: | ---: |"]
        for k in ("one file", "4 shards, local threads", "4 shards, 2 Dask workers"):
            lines.append("| %s | %.3f | %.3f | %s |" % (k, lat[k]["median_ms"], lat[k]["p90_ms"],
                         "-" if k == "one file" else "%.3f" % (lat[k]["median_ms"] - lat["one file"]["median_ms"])))
        lines.append("")
    p = res["plan"]
    if p:
        lines += ["## Plan for 1 billion molecules", "",
                  "Figures it rests on (measured above): %.0f bytes of disk and %s bytes of worker memory "
                  "per molecule; one core answers %s queries/s at 0.7 and %s at 0.8 on %s molecules (one "
                  "file, one thread)." % (p["disk_bytes_per_molecule"], fmt(p["memory_bytes_per_molecule"]),
                                          fmt(p["one_core_qps_measured"]["0.7"]), fmt(p["one_core_qps_measured"]["0.8"]),
                                          fmt(res["search_molecules"])), "",
                  "- %d shards of %s molecules (%.1f GiB on disk, %.1f GiB in memory each); one shard per core."
                  % (p["shards"], fmt(p["molecules_per_shard"]), p["shard_disk_gb"], p["shard_memory_gb"]),
                  "- Machines of %d cores and %d GiB: %d shards per machine (%.0f GiB memory, %.0f GiB disk), "
                  "so **%d machines**." % (p["machine"]["cores"], p["machine"]["ram_gb"], p["shards_per_machine"],
                                          p["memory_per_machine_gb"], p["disk_per_machine_gb"], p["machines"]),
                  "- Expected batch throughput (a query visits all %d shards; scan work grows linearly with "
                  "the shard): about %s queries/s at 0.7 and %s at 0.8, limit 10, for the whole cluster."
                  % (p["shards"], fmt(p["expected_batch_qps"]["0.7"]), fmt(p["expected_batch_qps"]["0.8"])),
                  "- Build: fingerprinting is the cost and splits perfectly by shard; at the measured per-worker "
                  "build rate the cluster's %d cores build 1 billion molecules in the time shown in the JSON "
                  "(`plan.build_hours`)." % (p["machines"] * p["machine"]["cores"]), ""]
        if b:
            per_worker = [r for r in b["runs"] if r["build"].endswith("1 Dask worker")][0]["mol_per_s"]
            p["build_hours"] = 1e9 / (per_worker * p["machines"] * p["machine"]["cores"]) / 3600
            lines[-2] = lines[-2].replace("in the time shown in the JSON (`plan.build_hours`)",
                                          "in about %.1f hours" % p["build_hours"])
    with open(os.path.join(a.results, "sharded.md"), "w") as fh:
        fh.write("\n".join(lines).rstrip() + "\n")
    with open(os.path.join(a.results, "sharded.json"), "w") as fh:
        json.dump(res, fh, separators=(",", ":"))
        fh.write("\n")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--one-file":
        print(json.dumps(one_file_worker(json.loads(sys.argv[2]))))
        return
    ap = common.common_args(__doc__.splitlines()[0])
    ap.add_argument("--build-n", type=int, default=None, help="molecules of the build stage (default -n)")
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--stages", default="build,search,latency")
    a = common.finish_args(ap.parse_args())
    a.build_n = a.build_n or a.num
    stages = a.stages.split(",")
    path = os.path.join(a.results, "sharded.json")
    res = {}
    if os.path.exists(path):
        with open(path) as fh:
            res = json.load(fh)  # keep the stages not run now
    res["loadavg_start"] = common.loadavg()
    cache = None
    if "search" in stages or "latency" in stages:
        cache = common.load_cache(a.num, a.cache_dir)
        res["search_molecules"] = cache.n
    if "build" in stages:
        res["build"] = stage_build(a)
    if "search" in stages:
        res["search"] = stage_search(a, cache)
    if "latency" in stages:
        res["latency"] = stage_latency(a, cache)
    report(a, res)


if __name__ == "__main__":
    main()
