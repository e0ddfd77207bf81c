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
           core, and on one thread) and the 4 shards one after another in one process,
           against the sharded engine on 1 and 2 Dask workers and on local threads; every
           sharded answer is checked equal to the one-file answer.
  latency  single-query search (0.7, limit 10): one file, sharded on threads, sharded on Dask.

Single-thread runs and Dask workers (build and batch search) are pinned with taskset, each to
a core of its own (worker i on core i), so that 2 workers against 1 means what it would on 2
machines.

Writes bench/results/sharded.md and sharded.json; --before names the sharded.json of a run
of the code before a change, whose figures the report shows side by side.  Run under nice
on a shared machine; the report says which figures were measured on a subset.

Usage: bench_sharded.py [-n 1000000] [--build-n 1000000] [--queries 10000] [--stages build,search,latency]
                        [--before OLD/sharded.json]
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


def pin_workers(client):
    """Pins every thread of Dask worker i (by address) to core i."""
    pids = client.run(os.getpid)
    for core, (_addr, pid) in enumerate(sorted(pids.items())):
        subprocess.run(["taskset", "-a", "-cp", str(core % os.cpu_count()), str(pid)], check=True,
                       capture_output=True)


def warm_worker():
    """Imports what a shard build needs, as a long-running worker would have."""
    import importlib

    for module in ("kelbrac.build", "rdkit.Chem"):
        importlib.import_module(module)


def best_of(call, cpu_clock=time.process_time, repeats=REPEATS):
    """(shortest wall time of ``repeats`` calls, mean processor time of a call, the last
    answer): on a shared machine the shortest run is the one least slowed by other work;
    the processor time (``cpu_clock``: seconds used so far, by every thread that works for
    the call) is the work itself, whatever share of the cores the machine gave it."""
    times = []
    c0 = cpu_clock()
    for _ in range(repeats):
        t0 = time.perf_counter()
        answer = call()
        times.append(time.perf_counter() - t0)
    return min(times), (cpu_clock() - c0) / repeats, answer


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
    from kelbrac.build import auto_id_chars
    from kelbrac.fingerprints import Fingerprinter
    from kelbrac.sharded.build import shard_file_name
    from kelbrac.sharded.manifest import Manifest, ShardEntry
    from kelbrac.sharded.routing import ROUTING_HASH, shard_of

    one = os.path.join(a.workdir, "one.h5")
    folder = os.path.join(a.workdir, "sharded%d" % SHARDS)
    fper = Fingerprinter("morgan")
    ids, smiles = cache.ids(), cache.smiles()
    id_chars = auto_id_chars(max(len(i) for i in ids))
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
    from kelbrac.sharded import build_sharded_database, dask_client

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
            with dask_client(workers=workers) as client:
                pin_workers(client)
                client.run(warm_worker)
                cpu0 = client.run(time.process_time)
                t0 = time.perf_counter()  # the cluster's start and imports are not the build's
                s = build_sharded_database(src, target, SHARDS, client=client, progress=False,
                                           overwrite=True)
                cpu = client.run(time.process_time)
                worker_cpu = sorted((cpu[w] - cpu0[w] for w in cpu), reverse=True)
        dt = time.perf_counter() - t0
        run = {"build": label, "seconds": dt, "stored": s.stored, "mol_per_s": s.stored / dt,
               "processes": s.workers, "loadavg_before": load0, "loadavg_after": common.loadavg()}
        if workers is not None:
            run["worker_cpu_seconds"] = worker_cpu  # busiest first
        common.log(a, "build %s: %.1f s, %.0f mol/s" % (label, dt, run["mol_per_s"]))
        out["runs"].append(run)
    return out


