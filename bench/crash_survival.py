#!/usr/bin/python3
"""Crash survival of a database file that is being written: does every completed call survive
a process killed at a random moment?

A writer child process opens one store in mode "a" and keeps it open (as a service would),
then repeats: append a batch of molecules, cluster. After each call returns it appends a line
to a side log (flushed and fsync'd) saying what is now complete. The parent kills the child
with SIGKILL at a random moment (seeded), then a verifier child (a separate process, so that a
crash on a damaged file is seen as an exit status) checks the file against the log:

  open       the store opens in mode "r"; both search engines (memory, disk) open
  count      num_mols >= molecules of the last logged append, and at most one batch more
  smiles     get_smiles_for_id returns the right SMILES for a sample of logged molecules
  clusters   every bin's cluster datasets are consistent (the engines check this when they
             open) and hold every molecule that the last logged clustering covered
  search     a sample of those molecules is found with its own fingerprint (memory and disk)
  repaired   (on a copy) opened in mode "a", one perform_clustering_write makes the engine open
  writable   (on a copy) one more append + full re-clustering succeed, the engine opens

A trial is "intact" when open..search pass; "repaired" and "writable" are reported separately.

Clustering: by default every cycle calls redo_clustering_write with a threshold alternating
between two values, which rewrites the clusters of every bin (the harshest case: old cluster
groups are unlinked and written anew each time). With --cluster-call perform, each batch is
given popcounts of its own, so perform_clustering_write clusters exactly the new bins (bins
clustered before are skipped by design, even when they received new molecules).

Real molecules (--real N): the same question for each kind of writing call on a database of
the first N molecules of the fingerprint cache (bench/make_fingerprints.py), built once and
copied for every trial. The writer opens the copy in mode "a" and makes a few calls of one kind:

  append     append 5,000 new molecules, then perform_clustering_write (each a call)
  update     update_fingerprints of 5,000 stored molecules given the fingerprint and SMILES of
             other molecules (most move to another bin) and 5,000 new ones
  recluster  redo_clustering_write with a threshold alternating between two values

and is killed at a random moment of its calls. The verifier finds how many calls the file
holds (the logged ones, or one more when the killed call had completed its replacement) and
checks, on samples, that every molecule of that state has its SMILES, its id lookup and is
found with its own fingerprint by both engines; an updated molecule must show either its old
or its new version, consistently.

Usage (from the repo root, with a Release build):
    /usr/bin/python3 bench/crash_survival.py [--trials 50] [--seed 1] [--build-dir build/release]
    /usr/bin/python3 bench/crash_survival.py --real 100000 --trials 50 [--cache-dir DIR]

Prints a summary and writes it to bench/results/crash_survival.json (synthetic cycles) or
bench/results/crash_survival_real.{json,md} (real molecules).
"""

import argparse
import collections
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
NBITS = 1024
THRESHOLDS = (0.30, 0.32)


# ---------------------------------------------------------------------------
# Deterministic molecules: batch k, molecule i
# ---------------------------------------------------------------------------

def make_batch(k, size, cluster_call):
    rng = random.Random(1_000_003 * (k + 1))
    families = [rng.sample(range(NBITS), 160) for _ in range(4)]
    out = []
    for i in range(size):
        if cluster_call == "perform":
            pc = 20 + 8 * k + i % 8          # popcounts of this batch only
        else:
            pc = rng.randrange(40, 120)
        fam = families[i % 4]
        on = set(rng.sample(fam, min(pc, len(fam)) - 4)) | set(rng.sample(range(NBITS), 4))
        while len(on) < pc:
            on.add(rng.randrange(NBITS))
        while len(on) > pc:
            on.pop()
        bits = "".join("1" if b in on else "0" for b in range(NBITS))
        out.append((f"b{k}_{i}", bits, f"C{k}N{i}"))
    return out


def import_lib(build_dir):
    sys.path.insert(0, build_dir)
    import kelbracLib  # noqa: PLC0415
    return kelbracLib


# ---------------------------------------------------------------------------
# Writer child
# ---------------------------------------------------------------------------

def log_line(fh, record):
    fh.write(json.dumps(record) + "\n")
    fh.flush()
    os.fsync(fh.fileno())


def writer(args):
    lib = import_lib(args.build_dir)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the library prints progress lines
    with open(args.log, "a") as log:
        store = lib.FingerprintStore(args.file, mode="a", cluster_threshold=THRESHOLDS[0])
        log_line(log, {"op": "open"})
        total = 0
        for k in range(args.batches):
            batch = make_batch(k, args.batch_size, args.cluster_call)
            store.append_fingerprints(batch)
            total += len(batch)
            log_line(log, {"op": "append", "k": k, "total": total})
            if args.cluster_call == "redo":
                store.redo_clustering_write(THRESHOLDS[(k + 1) % 2])
            else:
                store.perform_clustering_write()
            log_line(log, {"op": "cluster", "k": k, "total": total})
        store.close()
        log_line(log, {"op": "closed"})