def one_process_worker(p):
    """Batch search in this (fresh) process, OMP_NUM_THREADS set by the parent: of the one
    file, or of the shards one after another with the hits merged (the shard split alone,
    without Dask)."""
    import kelbrac
    from kelbrac.sharded import ShardedSearchEngine
    from kelbrac.sharded.hits import search_each, to_lists

    queries = common.read_bit_strings(p["queries"])
    if p["db"].endswith(".h5"):
        engines = [kelbrac.FPSearchEngine(p["db"])]
    else:
        with ShardedSearchEngine(p["db"]) as sharded:
            paths = list(sharded._paths)
        if "shards" in p:
            paths = [paths[i] for i in p["shards"]]
        engines = [kelbrac.FPSearchEngine(path) for path in paths]

    def search(t, qs):
        if len(engines) == 1:
            return engines[0].batch_search(qs, t, LIMIT)
        return to_lists(search_each(engines, qs, t, LIMIT))  # what a Dask worker runs

    search(0.7, queries[:200])  # warm
    res = {}
    for t in THRESHOLDS:
        dt, cpu, hits = best_of(lambda: search(t, queries))
        res[str(t)] = {"seconds": dt, "cpu_seconds": cpu, "qps": len(queries) / dt, "digest": digest(hits),
                       "full_lists": sum(len(h) == LIMIT for h in hits)}
    return res


def work_split_worker(p):
    """How one file's batch splits across its OpenMP threads (in this fresh process): the
    processor time of every thread during the batch, and the cost of each popcount group of
    queries (the thread time of a batch of that group alone), with the time the busiest of
    2 threads would take when they take the groups one at a time in the engine's order."""
    import heapq

    import kelbrac

    queries = common.read_bit_strings(p["queries"])
    engine = kelbrac.FPSearchEngine(p["db"])
    pops = [q.count("1") for q in queries]
    engine.batch_search(queries[:200], 0.7, LIMIT)  # warm

    def thread_seconds():
        out = {}
        for tid in os.listdir("/proc/self/task"):
            with open("/proc/self/task/%s/stat" % tid) as fh:
                f = fh.read().rsplit(")", 1)[1].split()
            out[tid] = (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
        return out

    res = {}
    for t in THRESHOLDS:
        c0 = thread_seconds()
        for _ in range(REPEATS):
            engine.batch_search(queries, t, LIMIT)
        c1 = thread_seconds()
        threads = sorted(((c1[k] - c0.get(k, 0)) / REPEATS for k in c1), reverse=True)
        costs = []
        for pop in sorted(set(pops), reverse=True):  # the engine's order: popcount descending
            group = [q for q, qp in zip(queries, pops) if qp == pop]
            c = time.thread_time()
            engine.batch_search(group, t, LIMIT)
            costs.append(time.thread_time() - c)
        busiest = [0.0, 0.0]
        for c in costs:
            heapq.heapreplace(busiest, busiest[0] + c)
        res[str(t)] = {"thread_cpu_seconds": [x for x in threads if x > 0.005][:4], "groups": len(costs),
                       "group_cpu_seconds": sum(costs), "largest_group_cpu_seconds": max(costs),
                       "busiest_of_2_seconds": max(busiest)}
    return res


def one_process_command(a, db, queries_path, threads, mode="--one-process", shards=None, core=0):
    env = common.env_with_module()
    env["PYTHONPATH"] += ":" + os.path.join(common.ROOT, "python")
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    if mode == "--work-split":
        env["OMP_WAIT_POLICY"] = "passive"  # a waiting thread sleeps: its time is its work
    params = {"db": db, "queries": queries_path}
    if shards is not None:
        params["shards"] = shards
    cmd = [common.PY, os.path.abspath(__file__), mode, json.dumps(params)]
    if threads == 1:
        cmd = ["taskset", "-c", str(core)] + cmd  # core 0: the core Dask worker 0 gets
    return cmd, env


def run_one_process(a, db, queries_path, threads, mode="--one-process"):
    cmd, env = one_process_command(a, db, queries_path, threads, mode)
    return json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)


def core_pair(a, folder, queries_path):
    """The two workers' halves of the shards (0, 2 and 1, 3) as plain processes, without Dask,
    each pinned to its core: alone, then both at once. What the second one costs the first
    is what sharing the machine costs (its caches and memory), whatever the code."""
    def start(shards, core):
        cmd, env = one_process_command(a, folder, queries_path, 1, shards=shards, core=core)
        return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)

    def result(proc):
        out, _ = proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError("a core-pair process failed")
        return json.loads(out)

    load0 = common.loadavg()
    alone = result(start([0, 2], 0))
    pair = [start([0, 2], 0), start([1, 3], 1)]
    together = [result(p) for p in pair]
    return {"alone": alone, "together": together, "loadavg_before": load0, "loadavg_after": common.loadavg()}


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
    for label, db, threads in (("one file, one process (OpenMP, all cores)", one, None),
                               ("one file, one process, 1 thread", one, 1),
                               ("4 shards one after another, one process, 1 thread", folder, 1)):
        load0 = common.loadavg()
        r = run_one_process(a, db, qpath, threads)
        out["runs"].append({"search": label, "loadavg_before": load0, "loadavg_after": common.loadavg(), **r})
        common.log(a, "search %s: %s" % (label, {t: round(v["qps"]) for t, v in r.items()}))
    load0 = common.loadavg()
    out["work_split"] = run_one_process(a, one, qpath, 2, "--work-split")
    out["work_split"].update(loadavg_before=load0, loadavg_after=common.loadavg())
    common.log(a, "work split: %s" % out["work_split"])
    out["core_pair"] = core_pair(a, folder, qpath)
    common.log(a, "core pair: %s" % out["core_pair"])
    reference = {t: r["digest"] for t, r in out["runs"][0].items() if t in map(str, THRESHOLDS)}
    for run in out["runs"][1:]:
        for t in reference:
            run[t]["equal_to_one_file"] = run[t]["digest"] == reference[t]

    def measure(label, engine, extra, client=None):
        load0 = common.loadavg()
        engine.batch_search(queries[:200], 0.7, LIMIT)  # every shard open and warm
        run = {"search": label, "loadavg_before": load0, **extra}
        clock = time.process_time
        if client is not None:  # the workers' processor time
            clock = lambda: sum(client.run(time.process_time).values())  # noqa: E731
        for t in THRESHOLDS:
            each0 = client.run(time.process_time) if client is not None else None
            dt, cpu, hits = best_of(lambda: engine.batch_search(queries, t, LIMIT), clock)
            run[str(t)] = {"seconds": dt, "cpu_seconds": cpu, "qps": len(queries) / dt,
                           "digest": digest(hits), "equal_to_one_file": digest(hits) == reference[str(t)]}
            if client is not None:  # each worker's share per batch, busiest first: it sets the pace
                each1 = client.run(time.process_time)
                run[str(t)]["worker_cpu_seconds"] = sorted(
                    ((each1[w] - each0[w]) / REPEATS for w in each1), reverse=True)
        run["loadavg_after"] = common.loadavg()
        out["runs"].append(run)
        common.log(a, "search %s: %s" % (label, {t: round(run[str(t)]["qps"]) for t in THRESHOLDS}))

    with ShardedSearchEngine(folder) as engine:
        measure("4 shards, local threads", engine, {})
    for workers in (1, 2):
        with dask_client(workers=workers) as client:
            pin_workers(client)
            base = client.run(worker_rss_mb)
            with ShardedSearchEngine(folder, client=client) as engine:
                rss = client.run(worker_rss_mb)
                omp = set(client.run(os.environ.get, "OMP_NUM_THREADS").values())
                measure("4 shards, %d Dask worker%s" % (workers, "s" if workers > 1 else ""), engine, {
                    "workers": workers, "worker_rss_mb": rss, "worker_rss_before_open_mb": base,
                    "omp_threads": sorted(omp, key=str)}, client)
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
    # Not pinned: a round trip waits for each process it passes through to get a core, and a
    # pinned process cannot take the other core when its own is busy with other work.
    with dask_client(workers=2) as client, ShardedSearchEngine(folder, client=client) as e:
        out["4 shards, 2 Dask workers"] = latencies(e)
    out["loadavg_after"] = common.loadavg()
    common.log(a, "latency: %s" % {k: round(v["median_ms"], 3) for k, v in out.items() if isinstance(v, dict)})
    return out


# ---------------------------------------------------------------------------------------------
# report
# ---------------------------------------------------------------------------------------------
MACHINE = {"cores": 32, "ram_gib": 128, "usable_ram": 0.75}
TARGET_QPS = 100