# ---------------------------------------------------------------------------
# Verifier child: prints one JSON object
# ---------------------------------------------------------------------------

def verify(args):
    lib = import_lib(args.build_dir)
    devnull = os.open(os.devnull, os.O_WRONLY)
    real_stdout = os.dup(1)
    os.dup2(devnull, 1)
    out = {"checks": {}, "errors": []}

    def fail(check, msg):
        out["checks"][check] = False
        out["errors"].append(f"{check}: {msg}")

    appended, clustered = 0, 0
    with open(args.log) as fh:
        for line in fh:
            try:
                rec = json.loads(line)
            except ValueError:
                continue  # a line cut by the kill
            if rec["op"] == "append":
                appended = rec["total"]
            elif rec["op"] == "cluster":
                clustered = rec["total"]
    out["appended"], out["clustered"] = appended, clustered
    size = args.batch_size
    rng = random.Random(appended * 7 + clustered)

    batches = {}

    def mol(n):
        k, i = divmod(n, size)
        if k not in batches:
            batches[k] = make_batch(k, size, args.cluster_call)
        return batches[k][i]

    try:
        store = lib.FingerprintStore(args.file, mode="r")
        out["checks"]["open"] = True
    except Exception as exc:  # noqa: BLE001
        fail("open", f"{type(exc).__name__}: {exc}")
        store = None
    if store is not None:
        n = store.num_mols
        out["num_mols"] = n
        if appended <= n <= appended + size:
            out["checks"]["count"] = True
        else:
            fail("count", f"num_mols {n}, logged {appended}")
        if appended:
            bad = []
            for j in sorted(rng.sample(range(appended), min(30, appended))):
                m = mol(j)
                try:
                    got = store.get_smiles_for_id(m[0])
                except Exception as exc:  # noqa: BLE001
                    got = f"<{type(exc).__name__}: {exc}>"
                if got != m[2]:
                    bad.append(f"{m[0]}: {got!r}")
            if bad:
                fail("smiles", "; ".join(bad[:3]))
            else:
                out["checks"]["smiles"] = True
        store.close()

        # Cluster datasets: every molecule of the last logged clustering is a member.
        try:
            import h5py  # noqa: PLC0415
            import numpy as np  # noqa: PLC0415
            with h5py.File(args.file, "r") as f:
                cfp = int(f.attrs["CFPSize"])
                ids = set()
                for p in (f["popCountArray"][()] if "popCountArray" in f else []):
                    g = f.get(f"popCountBins/popCountBin_{p}/clusters")
                    if g is None or "fpArrayInCluster" not in g:
                        continue
                    words = g["fpArrayInCluster"][()]
                    id_words = int(f.attrs["molIdOffset"])
                    rows = words.reshape(-1, cfp)[:, :id_words].copy()
                    for raw in rows.view(np.uint8).reshape(len(rows), -1):
                        ids.add(bytes(raw).split(b"\0", 1)[0].decode("utf-8", "replace"))
            missing = [mol(j)[0] for j in range(clustered) if mol(j)[0] not in ids]
            if missing:
                fail("clusters", f"{len(missing)} of {clustered} clustered molecules are in no cluster "
                                 f"(e.g. {missing[:3]})")
            else:
                out["checks"]["clusters"] = True
        except Exception as exc:  # noqa: BLE001
            fail("clusters", f"{type(exc).__name__}: {exc}")

        for mode in ("memory", "disk"):
            try:
                e = lib.FPSearchEngineBase(args.file, mode)
            except Exception as exc:  # noqa: BLE001
                fail("open", f"engine {mode}: {type(exc).__name__}: {exc}")
                continue
            if clustered:
                sample = [mol(j) for j in sorted(rng.sample(range(clustered), min(30, clustered)))]
                try:
                    # Just below 1, to find the molecule whatever the build (older builds scored an
                    # identical fingerprint c * (1/c), 0.99999994 for some c).
                    hits = e._batch_search([m[1] for m in sample], 0.999, 100)
                    lost = [m[0] for m, h in zip(sample, hits) if m[0] not in {x[0] for x in h}]
                    if lost:
                        fail("search", f"{mode}: {len(lost)} of {len(sample)} not found (e.g. {lost[:3]})")
                    else:
                        out["checks"].setdefault("search", True)
                except Exception as exc:  # noqa: BLE001
                    fail("search", f"{mode}: {type(exc).__name__}: {exc}")
            e.close()

        # Writable again (on a copy, so that a damaged file stays as the kill left it): the store
        # opens in mode "a"; perform_clustering_write alone makes the engine open again
        # ("repaired"); one more append and a full re-clustering succeed ("writable").
        import shutil  # noqa: PLC0415
        copy = args.file + ".after.h5"
        shutil.copy(args.file, copy)
        try:
            s = lib.FingerprintStore(copy, mode="a")
            s.perform_clustering_write()
            s.close()
            try:
                lib.FPSearchEngineBase(copy, "memory").close()
                out["repaired_by_perform"] = True
            except Exception as exc:  # noqa: BLE001
                out["repaired_by_perform"] = False
                out["repair_error"] = f"{type(exc).__name__}: {exc}"
            s = lib.FingerprintStore(copy, mode="a")
            s.append_fingerprints([("after_crash", "1" * 64 + "0" * (NBITS - 64), "C")])
            s.redo_clustering_write(0.5)
            s.close()
            lib.FPSearchEngineBase(copy, "memory").close()
            out["writable"] = True
        except Exception as exc:  # noqa: BLE001
            out["writable"] = False
            out["writable_error"] = f"{type(exc).__name__}: {exc}"
        finally:
            os.remove(copy)
    os.write(real_stdout, (json.dumps(out) + "\n").encode())