def plan(res):
    """The 1-billion-molecule plan, from the measured figures (see the report for the model)."""
    s = res.get("search")
    if not s:
        return None
    n = res["search_molecules"]
    runs = {r["search"]: r for r in s["runs"]}
    one = runs["4 shards, 1 Dask worker"]  # one core searching n molecules in 4 shards
    # Disk: the one file's bytes per molecule, plus a fixed cost per shard (the partly filled
    # last chunks of its ~190 popcount bins), measured as the 4 shards' excess over the file.
    disk_per_mol = s["one_file_mb"] * 1048576 / n
    shard_overhead_mib = (s["shards_mb"] - s["one_file_mb"]) / SHARDS
    mem_per_mol = (sum(one["worker_rss_mb"].values()) - sum(one["worker_rss_before_open_mb"].values())) \
        * 1048576 / n
    core_rate = {t: one[t]["qps"] * n for t in ("0.7", "0.8")}  # molecule-queries per second per core
    total, cores = 1e9, MACHINE["cores"]
    machines = int(-(-total * mem_per_mol // (MACHINE["usable_ram"] * MACHINE["ram_gib"] * 2**30)))
    shards = machines * cores
    out = {"molecules": total, "machine": MACHINE, "disk_bytes_per_molecule": disk_per_mol,
           "disk_overhead_per_shard_mib": shard_overhead_mib,
           "memory_bytes_per_molecule": mem_per_mol, "core_rate": core_rate, "machines": machines,
           "shards": shards, "molecules_per_shard": total / shards,
           "memory_per_machine_gib": total * mem_per_mol / machines / 2**30,
           "disk_per_machine_gib": (total * disk_per_mol / 2**30 + shards * shard_overhead_mib / 1024)
           / machines,
           "expected_batch_qps": {t: shards * r / total for t, r in core_rate.items()},
           "machines_for_target": int(-(-TARGET_QPS * total // (cores * core_rate["0.7"]))),
           "target_qps": TARGET_QPS}
    b = res.get("build")
    if b:
        rate = [r for r in b["runs"] if r["build"].endswith("1 Dask worker")][0]["mol_per_s"]
        out["build_hours"] = total / (rate * shards) / 3600
        out["build_rate_per_worker"] = rate
    return out


def plan_lines(p, n):
    lines = ["## Plan for 1 billion molecules", "",
             "Figures it rests on, measured above: %.0f bytes of disk per molecule (the one file) plus "
             "%.0f MiB per shard (the partly filled last chunks of its popcount bins: the 4 shards' "
             "excess over the file), %.0f bytes of worker memory per molecule (worker RSS after "
             "opening its shards, minus before); one core (one Dask worker) "
             "searches %s molecules in 4 shards at %s queries/s at 0.7 and %s at 0.8, limit 10, i.e. "
             "%.2g and %.2g molecule-queries per second."
             % (p["disk_bytes_per_molecule"], p["disk_overhead_per_shard_mib"],
                p["memory_bytes_per_molecule"], fmt(n),
                fmt(p["core_rate"]["0.7"] / n), fmt(p["core_rate"]["0.8"] / n),
                p["core_rate"]["0.7"], p["core_rate"]["0.8"]), "",
             "Model: a query visits every shard; one shard per core, each shard held in memory by "
             "its worker; the scan work of a shard grows linearly with its size (bigger bins prune "
             "at least as well, so this is conservative); the fan-out cost is negligible for batches.", "",
             "- Machines of %d cores and %d GiB, %d %% of it for shards: memory decides, **%d machine%s** "
             "(%.0f GiB of shards in memory and %.0f GiB on disk each)." % (
                 p["machine"]["cores"], p["machine"]["ram_gib"], 100 * p["machine"]["usable_ram"],
                 p["machines"], "s" if p["machines"] > 1 else "", p["memory_per_machine_gib"],
                 p["disk_per_machine_gib"]),
             "- %d shards (one per core) of %s molecules each." % (p["shards"], fmt(p["molecules_per_shard"])),
             "- Expected batch throughput: about %s queries/s at 0.7 and %s at 0.8 (limit 10) for the "
             "whole database. Throughput grows with cores, not with memory: %d machines give about "
             "%d queries/s at 0.7 (more shards per machine need only more cores, as the memory per "
             "molecule stays the same)." % (
                 fmt(p["expected_batch_qps"]["0.7"], 1), fmt(p["expected_batch_qps"]["0.8"], 1),
                 p["machines_for_target"], p["target_qps"])]
    if "build_hours" in p:
        lines.append("- Build from SMILES: %s molecules/s per worker (measured) on %d cores: about "
                     "%.1f hours; fingerprinting dominates and splits perfectly by shard." % (
                         fmt(p["build_rate_per_worker"]), p["shards"], p["build_hours"]))
    return lines + [""]


def fmt(x, nd=0):
    return "-" if x is None else ("{:,.%df}" % nd).format(x)


SEARCH_LABELS = ("one file, one process (OpenMP, all cores)", "one file, one process, 1 thread",
                 "4 shards one after another, one process, 1 thread", "4 shards, local threads",
                 "4 shards, 1 Dask worker", "4 shards, 2 Dask workers")


def before_after_lines(before, res):
    old = {r["search"]: r for r in before["search"]["runs"]}
    new = {r["search"]: r for r in res["search"]["runs"]}
    lines = ["## Before and after (queries/s, limit %d)" % LIMIT, "",
             "Before: the code as it was before this change (its own run of this benchmark, same "
             "molecules, queries and machine, workers pinned alike; load average %.1f to %.1f during "
             "its search and latency stages). After: this run (%.1f to %.1f)."
             % (min(loads_of(before, ("search", "latency"))), max(loads_of(before, ("search", "latency"))),
                min(loads_of(res, ("search", "latency"))), max(loads_of(res, ("search", "latency")))), "",
             "| search | before 0.7 | before 0.8 | after 0.7 | after 0.8 |",
             "| --- | ---: | ---: | ---: | ---: |"]
    for label in SEARCH_LABELS:
        o, n = old.get(label), new.get(label)
        cell = lambda r, t: fmt(r[t]["qps"]) if r else "-"  # noqa: E731
        lines.append("| %s | %s | %s | %s | %s |" % (label, cell(o, "0.7"), cell(o, "0.8"), cell(n, "0.7"),
                                                      cell(n, "0.8")))
    return lines + [""]


def ratios(res):
    """The figures the targets are stated in: {name: (value at 0.7, value at 0.8) or value}."""
    out = {}
    s = res.get("search")
    if s:
        r = {x["search"]: x for x in s["runs"]}
        q = lambda label, t: r[label][t]["qps"]  # noqa: E731
        per_t = lambda f: tuple(f(t) for t in ("0.7", "0.8"))  # noqa: E731
        out["2 Dask workers / 1 Dask worker"] = per_t(
            lambda t: q("4 shards, 2 Dask workers", t) / q("4 shards, 1 Dask worker", t))
        out["1 Dask worker / the same shard searches in one process"] = per_t(
            lambda t: q("4 shards, 1 Dask worker", t) / q("4 shards one after another, one process, 1 thread", t))
        out["cost of 4 shards one after another / one file (1 thread)"] = per_t(
            lambda t: q("one file, one process, 1 thread", t) / q("4 shards one after another, one process, 1 thread", t))
        out["one file (OpenMP) / 4 shards on local threads"] = per_t(
            lambda t: q("one file, one process (OpenMP, all cores)", t) / q("4 shards, local threads", t))
        busiest = lambda label, t: r[label][t].get("worker_cpu_seconds", [None])[0]  # noqa: E731
        if busiest("4 shards, 1 Dask worker", "0.7") is not None:
            out["the same by the busiest worker's processor time"] = per_t(
                lambda t: busiest("4 shards, 1 Dask worker", t) / busiest("4 shards, 2 Dask workers", t))
            out["the same by processor time (the worker's, the process's)"] = per_t(
                lambda t: r["4 shards one after another, one process, 1 thread"][t]["cpu_seconds"]
                / busiest("4 shards, 1 Dask worker", t))
        if "cpu_seconds" in r["4 shards, local threads"]["0.7"]:
            out["the same by processor time per batch"] = per_t(
                lambda t: r["4 shards, local threads"][t]["cpu_seconds"]
                / r["one file, one process (OpenMP, all cores)"][t]["cpu_seconds"])
    lat = res.get("latency")
    if lat:
        out["single query through Dask, median ms"] = lat["4 shards, 2 Dask workers"]["median_ms"]
    b = res.get("build")
    if b:
        rate = {x["build"]: x["mol_per_s"] for x in b["runs"]}
        out["build, 2 Dask workers / 1 Dask worker"] = rate["4 shards, 2 Dask workers"] / rate["4 shards, 1 Dask worker"]
        cpu = {x["build"]: sum(x["worker_cpu_seconds"]) for x in b["runs"] if "worker_cpu_seconds" in x}
        if len(cpu) == 2:
            out["the same by processor time (a core per worker)"] = (
                2 * cpu["4 shards, 1 Dask worker"] / cpu["4 shards, 2 Dask workers"])
    return out


TARGETS = {"2 Dask workers / 1 Dask worker": ">= 1.8",
           "the same by the busiest worker's processor time": ">= 1.8",
           "1 Dask worker / the same shard searches in one process": ">= 0.95",
           "the same by processor time (the worker's, the process's)": ">= 0.95",
           "cost of 4 shards one after another / one file (1 thread)": "<= 1.3",
           "one file (OpenMP) / 4 shards on local threads": ">= 1",
           "the same by processor time per batch": ">= 1",
           "single query through Dask, median ms": "<= 3",
           "build, 2 Dask workers / 1 Dask worker": ">= 1.8",
           "the same by processor time (a core per worker)": ">= 1.8"}


def closing_lines(res, before):
    now, old = ratios(res), ratios(before) if before else {}

    def show(v):
        if v is None:
            return "-"
        return " / ".join("%.2f" % x for x in v) if isinstance(v, tuple) else "%.2f" % v

    lines = ["## Closing note: the figures against their targets", "",
             "Pairs are at 0.7 / 0.8. Dask workers pinned to a core each; the single-thread runs in "
             "one process pinned to the core of worker 0.", "",
             "| figure | target | before | after |", "| --- | --- | ---: | ---: |"]
    for name, target in TARGETS.items():
        lines.append("| %s | %s | %s | %s |" % (name, target, show(old.get(name)), show(now.get(name))))
    lines += ["", "Reading them: a wall-clock figure is the work divided by the share of the cores "
              "the machine gave it. When other work keeps both cores busy, that share follows the "
              "number of runnable threads and what the other work pins, not the code: 4 shards on "
              "local threads (4 threads, each running OpenMP) get a larger share than one file's 2 "
              "OpenMP threads, and a second pinned worker competes on its core with whatever runs "
              "there. The processor time per batch is the work itself: compare those columns for "
              "what the code costs (for 2 workers, that of the busier one sets the pace they would "
              "keep with a core each; a worker's time leaves out the client's share, packing the "
              "queries and merging the hits, a few ms a batch); a round trip through Dask waits for a core at every process "
              "it passes (client, worker, client), which is what the single-query latency measures "
              "on a crowded machine."]
    return lines + [""]


def loads_of(res, stages=("build", "search", "latency")):
    """The 1-minute load averages recorded before and after each measurement of ``stages``."""
    keys = ("loadavg_before", "loadavg_after")
    loads = [r[k][0] for stage in stages if stage != "latency"
             for r in res.get(stage, {}).get("runs", []) for k in keys]
    return loads + [res["latency"][k][0] for k in keys if "latency" in stages and "latency" in res]


def report(a, res):
    res["plan"] = plan(res)
    ran = [st for st in ("build", "search", "latency") if st in a.stages.split(",")]
    kept = [st for st in ("build", "search", "latency") if st not in ran and st in res]
    loads = loads_of(res, ran)
    lines = ["# Sharded databases on Dask against one file", "",
             "Machine: %d cores, shared with other work: the 1-minute load average ranged from %.1f to "
             "%.1f during the measurements of this run (recorded before and after each one)%s. Every "
             "measurement ran under `nice -n 10`."
             % (os.cpu_count(), min(loads), max(loads),
                ", so every figure is that of a crowded machine" if max(loads) > os.cpu_count() else "")]
    if kept:
        lines[-1] += (" The %s figures are kept from an earlier run of this script (load %.1f to %.1f)."
                      % (" and ".join(kept), min(loads_of(res, kept)), max(loads_of(res, kept))))
    lines.append("")
    b = res.get("build")
    if b:
        lines += ["## Build from SMILES (4 shards)", "",
                  "The first %s molecules of the shared data%s, from SMILES to a clustered database "
                  "(fingerprints with RDKit, writing, clustering; for shards also splitting the input, which the workers do, a byte range of the file per task; "
                  "not the start of the local cluster and its imports, as on a cluster that runs)." % (fmt(b["molecules_in"]),
                  "" if b["molecules_in"] >= 1_000_000 else " (a subset, --build-n)"), "",
                  "| build | processes | seconds | molecules/s | vs one file | load before / after |",
                  "| --- | ---: | ---: | ---: | ---: | --- |"]
        base = b["runs"][0]["mol_per_s"]
        for r in b["runs"]:
            lines.append("| %s | %d | %.1f | %s | %.2f | %s / %s |" % (
                r["build"], r["processes"], r["seconds"], fmt(r["mol_per_s"]), r["mol_per_s"] / base,
                r["loadavg_before"][0], r["loadavg_after"][0]))
        one_w = [r for r in b["runs"] if r["build"].endswith("1 Dask worker")][0]["mol_per_s"]
        two_w = [r for r in b["runs"] if r["build"].endswith("2 Dask workers")][0]["mol_per_s"]
        lines += ["", "2 workers / 1 worker: **%.2f**." % (two_w / one_w)]
        cpu = {r["build"]: r["worker_cpu_seconds"] for r in b["runs"] if "worker_cpu_seconds" in r}
        if len(cpu) == 2:
            one_cpu, two_cpu = cpu["4 shards, 1 Dask worker"], cpu["4 shards, 2 Dask workers"]
            lines += ["", "Processor time of the workers (the work, whatever share of the cores the machine "
                      "gave it): 1 worker %.1f s; 2 workers %s s, together %.1f s (%.2f times 1 worker's: a "
                      "second process's own Dask upkeep over a longer wall time). The tasks go to whichever "
                      "worker is free, so a worker that gets less of its core does fewer of them. With a core "
                      "each to themselves and the work split evenly, 2 workers would build **%.2f** times as "
                      "fast as 1 (2 x 1 worker's work / the 2 workers' together)." % (
                          one_cpu[0], " and ".join("%.1f" % x for x in two_cpu), sum(two_cpu),
                          sum(two_cpu) / one_cpu[0], 2 * one_cpu[0] / sum(two_cpu))]
        lines.append("")
    s = res.get("search")
    if s:
        lines += ["## Batch search (%s queries, limit %d)" % (fmt(s["queries"]), LIMIT), "",
                  "%s molecules of the fingerprint cache, clustering threshold 0.15, memory mode; one "
                  "file of %.0f MiB, 4 shards of %.0f MiB together. Queries drawn from the database. "
                  "Every sharded answer was compared with the one-file answer. Each figure is the best "
                  "of %d runs (the one least slowed by other work on the machine)." % (
                      fmt(res["search_molecules"]), s["one_file_mb"], s["shards_mb"], REPEATS), "",
                  "Processor time: of every thread of the searching process, or of the Dask "
                  "workers (their whole process), per batch, mean of the runs.", "",
                  "| search | 0.7 (queries/s) | 0.8 (queries/s) | processor s per batch, 0.7 / 0.8 | same answer as one file |",
                  "| --- | ---: | ---: | ---: | --- |"]
        for r in s["runs"]:
            same = all(r[str(t)].get("equal_to_one_file", True) for t in THRESHOLDS)
            cpu = " / ".join("%.3g" % r[str(t)]["cpu_seconds"] if "cpu_seconds" in r[str(t)] else "-"
                             for t in THRESHOLDS)
            lines.append("| %s | %s | %s | %s | %s |" % (r["search"], fmt(r["0.7"]["qps"]), fmt(r["0.8"]["qps"]),
                                                          cpu, "yes" if same else "**no**"))
        runs = {r["search"]: r for r in s["runs"]}
        full = runs["one file, one process (OpenMP, all cores)"]
        if "full_lists" in full["0.7"]:
            lines += ["", "Queries whose list reaches the limit of %d: %s at 0.7, %s at 0.8 (of %s). Only they can "
                      "stop early on a k-th best score: a shard searched after another, given the best score "
                      "so far, can skip nothing for a query with fewer hits than the limit." % (
                          LIMIT, fmt(full["0.7"]["full_lists"]), fmt(full["0.8"]["full_lists"]), fmt(s["queries"]))]
        split = s.get("work_split")
        if split:
            lines += ["", "One file's batch on 2 OpenMP threads, work split: the queries form groups of equal "
                      "popcount, taken by the threads one at a time (highest popcount first). Cost of each group: "
                      "the processor time of a batch of that group alone; 'busiest of 2' is the time the busier "
                      "thread needs when the two take the groups in that order, against half the sum (a perfect "
                      "split). Processor time of each thread: over a whole batch (a waiting thread sleeps).", "",
                      "| threshold | groups | sum of group costs (s) | largest group (s) | busiest of 2 / half the sum "
                      "| processor s of each thread |", "| --- | ---: | ---: | ---: | ---: | --- |"]
            for t in THRESHOLDS:
                w = split[str(t)]
                lines.append("| %s | %d | %.3f | %.3f | %.3f | %s |" % (
                    t, w["groups"], w["group_cpu_seconds"], w["largest_group_cpu_seconds"],
                    w["busiest_of_2_seconds"] / (w["group_cpu_seconds"] / 2),
                    " / ".join("%.3f" % x for x in w["thread_cpu_seconds"])))
        pair = s.get("core_pair")
        if pair:
            lines += ["", "The two workers' halves of the shards (0, 2 and 1, 3) as plain processes, without Dask, "
                      "each pinned to its core with 1 thread: the processor time per batch of the first half alone "
                      "and beside the second, and the 4 shards one after another in one process against the two "
                      "halves at once (wall time, the slower half).", "",
                      "| threshold | half alone (s) | half beside the other (s) | beside / alone "
                      "| 4 shards in one process / the two halves at once |", "| --- | ---: | ---: | ---: | ---: |"]
            seq = runs["4 shards one after another, one process, 1 thread"]
            for t in THRESHOLDS:
                alone = pair["alone"][str(t)]["cpu_seconds"]
                beside = pair["together"][0][str(t)]["cpu_seconds"]
                slower = max(x[str(t)]["seconds"] for x in pair["together"])
                lines.append("| %s | %.3f | %.3f | %.2f | %.2f |" % (
                    t, alone, beside, beside / alone, seq[str(t)]["seconds"] / slower))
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
    before = None
    if a.before:
        with open(a.before) as fh:
            before = json.load(fh)
        res["before"] = {k: before[k] for k in ("build", "search", "latency") if k in before}
    if before and "search" in before and s:
        lines += before_after_lines(before, res)
    lines += closing_lines(res, before)
    if res["plan"]:
        lines += plan_lines(res["plan"], res["search_molecules"])
    with open(os.path.join(a.results, "sharded.md"), "w") as fh:
        fh.write("\n".join(lines).rstrip() + "\n")
    with open(os.path.join(a.results, "sharded.json"), "w") as fh:
        json.dump(res, fh, separators=(",", ":"))
        fh.write("\n")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--one-process":
        print(json.dumps(one_process_worker(json.loads(sys.argv[2]))))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--work-split":
        print(json.dumps(work_split_worker(json.loads(sys.argv[2]))))
        return
    ap = common.common_args(__doc__.splitlines()[0])
    ap.add_argument("--build-n", type=int, default=None, help="molecules of the build stage (default -n)")
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--stages", default="build,search,latency")
    ap.add_argument("--before", default=None, help="sharded.json of a run before a change")
    a = common.finish_args(ap.parse_args())
    a.build_n = a.build_n or a.num
    stages = a.stages.split(",")
    path = os.path.join(a.results, "sharded.json")
    res = {}
    if os.path.exists(path):
        with open(path) as fh:
            res = json.load(fh)  # keep the stages not run now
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