# ---------------------------------------------------------------------------
# Parent
# ---------------------------------------------------------------------------

def child_cmd(args, role, path, log):
    return [sys.executable, os.path.abspath(__file__), role, "--file", path, "--log", log,
            "--build-dir", args.build_dir, "--batches", str(args.batches), "--batch-size", str(args.batch_size),
            "--cluster-call", args.cluster_call]


def count_lines(path):
    try:
        with open(path, "rb") as fh:
            return fh.read().count(b"\n")
    except FileNotFoundError:
        return 0


def create_empty(args, path):
    lib = import_lib(args.build_dir)
    s = lib.FingerprintStore(path, mode="w", cluster_threshold=THRESHOLDS[0])
    s.close()


def run_verifier(args, path, log):
    try:
        p = subprocess.run(child_cmd(args, "verify", path, log), capture_output=True, text=True,
                           timeout=args.verify_timeout)
    except subprocess.TimeoutExpired:
        return {"verifier": "hang", "errors": ["verifier timed out"], "checks": {}}
    if p.returncode != 0:
        return {"verifier": f"exit status {p.returncode}", "errors": [p.stderr[-1500:]], "checks": {}}
    return json.loads(p.stdout.strip().splitlines()[-1])


def classify(result):
    checks = result.get("checks", {})
    if "verifier" in result:
        return f"verifier {result['verifier']} (crash or hang on the file)"
    for name in ("open", "count", "smiles", "clusters", "search"):
        if checks.get(name) is False:
            first = next((e for e in result["errors"] if e.startswith(name)), name)
            return first.split(":", 2)[0] + ": " + (first.split(":", 2)[1].strip() if ":" in first else "")
    return None


def parent(args):
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    work = tempfile.mkdtemp(prefix="kelbrac-crash-")
    rng = random.Random(args.seed)

    # Calibration: one uninterrupted run gives the time span to kill in, and must verify.
    path, log = os.path.join(work, "full.h5"), os.path.join(work, "full.log")
    create_empty(args, path)
    t0 = time.monotonic()
    subprocess.run(child_cmd(args, "write", path, log), check=True, timeout=3600)
    full_time = time.monotonic() - t0
    full = run_verifier(args, path, log)
    step_time = full_time / (2 * args.batches)
    print(f"uninterrupted run: {full_time:.2f} s, {full.get('appended')} molecules; "
          f"checks {full.get('checks')} writable={full.get('writable')}")
    if classify(full) is not None:
        print("the uninterrupted run does not verify:", full.get("errors"))

    trials = []
    for t in range(args.trials):
        path, log = os.path.join(work, f"t{t}.h5"), os.path.join(work, f"t{t}.log")
        create_empty(args, path)
        # Kill point: after the child has logged `lines` completed steps (0 = still opening), plus
        # a random part of one step's typical duration, so kills land inside calls of every kind
        # whatever the machine's load.
        lines = rng.randrange(0, 2 * args.batches + 1)
        extra = rng.uniform(0.0, 1.5 * step_time)
        child = subprocess.Popen(child_cmd(args, "write", path, log), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        t_start = time.monotonic()
        while child.poll() is None and count_lines(log) < lines + 1:  # +1: the "open" line
            time.sleep(0.002)
        time.sleep(extra)
        delay = time.monotonic() - t_start
        finished = child.poll() is not None
        if not finished:
            child.send_signal(signal.SIGKILL)
        child.wait()
        res = run_verifier(args, path, log)
        mode = classify(res)
        rec = {"trial": t, "kill_after_s": round(delay, 3), "kill_after_steps": lines,
               "kill_extra_s": round(extra, 3), "child_finished_first": finished,
               "appended_logged": res.get("appended"), "clustered_logged": res.get("clustered"),
               "num_mols": res.get("num_mols"), "intact": mode is None, "failure": mode,
               "errors": res.get("errors", [])[:3], "repaired_by_perform": res.get("repaired_by_perform"),
               "writable_after": res.get("writable")}
        if res.get("writable_error"):
            rec["writable_error"] = res["writable_error"]
        trials.append(rec)
        status = "intact" if mode is None else f"FAILED ({mode})"
        print(f"trial {t:3d}: kill at {delay:6.2f} s (step {lines} + {extra:.3f} s), logged {rec['appended_logged']}/{rec['clustered_logged']}"
              f" -> {status}; repaired={rec['repaired_by_perform']} writable={rec['writable_after']}", flush=True)
        if mode is None and not args.keep:
            os.remove(path)

    intact = sum(r["intact"] for r in trials)
    writable = sum(bool(r["writable_after"]) for r in trials)
    broken = [r for r in trials if not r["intact"]]
    repaired = sum(bool(r["repaired_by_perform"]) for r in broken)
    modes = collections.Counter(r["failure"] for r in trials if r["failure"])
    summary = {
        "trials": args.trials, "seed": args.seed, "batches": args.batches, "batch_size": args.batch_size,
        "cluster_call": args.cluster_call, "uninterrupted_run_s": round(full_time, 2),
        "uninterrupted_run_verified": classify(full) is None,
        "intact": intact, "intact_fraction": round(intact / max(1, args.trials), 3),
        "writable_after": writable,
        "not_intact_repaired_by_perform_clustering_write": f"{repaired}/{len(broken)}",
        "failure_modes": dict(modes.most_common()),
        "files_kept_in": work,
        "trials_detail": trials,
    }
    with open(args.out, "w") as fh:
        json.dump(summary, fh, indent=1)
    print()
    print(f"intact after SIGKILL: {intact}/{args.trials} "
          f"({100.0 * intact / max(1, args.trials):.0f}%); writable afterwards: {writable}/{args.trials}")
    for m, c in modes.most_common():
        print(f"  {c:3d} x {m}")
    if broken:
        print(f"not intact but repaired by one perform_clustering_write: {repaired}/{len(broken)}")
    print(f"summary written to {args.out}; damaged files kept in {work}")



# ---------------------------------------------------------------------------
# Real molecules: one kind of writing call at a time on a large database
# ---------------------------------------------------------------------------

BATCH = 5000
# Calls of the writer (append: 2 cycles). "rollback" is an update killed, then the roll-back of
# its journal by the next open killed too; "compact" kills compaction.
REAL_CALLS = {"append": 4, "update": 3, "recluster": 3, "rollback": 3, "compact": 3}
REAL_THRESHOLDS = (0.30, 0.35)


class RealMolecules:
    """Molecule i of the cache as (id, bits, smiles); ids are made unique here."""

    def __init__(self, args):
        sys.path.insert(0, HERE)
        import make_fingerprints  # noqa: PLC0415
        self.base = args.real
        need = args.real + BATCH * max(REAL_CALLS.values())
        self.cache = make_fingerprints.load(need, args.cache_dir or make_fingerprints.DEFAULT_CACHE)

    def tuples(self, start, stop):
        c = self.cache
        return [(f"r{start + i}", b, smi) for i, (b, smi) in
                enumerate(zip(c.bits(start, stop), c.smiles(start, stop)))]

    def one(self, i):
        return self.tuples(i, i + 1)[0]

    def update_batch(self, call):
        """Call `call` of an update: 5,000 stored molecules take another molecule's fingerprint
        and SMILES, and 5,000 new molecules."""
        lo = call * BATCH
        moved = [(f"r{j}",) + self.one((j + self.base // 2) % self.base)[1:] for j in range(lo, lo + BATCH)]
        return moved + self.tuples(self.base + lo, self.base + lo + BATCH)

    def state(self, op, applied, clustered_appends=None):
        """(molecule -> (bits, smiles)) getter and the index ranges of the state after `applied`
        calls, and the molecules that must be searchable."""
        if op == "append":
            total = self.base + BATCH * applied
            searchable = self.base + BATCH * (applied if clustered_appends is None else clustered_appends)
            return total, searchable, lambda i: self.one(i)
        if op in ("update", "rollback"):
            total = self.base + BATCH * applied

            def get(i):
                if i < BATCH * applied:
                    return self.update_batch(i // BATCH)[i % BATCH]
                return self.one(i)
            return total, total, get
        return self.base, self.base, lambda i: self.one(i)


def real_writer(args):
    lib = import_lib(args.build_dir)
    mols = RealMolecules(args)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    n = REAL_CALLS[args.op]
    # Batches are made before the first call, so that the kills land in calls.
    if args.op == "append":
        batches = [mols.tuples(mols.base + c * BATCH, mols.base + (c + 1) * BATCH) for c in range(n // 2)]
    elif args.op in ("update", "rollback"):
        batches = [mols.update_batch(k) for k in range(n)]
    with open(args.log, "a") as log:
        if args.op == "compact":  # no store of its own: compaction refuses a file open for writing
            log_line(log, {"op": "open"})
            for _ in range(n):
                t0 = time.monotonic()
                lib.compact(args.file)
                log_line(log, {"op": "compact", "s": round(time.monotonic() - t0, 3)})
            return
        store = lib.FingerprintStore(args.file, mode="a", cluster_threshold=REAL_THRESHOLDS[0])
        if args.op == "append":
            calls = [call for b in batches for call in
                     (("append", lambda b=b: store.append_fingerprints(b)), ("cluster", store.perform_clustering_write))]
        elif args.op in ("update", "rollback"):
            calls = [("update", lambda b=b: store.update_fingerprints(b)) for b in batches]
        else:
            calls = [("recluster", lambda k=k: store.redo_clustering_write(REAL_THRESHOLDS[(k + 1) % 2]))
                     for k in range(n)]
        log_line(log, {"op": "open"})
        for kind, call in calls:
            t0 = time.monotonic()
            call()
            log_line(log, {"op": kind, "s": round(time.monotonic() - t0, 3)})
        store.close()


def real_verify(args):
    lib = import_lib(args.build_dir)
    real_stdout = os.dup(1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    mols = RealMolecules(args)
    out = {"checks": {}, "errors": []}

    def fail(check, msg):
        out["checks"][check] = False
        out["errors"].append(f"{check}: {msg}")

    logged = []
    with open(args.log) as fh:
        for line in fh:
            try:
                logged.append(json.loads(line)["op"])
            except ValueError:
                pass
    calls = [op for op in logged if op != "open"]
    try:
        store = lib.FingerprintStore(args.file, mode="r")
        out["checks"]["open"] = True
    except Exception as exc:  # noqa: BLE001
        fail("open", f"{type(exc).__name__}: {exc}")
        os.write(real_stdout, (json.dumps(out) + "\n").encode())
        return
    n = store.num_mols
    appends = calls.count("append")
    clusters = calls.count("cluster")
    if args.op == "append":
        choices = {mols.base + BATCH * appends: appends, mols.base + BATCH * (appends + 1): appends + 1}
    elif args.op in ("update", "rollback"):
        choices = {mols.base + BATCH * len(calls): len(calls), mols.base + BATCH * (len(calls) + 1): len(calls) + 1}
    else:
        choices = {mols.base: len(calls)}
    applied = choices.get(n)
    out["num_mols"], out["calls_logged"] = n, len(calls)
    if applied is None:
        fail("count", f"num_mols {n}, expected one of {sorted(choices)}")
        applied = len(calls)
    else:
        out["checks"]["count"] = True
    # Appended molecules are searchable once a clustering call after their append completed;
    # a killed clustering call may have completed its replacement too.
    total, searchable, get = mols.state(args.op, applied, clustered_appends=clusters)
    rng = random.Random(args.seed_verify)
    sample = sorted(rng.sample(range(total), min(300, total)))
    bad = []
    for i in sample:
        m = get(i)
        try:
            got = store.get_smiles_for_id(m[0])
        except Exception as exc:  # noqa: BLE001
            got = f"<{type(exc).__name__}: {exc}>"
        if got != m[2]:
            bad.append(f"{m[0]}: {got[:40]!r} != {m[2][:40]!r}")
    if bad:
        fail("smiles", f"{len(bad)} of {len(sample)}, e.g. {bad[:2]}")
    else:
        out["checks"]["smiles"] = True
    store.close()
    # The killed call may be a completed clustering: then its batch is searchable too.
    wanted = [get(i) for i in sorted(rng.sample(range(searchable), min(300, searchable)))]
    for mode in ("memory", "disk"):
        try:
            e = lib.FPSearchEngineBase(args.file, mode)
        except Exception as exc:  # noqa: BLE001
            fail("open", f"engine {mode}: {type(exc).__name__}: {exc}")
            continue
        try:
            hits = e._batch_search([m[1] for m in wanted], 0.999, 100000)
            lost = [m[0] for m, h in zip(wanted, hits) if m[0] not in {x[0] for x in h}]
            if lost:
                fail("search", f"{mode}: {len(lost)} of {len(wanted)} not found (e.g. {lost[:3]})")
            else:
                out["checks"].setdefault("search", True)
        except Exception as exc:  # noqa: BLE001
            fail("search", f"{mode}: {type(exc).__name__}: {exc}")
        e.close()
    import shutil  # noqa: PLC0415
    copy = args.file + ".after.h5"
    shutil.copy(args.file, copy)
    try:
        s = lib.FingerprintStore(copy, mode="a")
        s.perform_clustering_write()
        s.close()
        lib.FPSearchEngineBase(copy, "memory").close()
        out["writable"] = True
    except Exception as exc:  # noqa: BLE001
        out["writable"] = False
        out["writable_error"] = f"{type(exc).__name__}: {exc}"
    finally:
        os.remove(copy)
    os.write(real_stdout, (json.dumps(out) + "\n").encode())


def real_cmd(args, role, path, log, op, seed_verify=0):
    cmd = [sys.executable, os.path.abspath(__file__), role, "--file", path, "--log", log, "--build-dir",
           args.build_dir, "--real", str(args.real), "--op", op, "--seed-verify", str(seed_verify)]
    if args.cache_dir:
        cmd += ["--cache-dir", args.cache_dir]
    return cmd


def copy_and_sync(src, dst):
    """The copy a writing call makes of the file: in-kernel copy plus fsync (seconds)."""
    t0 = time.monotonic()
    with open(src, "rb") as fi, open(dst, "wb") as fo:
        left = os.fstat(fi.fileno()).st_size
        while left > 0:
            n = os.copy_file_range(fi.fileno(), fo.fileno(), left)
            if n <= 0:
                break
            left -= n
        os.fsync(fo.fileno())
    return time.monotonic() - t0


# Opens a database read-only, which rolls back a hot journal first (killed meanwhile).
ROLLBACK_OPENER = """
import sys
sys.path.insert(0, sys.argv[1])
import kelbracLib
kelbracLib.FingerprintStore(sys.argv[2], mode="r").close()
"""


def real_parent(args):
    work = tempfile.mkdtemp(prefix="kelbrac-crash-real-")
    rng = random.Random(args.seed)
    lib = import_lib(args.build_dir)
    mols = RealMolecules(args)
    base = os.path.join(work, "base.h5")
    t0 = time.monotonic()
    s = lib.FingerprintStore(base, mode="w", cluster_threshold=REAL_THRESHOLDS[0])
    devnull, saved = os.open(os.devnull, os.O_WRONLY), os.dup(1)
    os.dup2(devnull, 1)
    for a in range(0, mols.base, 100000):
        s.append_fingerprints(mols.tuples(a, min(mols.base, a + 100000)))
    s.perform_clustering_write()
    s.close()
    os.dup2(saved, 1)
    size = os.path.getsize(base)
    print(f"base database: {mols.base} molecules, {size / 1e6:.1f} MB, built in {time.monotonic() - t0:.1f} s")
    copy_s = sorted(copy_and_sync(base, os.path.join(work, "copy.h5")) for _ in range(3))[1]
    os.remove(os.path.join(work, "copy.h5"))
    report = {"molecules": mols.base, "batch": BATCH, "trials_per_call": args.trials, "seed": args.seed,
              "file_mb": round(size / 1e6, 1), "copy_and_fsync_s": round(copy_s, 3),
              "growth": measure_growth(args, lib, mols, base, work), "calls": {}}
    for op in args.ops.split(","):
        path, log = os.path.join(work, f"{op}-full.h5"), os.path.join(work, f"{op}-full.log")
        shutil_copy(base, path)
        subprocess.run(real_cmd(args, "real-write", path, log, op), check=True, timeout=3600,
                       stderr=subprocess.DEVNULL)
        durations = []
        with open(log) as fh:
            for line in fh:
                rec = json.loads(line)
                if "s" in rec:
                    durations.append((rec["op"], rec["s"]))
        full = run_real_verifier(args, path, log, op, 0)
        span = sum(d for _, d in durations)
        print(f"{op}: uninterrupted calls {durations}; verified: {real_classify(full) is None}")
        os.remove(path)
        trials, modes = [], collections.Counter()
        for t in range(args.trials):
            path, log = os.path.join(work, f"{op}{t}.h5"), os.path.join(work, f"{op}{t}.log")
            shutil_copy(base, path)
            delay = rng.uniform(0.0, span)
            child = subprocess.Popen(real_cmd(args, "real-write", path, log, op), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            while child.poll() is None and count_lines(log) < 1:
                time.sleep(0.002)
            time.sleep(delay)
            finished = child.poll() is not None
            if not finished:
                child.send_signal(signal.SIGKILL)
            child.wait()
            hot = os.path.exists(path + ".kelbrac-journal")
            if op == "rollback" and hot:
                # The next open rolls the journal back: kill that too, at a random moment.
                opener = subprocess.Popen([sys.executable, "-c", ROLLBACK_OPENER, args.build_dir, path],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.0, 0.05))
                opener.send_signal(signal.SIGKILL)
                opener.wait()
            res = run_real_verifier(args, path, log, op, t + 1)
            mode = real_classify(res)
            if mode:
                modes[mode] += 1
            trials.append({"kill_s": round(delay, 3), "finished": finished, "hot_journal": hot, "calls_logged": res.get("calls_logged"),
                           "intact": mode is None, "writable": bool(res.get("writable")), "failure": mode,
                           "errors": res.get("errors", [])[:2]})
            print(f"{op} trial {t:3d}: kill at {delay:5.2f} s, {res.get('calls_logged')} calls logged -> "
                  f"{'intact' if mode is None else 'FAILED ' + mode}; writable={res.get('writable')}", flush=True)
            if mode is None and not args.keep:
                os.remove(path)
                os.remove(log)
            for f in os.listdir(work):  # copies the killed writer left (the next writer removes them)
                if f.startswith(f".{op}{t}.h5."):
                    os.remove(os.path.join(work, f))
        report["calls"][op] = {
            "uninterrupted_calls_s": durations, "uninterrupted_verified": real_classify(full) is None,
            "kills": args.trials, "killed_inside_a_call": sum(not r["finished"] for r in trials),
            "hot_journals": sum(r["hot_journal"] for r in trials),
            "intact": sum(r["intact"] for r in trials), "writable_after": sum(r["writable"] for r in trials),
            "failure_modes": dict(modes), "failed_trials": [r for r in trials if not r["intact"]][:5]}
    print(f"files of failed trials kept in {work}")
    out_json = os.path.join(os.path.dirname(args.out), "crash_survival_real.json")
    with open(out_json, "w") as fh:
        json.dump(report, fh, separators=(",", ":"))
        fh.write("\n")
    write_real_markdown(report, out_json[:-5] + ".md")
    print(open(out_json[:-5] + ".md").read())


def measure_growth(args, lib, mols, base, work):
    """Size of the base file after each of three update calls, then after compaction."""
    path = os.path.join(work, "growth.h5")
    shutil_copy(base, path)
    sizes = [os.path.getsize(path)]
    devnull, saved = os.open(os.devnull, os.O_WRONLY), os.dup(1)
    os.dup2(devnull, 1)
    s = lib.FingerprintStore(path, mode="a", cluster_threshold=REAL_THRESHOLDS[0])
    for k in range(3):
        s.update_fingerprints(mols.update_batch(k))
        sizes.append(os.path.getsize(path))
    s.close()
    os.dup2(saved, 1)
    t0 = time.monotonic()
    before, after = lib.compact(path)
    seconds = time.monotonic() - t0
    os.remove(path)
    return {"mb_after_each_update": [round(x / 1e6, 2) for x in sizes], "mb_after_compaction": round(after / 1e6, 2),
            "compaction_s": round(seconds, 2)}


def shutil_copy(src, dst):
    import shutil  # noqa: PLC0415
    shutil.copyfile(src, dst)


def run_real_verifier(args, path, log, op, seed):
    try:
        p = subprocess.run(real_cmd(args, "real-verify", path, log, op, seed), capture_output=True, text=True,
                           timeout=args.verify_timeout)
    except subprocess.TimeoutExpired:
        return {"verifier": "hang", "errors": ["verifier timed out"], "checks": {}}
    if p.returncode != 0:
        return {"verifier": f"exit status {p.returncode}", "errors": [p.stderr[-800:]], "checks": {}}
    return json.loads(p.stdout.strip().splitlines()[-1])


def real_classify(result):
    if "verifier" in result:
        return f"verifier {result['verifier']}"
    for name in ("open", "count", "smiles", "search"):
        if result["checks"].get(name) is False:
            return name
    return None


def write_real_markdown(report, path):
    lines = [
        "# Crash survival of writing calls on real molecules",
        "",
        f"Database: the first {report['molecules']:,} molecules of the fingerprint cache (Morgan r2, 1024 bits), "
        f"{report['file_mb']} MB. Each trial copies it, runs one writer (calls of one kind, batches of "
        f"{report['batch']:,}) and kills it with SIGKILL at a random moment of its calls (seed {report['seed']}); "
        "a separate process then checks the file: it opens (store and both engines), holds the molecules of the "
        "completed calls (or of one more call), and on samples of 300 every molecule has its SMILES and is found "
        "with its own fingerprint in memory and disk mode; an updated molecule shows its old or its new version.",
        "",
        "Call \"rollback\" is an update killed like the others; when the kill left a hot journal, the next "
        "open of the file (read-only), which rolls it back, is killed too at a random moment of its first 50 ms, "
        "before the check (whose own open then rolls back what is left). Call \"compact\" kills compaction.",
        "",
        "| call | kills | inside a call | hot journal left | intact | writable afterwards | uninterrupted call (s) |",
        "|---|---:|---:|---:|---:|---:|---|",
    ]
    for op, r in report["calls"].items():
        calls = ", ".join(f"{k} {s:.2f}" for k, s in r["uninterrupted_calls_s"])
        lines.append(f"| {op} | {r['kills']} | {r['killed_inside_a_call']} | {r.get('hot_journals', 0)} | {r['intact']} "
                     f"({100.0 * r['intact'] / max(1, r['kills']):.0f} %) | {r['writable_after']} | {calls} |")
    lines += [
        "",
        "Every writing call writes the file in place through its rollback journal: no copy of the file (for "
        f"scale: copying and fsyncing this {report['file_mb']} MB file takes {report['copy_and_fsync_s']:.2f} s "
        "on this machine, median of 3, the floor of any whole-file copy; only compaction pays it).",
    ]
    g = report.get("growth")
    if g:
        lines += ["", "Growth and compaction: the file after each of three update calls (5,000 moved and 5,000 new "
                  f"molecules each): {' -> '.join(f'{x:.1f}' for x in g['mb_after_each_update'])} MB; "
                  f"after `compact`: {g['mb_after_compaction']:.1f} MB ({g['compaction_s']:.1f} s)."]
    c = report.get("cost_side_by_side")
    if c:
        lines += ["", f"Time per call on this {report['file_mb']} MB file, median of {c['runs']} runs side by side, "
                  "each in a fresh process on a fresh copy: the previous version (writes in place) and this one "
                  "(a copy per call):", "",
                  "| call | in place (s) | copy per call (s) | ratio |", "|---|---:|---:|---:|"]
        for call in ("append", "perform", "update", "redo"):
            old_s, new_s = c["in_place"][call], c["copy_per_call"][call]
            lines.append(f"| {c['labels'][call]} | {old_s:.3f} | {new_s:.3f} | {new_s / old_s:.2f} |")
        lines += ["", "perform_clustering_write after the append does different work: the previous version "
                  "skipped the bins that the append grew (they carry the threshold), leaving the new molecules "
                  "unsearchable; this one clusters those bins again."]
    failures = {op: r["failure_modes"] for op, r in report["calls"].items() if r["failure_modes"]}
    if failures:
        lines += ["", f"Failures: {json.dumps(failures)}"]
    with open(path, "w") as fh:
        fh.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("role", nargs="?", default="parent",
                    choices=("parent", "write", "verify", "real-write", "real-verify"), help=argparse.SUPPRESS)
    ap.add_argument("--real", type=int, default=0, metavar="N",
                    help="kill calls of each kind on a database of N real molecules instead")
    ap.add_argument("--ops", default="append,update,recluster", help="with --real: the kinds of call")
    ap.add_argument("--cache-dir", default=None, help="fingerprint cache directory (default bench/cache)")
    ap.add_argument("--op", help=argparse.SUPPRESS)
    ap.add_argument("--seed-verify", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--trials", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--batches", type=int, default=25, help="append + cluster cycles of the writer")
    ap.add_argument("--batch-size", type=int, default=100)
    ap.add_argument("--cluster-call", choices=("redo", "perform"), default="redo")
    ap.add_argument("--build-dir", default=os.environ.get("KELBRAC_BUILD_DIR", os.path.join(REPO, "build/release")))
    ap.add_argument("--out", default=os.path.join(HERE, "results", "crash_survival.json"))
    ap.add_argument("--verify-timeout", type=float, default=300)
    ap.add_argument("--keep", action="store_true", help="keep the files of intact trials too")
    ap.add_argument("--file", help=argparse.SUPPRESS)
    ap.add_argument("--log", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.role == "real-write":
        real_writer(args)
    elif args.role == "real-verify":
        real_verify(args)
    elif args.real:
        real_parent(args)
    elif args.role == "write":
        writer(args)
    elif args.role == "verify":
        verify(args)
    else:
        parent(args)


if __name__ == "__main__":
    main()
