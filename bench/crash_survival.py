#!/usr/bin/python3
"""Crash survival of a database file: every kind of writing call killed with SIGKILL at random
moments, then every molecule committed before the killed call checked.

One database of N molecules (the first N of the fingerprint cache, or generated ones with
--synthetic: only the data source differs) is built once and reused by every trial: the file a
kill left is opened (and rolled back) by the check, takes the next write, and is the file of the
next trial. Kinds of call (--calls), taken in turn, one trial each:

  append     append_fingerprints of --batch new molecules
  cluster    append_fingerprints of --batch new molecules, then perform_clustering_write
             (killed in either)
  update     update_fingerprints of --batch molecules: half of them the stored molecules of
             consecutive rows from a random row on, given the fingerprint and SMILES of another
             molecule (most change bin), half new
  recluster  redo_clustering_write, the threshold alternating between two values
  compact    compact (its own copy and rename)
  rollback   an update killed while its journal exists (mid-commit: a hot journal is left),
             then the next open of the file, which rolls the journal back, killed too

A writer child opens the store, logs (fsync'd) the start and the end of each call, and is killed
at a moment drawn uniformly over the calls' duration, measured by one uninterrupted run at the
start of each kind's series (rollback: over the journal's lifetime, then the opener over the
roll-back's measured duration). A verifier child then checks, against the expected state before
and after the killed calls:

  open       the store opens in mode "r" (which rolls back a hot journal)
  table      every row of "MoleculeDataTable" (id, popcount, a 64-bit hash of the stored
             SMILES; a chunk whose stored bytes are those of a chunk read by an earlier check is
             not decompressed again) equals the state before the killed calls or the one after them (after,
             when the writer had logged the call's end): nothing committed is lost, the killed
             call's molecules are all old or all new
  lookup     get_smiles_for_id of --lookups of the molecules probed below, chosen at random,
             gives that state's SMILES ('' for an id the state lacks)
  search     the memory and the disk engine find each molecule of the killed call and of a
             random sample of --sample committed others with its own
             fingerprint at similarity 1.0 (killed molecules appended but not yet clustered
             are not searched; after a killed clustering they are found all or none); an id
             the state lacks is not found, and a moved molecule is not found with the
             fingerprint of its other state
  threshold  the root and every bin carry one clustering threshold (re-clustering: the old or
             the new one)
  write      the file opens in mode "a", refuses an append that repeats committed ids, and
             takes the next write: one new molecule appended, then perform_clustering_write
  clean      no journal and no working copy are left after it

At the end (and with --final-only), every molecule is searched with its own fingerprint in both
engines, the whole table compared, and --final-lookups ids looked up.

Usage (from the repository root):
    /usr/bin/python3 bench/crash_survival.py --molecules 20000 --kills 5 --work-dir WORK
    nice /usr/bin/python3 bench/crash_survival.py --molecules 1000000 --kills 50 \\
        --cache-dir CACHE --work-dir WORK [--until HH:MM] [--build-dir DIR]

Writes bench/results/crash_survival.{json,md} (--out to change).
"""

import argparse
import collections
import datetime
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import time

import numpy as np

import crash_harness as ch

THRESHOLDS = (0.30, 0.35)
KINDS = ("append", "cluster", "update", "recluster", "compact", "rollback")
ID_DTYPE = "S24"
# What the verifier does with each probed molecule of a state.
COMMITTED = 0      # committed before the killed call: looked up and found
KILLED = 1         # a molecule of the killed call in this state: looked up, found as the call allows
ABSENT = 2         # an id of the killed call that this state lacks: not looked up as stored, not found
OTHER_VERSION = 3  # a moved molecule with the fingerprint of its other state: not found
SEARCHED = 4       # committed, only searched (the every-molecule check)
LOOKED_UP = (COMMITTED, KILLED, ABSENT)


def journal_of(path):
    return path + ".kelbrac-journal"


# ---------------------------------------------------------------------------
# Writer child: the calls of one trial
# ---------------------------------------------------------------------------

def writer(args):
    lib = ch.import_module(args.build_dir)
    with open(args.input) as fh:
        job = json.load(fh)
    with open(args.log, "a") as log:
        if job["kind"] == "compact":  # no store of its own: compaction refuses a file open for writing
            calls = [("compact", lambda: lib.compact(args.file))]
            store = None
        elif job["kind"] == "opener":  # the open that rolls a hot journal back
            calls = [("open", lambda: lib.FingerprintStore(args.file, mode="r").close())]
            store = None
        else:
            store = lib.FingerprintStore(args.file, mode="a")
            records = [tuple(r) for r in job.get("records", [])]
            calls = {
                "append": [("append", lambda: store.append_fingerprints(records))],
                "cluster": [("append", lambda: store.append_fingerprints(records)),
                            ("cluster", store.perform_clustering_write)],
                "update": [("update", lambda: store.update_fingerprints(records))],
                "rollback": [("update", lambda: store.update_fingerprints(records))],
                "recluster": [("recluster", lambda: store.redo_clustering_write(job["threshold"]))],
            }[job["kind"]]
        for name, call in calls:
            ch.log_line(log, {"start": name})
            t0 = time.monotonic()
            call()
            ch.log_line(log, {"done": name, "s": round(time.monotonic() - t0, 3)})
        if store is not None:
            store.close()


# ---------------------------------------------------------------------------
# Verifier child: prints one JSON object
# ---------------------------------------------------------------------------

def read_table(path, cache_path):
    """id, popcount and SMILES hash of every row of the table. A chunk whose stored (compressed)
    bytes are those of a chunk read before is taken from `cache_path` instead of being
    decompressed again; the others are read and the cache is written anew."""
    import h5py  # noqa: PLC0415

    cache = dict(np.load(cache_path)) if cache_path and os.path.exists(cache_path) else None
    with h5py.File(path, "r") as f:
        ds = f["MoleculeDataTable"]
        n, rows = ds.shape[0], ds.chunks[0]
        ids = np.empty(n, dtype="S64")
        pops = np.empty(n, dtype=np.int32)
        hashes = np.empty(n, dtype=np.uint64)
        digests = []
        for c, a in enumerate(range(0, n, rows)):
            b = min(n, a + rows)
            mask, raw = ds.id.read_direct_chunk((a,))
            digests.append(hashlib.sha1(raw + mask.to_bytes(4, "little")).digest())
            if cache is not None and c < len(cache["digests"]) and cache["digests"][c] == digests[-1] \
                    and b <= len(cache["ids"]):
                ids[a:b], pops[a:b], hashes[a:b] = cache["ids"][a:b], cache["pops"][a:b], cache["hashes"][a:b]
                continue
            blk = ds[a:b]
            ids[a:b], pops[a:b], hashes[a:b] = blk["ID"], blk["popcount"], ch.text_hashes(blk["SMILES"])
    if cache_path:
        np.savez(cache_path + ".tmp.npz", digests=np.array(digests, dtype="S20"), ids=ids, pops=pops, hashes=hashes)
        os.replace(cache_path + ".tmp.npz", cache_path)
    return ids, pops, hashes


def thresholds_in_file(path):
    """The root threshold and the set of thresholds the bins carry."""
    import h5py  # noqa: PLC0415

    with h5py.File(path, "r") as f:
        root = float(f.attrs["innerClusteringThreshold"])
        bins = set()
        for p in f["popCountArray"][()]:
            g = f[f"popCountBins/popCountBin_{p}"]
            bins.add(round(float(g.attrs["innerClusteringThreshold"]), 6) if "innerClusteringThreshold" in g.attrs
                     else None)
    return round(root, 6), bins


def matching_state(table, expected, states):
    """The name of the first expected state the table equals (rows compared by id: a call
    orders the rows it appends its own way), and what differs from each."""
    order = np.argsort(table[0], kind="stable")
    ids, pops, hashes = (t[order] for t in table)
    differences = {}
    for name in states:
        want = np.argsort(expected[f"{name}_ids"], kind="stable")
        e_ids, e_pops, e_hashes = (expected[f"{name}_{k}"][want] for k in ("ids", "pop", "hash"))
        if len(e_ids) != len(ids):
            differences[name] = f"{len(ids)} rows, expected {len(e_ids)}"
            continue
        bad = (ids != e_ids) | (pops != e_pops) | (hashes != e_hashes)
        if not bad.any():
            return name, differences
        first = int(np.argmax(bad))
        fields = [f for f, d in (("id", ids != e_ids), ("popcount", pops != e_pops), ("SMILES", hashes != e_hashes))
                  if d[first]]
        differences[name] = (f"{int(bad.sum())} rows differ, e.g. {ids[first]!r} (expected {e_ids[first]!r}): "
                             f"{', '.join(fields)}")
    return None, differences


def search_all(engine, packed, limit, chunk=20000):
    """Hit-id sets of each packed fingerprint at similarity 1.0."""
    from make_fingerprints import FingerprintCache  # noqa: PLC0415

    out = []
    for a in range(0, len(packed), chunk):
        hits = engine._batch_search(FingerprintCache.bit_strings(packed[a:a + chunk]), 1.0, limit)
        out.extend({h[0] for h in hit} for hit in hits)
    return out


def verify(args):
    os.environ["HDF5_USE_FILE_LOCKING"] = "FALSE"  # h5py reads beside the library's own locks
    lib = ch.import_module(args.build_dir)
    with open(args.input) as fh:
        job = json.load(fh)
    expected = np.load(job["expected"], allow_pickle=True)
    out = {"ok": True, "checks": {}}
    seconds = {}

    def check(name, ok, message=""):
        out["checks"][name] = bool(ok)
        if not ok and out["ok"]:
            out.update(ok=False, check=name, message=message)
        return ok

    def timed(name, start):
        seconds[name] = round(time.monotonic() - start, 2)

    t0 = time.monotonic()
    out["journal_at_check"] = os.path.exists(journal_of(args.file))
    try:
        store = lib.FingerprintStore(args.file, mode="r")
        check("open", True)
    except Exception as exc:  # noqa: BLE001 - reported
        check("open", False, f"{type(exc).__name__}: {exc}")
        print(json.dumps(out))
        return
    store.close()
    timed("open", t0)

    t0 = time.monotonic()
    table = read_table(args.file, job.get("table_cache"))
    state, differences = matching_state(table, expected, job["states"])
    timed("table", t0)
    out["state"] = state
    if not check("table", state is not None, json.dumps(differences)):
        print(json.dumps(out))
        return
    probe = {k: expected[f"probe_{state}_{k}"] for k in ("ids", "packed", "smiles", "kind", "lookup")}
    ids = [i.decode() for i in probe["ids"]]
    kind = probe["kind"]

    t0 = time.monotonic()
    store = lib.FingerprintStore(args.file, mode="r")
    wrong = []
    for i, smi, k, look in zip(ids, probe["smiles"], kind, probe["lookup"]):
        if look:
            got = store.get_smiles_for_id(i)
            if got != (smi if k != ABSENT else ""):
                wrong.append(f"{i}: {got[:30]!r}")
    store.close()
    check("lookup", not wrong, f"{len(wrong)} wrong, e.g. {wrong[:3]}")
    timed("lookup", t0)
    out["lookups"] = int(probe["lookup"].sum())

    killed_rule = job["killed_search"]  # "all", "all_or_none" or "skip"
    for mode in ("memory", "disk"):
        t0 = time.monotonic()
        try:
            engine = lib.FPSearchEngineBase(args.file, mode)
        except Exception as exc:  # noqa: BLE001 - reported
            check("search", False, f"{mode} engine: {type(exc).__name__}: {exc}")
            continue
        try:
            found = [i in hits for i, hits in zip(ids, search_all(engine, probe["packed"], job["limit"]))]
        except Exception as exc:  # noqa: BLE001 - reported
            check("search", False, f"{mode} engine: {type(exc).__name__}: {exc}")
            continue
        finally:
            engine.close()
        timed(f"search_{mode}", t0)
        lost = [i for i, f, k in zip(ids, found, kind) if k in (COMMITTED, SEARCHED) and not f]
        stray = [i for i, f, k in zip(ids, found, kind) if k in (ABSENT, OTHER_VERSION) and f]
        killed = [f for f, k in zip(found, kind) if k == KILLED]
        killed_ok = (killed_rule == "skip" or all(killed) or (killed_rule == "all_or_none" and not any(killed)))
        check("search", not lost and not stray and killed_ok,
              f"{mode}: {len(lost)} committed not found (e.g. {lost[:3]}), {len(stray)} found that must not be "
              f"(e.g. {stray[:3]}), killed call's molecules found {sum(killed)} of {len(killed)} ({killed_rule})")
        out[f"killed_found_{mode}"] = sum(killed)
    out["searched"] = len(ids)

    root, bins = thresholds_in_file(args.file)
    allowed = {round(t, 6) for t in job["thresholds"]}
    check("threshold", bins <= {root} and root in allowed, f"root {root}, bins {sorted(map(str, bins))}")

    if job.get("marker"):
        t0 = time.monotonic()
        try:
            store = lib.FingerprintStore(args.file, mode="a")
            # The stored ids as a writer finds them: a batch repeating committed ones is refused.
            stored = [i for i, k in zip(ids, kind) if k in (COMMITTED, SEARCHED)][:5]
            marker = tuple(job["marker"])
            if stored:
                try:
                    store.append_fingerprints([marker] + [(i,) + marker[1:] for i in stored])
                    raise AssertionError(f"an append of the stored ids {stored} was taken")
                except ValueError as exc:
                    if f"id '{stored[0]}'" not in str(exc) or "already stored" not in str(exc):
                        raise
            store.append_fingerprints([marker])
            store.perform_clustering_write()
            store.close()
            check("write", True)
        except Exception as exc:  # noqa: BLE001 - reported
            check("write", False, f"{type(exc).__name__}: {exc}")
        timed("write", t0)
        folder, base = os.path.split(os.path.abspath(args.file))
        left = [n for n in os.listdir(folder) if n.startswith(f".{base}.kelbrac-")
                or n == os.path.basename(journal_of(args.file))]
        check("clean", not left, f"left behind: {left}")
    out["seconds"] = seconds
    print(json.dumps(out))


# ---------------------------------------------------------------------------
# Parent: the expected state and the trials
# ---------------------------------------------------------------------------

class Library:
    """The expected content of the database: row r holds source molecule src[r] under id ids[r]."""

    def __init__(self, mols, ids, src, text_hash):
        self.mols, self.ids, self.src, self.text_hash = mols, ids, src, text_hash

    @classmethod
    def first(cls, mols, n):
        parts = [ch.text_hashes(mols.stored_smiles(range(a, min(mols.count, a + 100000))))
                 for a in range(0, mols.count, 100000)]
        return cls(mols, np.array([f"r{i}" for i in range(n)], dtype=ID_DTYPE), np.arange(n, dtype=np.int64),
                   np.concatenate(parts))

    def after_append(self, ids, src):
        return Library(self.mols, np.concatenate([self.ids, np.array(ids, dtype=ID_DTYPE)]),
                       np.concatenate([self.src, np.asarray(src, dtype=np.int64)]), self.text_hash)

    def after_update(self, ids, src):
        """Stored ids take the new molecule in their row; the others are appended in order."""
        row = {i: r for r, i in enumerate(self.ids.tolist())}
        changed = self.src.copy()
        new_ids, new_src = [], []
        for i, s in zip(ids, src):
            r = row.get(i.encode())
            if r is None:
                new_ids.append(i)
                new_src.append(s)
            else:
                changed[r] = s
        return Library(self.mols, self.ids, changed, self.text_hash).after_append(new_ids, new_src)

    def expected(self, name):
        return {f"{name}_ids": self.ids, f"{name}_pop": self.mols.popcounts[self.src],
                f"{name}_hash": self.text_hash[self.src]}

    def probes(self, name, rows_kinds, extra=(), lookups=None, rng=None):
        """The molecules the verifier probes in this state: (row, kind) pairs, and extra
        (id, source, kind) molecules that the state does not hold under that id and source.
        Of the kinds that are looked up, at most `lookups` chosen at random are (each lookup
        decompresses a chunk of the table)."""
        ids = [self.ids[r] for r, _ in rows_kinds] + [np.bytes_(i) for i, _, _ in extra]
        src = np.array([self.src[r] for r, _ in rows_kinds] + [s for _, s, _ in extra], dtype=np.int64)
        kinds = np.array([k for _, k in rows_kinds] + [k for _, _, k in extra], dtype=np.int8)
        looked = np.isin(kinds, LOOKED_UP)
        if lookups is not None and looked.sum() > lookups:
            keep = rng.choice(np.nonzero(looked)[0], size=lookups, replace=False)
            looked[:] = False
            looked[keep] = True
        texts = np.empty(len(src), dtype=object)
        texts[:] = ""
        if looked.any():
            texts[looked] = [t.decode("utf-8") for t in self.mols.stored_smiles(src[looked])]
        return {f"probe_{name}_ids": np.array(ids, dtype=ID_DTYPE), f"probe_{name}_packed": self.mols.fps[src],
                f"probe_{name}_smiles": texts, f"probe_{name}_kind": kinds, f"probe_{name}_lookup": looked}


CALLS = {"append": ["append"], "cluster": ["append", "cluster"], "update": ["update"], "rollback": ["update"],
         "recluster": ["recluster"], "compact": ["compact"]}


class Trials:
    """The trials of one run on one database file, and the state the file must hold."""

    def __init__(self, args, mols, db):
        self.args, self.mols, self.db = args, mols, db
        self.state = Library.first(mols, args.molecules)
        self.rng = random.Random(args.seed)
        self.nprng = np.random.default_rng(args.seed)
        self.counter = collections.Counter()
        self.threshold = THRESHOLDS[0]
        self.results = []
        self.table_cache = os.path.join(args.work_dir, "table-cache.npz")

    def cmd(self, role, job_path, log_path=""):
        return [sys.executable, os.path.abspath(__file__), role, "--file", self.db, "--input", job_path,
                "--log", log_path, "--build-dir", self.args.build_dir]

    def write_json(self, name, obj):
        path = os.path.join(self.args.work_dir, name)
        with open(path, "w") as fh:
            json.dump(obj, fh)
        return path

    def sources(self, k):
        return [int(x) for x in self.nprng.integers(0, self.mols.count, size=k)]

    def new_ids(self, prefix, k):
        self.counter[prefix] += 1
        return [f"{prefix}{self.counter[prefix]}_{j}" for j in range(k)]

    def stored_run(self, k):
        """The ids of k consecutive rows of the file from a random row on: an update of a batch
        added together (a random choice would touch a compressed chunk of the table per molecule)."""
        import h5py  # noqa: PLC0415

        with h5py.File(self.db, "r") as f:
            ds = f["MoleculeDataTable"]
            start = int(self.nprng.integers(0, ds.shape[0] - k))
            return [i.decode() for i in ds[start:start + k]["ID"]]

    def plan(self, kind):
        """The writer's job and the state its calls lead to."""
        n, job = self.args.batch, {"kind": kind}
        if kind in ("append", "cluster"):
            ids, src = self.new_ids(kind[0], n), self.sources(n)
            after = self.state.after_append(ids, src)
        elif kind in ("update", "rollback"):
            ids = self.stored_run(n // 2) + self.new_ids(kind[0], n - n // 2)
            src = self.sources(n)
            after = self.state.after_update(ids, src)
        else:
            after, ids = self.state, []
            if kind == "recluster":
                job["threshold"] = THRESHOLDS[1] if self.threshold == THRESHOLDS[0] else THRESHOLDS[0]
        if ids:
            job["records"] = self.mols.records(ids, src)
        return job, after

    def write_expected(self, before, after):
        """Both states and the molecules to probe in each: the killed call's, a sample of others."""
        n_old = len(before.ids)
        moved = np.nonzero(before.src != after.src[:n_old])[0]
        appended = np.arange(n_old, len(after.ids))
        sample = np.sort(self.nprng.choice(n_old, size=min(self.args.sample, n_old), replace=False))
        sample = np.setdiff1d(sample, moved)
        committed = [(r, COMMITTED) for r in sample]
        other_old = [(after.ids[r].decode(), after.src[r], OTHER_VERSION) for r in moved
                     if not np.array_equal(self.mols.fps[after.src[r]], self.mols.fps[before.src[r]])]
        other_new = [(before.ids[r].decode(), before.src[r], OTHER_VERSION) for r in moved
                     if not np.array_equal(self.mols.fps[after.src[r]], self.mols.fps[before.src[r]])]
        data = {**before.expected("old"), **after.expected("new")}
        looked = (self.args.lookups, self.nprng)
        data.update(before.probes("old", committed + [(r, KILLED) for r in moved],
                                  [(after.ids[r].decode(), after.src[r], ABSENT) for r in appended] + other_old,
                                  *looked))
        data.update(after.probes("new", committed + [(r, KILLED) for r in np.concatenate([moved, appended])],
                                 other_new, *looked))
        path = os.path.join(self.args.work_dir, "expected.npz")
        np.savez(path, **data)
        return path

    def run_child(self, job_path, log_path, delay=None, on_journal=None):
        """Runs a writer child to its end, or kills it `delay` s after its first call started, or
        `on_journal` s after the database's journal appeared. Returns whether it ended by
        itself and the seconds of each call it completed."""
        if os.path.exists(log_path):
            os.remove(log_path)
        proc = subprocess.Popen(self.cmd("write", job_path, log_path), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        if on_journal is not None:
            while proc.poll() is None and not os.path.exists(journal_of(self.db)):
                time.sleep(0.0002)
            time.sleep(on_journal)
        elif delay is not None and ch.wait_for_record(log_path, proc, "start") is not None:
            time.sleep(delay)
        finished = ch.kill(proc) if delay is not None or on_journal is not None else proc.wait() is not None
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        if finished and proc.returncode != 0:
            raise RuntimeError(f"the writer failed: {err[-1500:]}")
        return finished, {r["done"]: r["s"] for r in ch.read_log(log_path) if "done" in r}

    def journal_lifetime(self, job_path, log_path):
        """Runs the writer uninterrupted; how long the database's journal existed."""
        proc = subprocess.Popen(self.cmd("write", job_path, log_path), stdout=subprocess.DEVNULL)
        seen = gone = None
        while proc.poll() is None:
            there = os.path.exists(journal_of(self.db))
            if there and seen is None:
                seen = time.monotonic()
            elif seen is not None and not there and gone is None:
                gone = time.monotonic()
            time.sleep(0.0002)
        return ((gone or time.monotonic()) - seen) if seen else 0.0

    def trial(self, kind, calib):
        """One kill (with `calib` None: the uninterrupted run that measures the calls)."""
        work = self.args.work_dir
        before = self.state
        job, after = self.plan(kind)
        job_path, log_path = self.write_json("job.json", job), os.path.join(work, "writer.log")
        rec = {"kind": kind}
        if calib is None and kind == "rollback":
            rec["journal_s"] = round(self.journal_lifetime(job_path, log_path), 4)
            finished = True
        elif calib is None:
            finished, rec["call_s"] = self.run_child(job_path, log_path)
        elif kind == "rollback":
            rec["kill_s"] = round(self.rng.uniform(0.0, calib["journal_s"]), 4)
            finished, _ = self.run_child(job_path, log_path, on_journal=rec["kill_s"])
        else:
            rec["kill_s"] = round(self.rng.uniform(0.0, sum(calib["call_s"].values())), 4)
            finished, _ = self.run_child(job_path, log_path, delay=rec["kill_s"])
        rec["killed_inside"] = not finished
        done = [r["done"] for r in ch.read_log(log_path) if "done" in r]
        rec["hot_journal"] = os.path.exists(journal_of(self.db))
        if kind == "rollback" and rec["hot_journal"]:
            # The next open rolls the journal back: killed too, at a random moment of the roll-back.
            opener, olog = self.write_json("opener.json", {"kind": "opener"}), os.path.join(work, "opener.log")
            if "rollback_s" not in calib:
                _, ocalls = self.run_child(opener, olog)
                calib["rollback_s"] = rec["rollback_measured_s"] = ocalls["open"]
            else:
                rec["opener_kill_s"] = round(self.rng.uniform(0.0, calib["rollback_s"]), 4)
                ofinished, _ = self.run_child(opener, olog, delay=rec["opener_kill_s"])
                rec["opener_killed_inside"] = not ofinished

        # What the check must find. A hot journal means the call had not committed.
        if kind in ("recluster", "compact") or (rec["hot_journal"] and CALLS[kind][0] not in done):
            states = ["old"]
        elif CALLS[kind][0] in done:
            states = ["new"]
        else:
            states = ["old", "new"]
        search_rule = {"append": "skip", "cluster": "all" if "cluster" in done else "all_or_none"}.get(kind, "all")
        thresholds = [self.threshold]
        if kind == "recluster":
            thresholds = [job["threshold"]] if "recluster" in done else [self.threshold, job["threshold"]]
        marker_id, marker_src = self.new_ids("w", 1)[0], self.sources(1)[0]
        vjob = {"expected": self.write_expected(before, after), "states": states, "table_cache": self.table_cache,
                "killed_search": search_rule, "thresholds": thresholds, "limit": self.args.limit,
                "marker": self.mols.records([marker_id], [marker_src])[0]}
        t0 = time.monotonic()
        res = ch.run_json_child(self.cmd("verify", self.write_json("verify.json", vjob)), self.args.verify_timeout)
        rec["verify_s"] = round(time.monotonic() - t0, 1)
        rec["calls_done"] = done
        rec.update({k: res[k] for k in ("ok", "check", "message", "state", "checks", "seconds", "lookups", "searched",
                                        "killed_found_memory", "killed_found_disk") if k in res})
        # The file's state from now on: the state found, then the molecule of the next write.
        if res.get("state") == "new":
            self.state = after
        if kind == "recluster" and res.get("ok"):
            root, _ = thresholds_in_file(self.db)
            self.threshold = min(THRESHOLDS, key=lambda t: abs(t - root))
        if res.get("checks", {}).get("write"):
            self.state = self.state.after_append([marker_id], [marker_src])
        self.results.append(rec)
        return rec

    def run(self, kinds, deadline):
        calib = {}
        for kind in kinds:  # one uninterrupted run of each kind first: the durations to kill in
            calib[kind] = rec = self.trial(kind, None)
            rec["uninterrupted"] = True
            print(f"{kind}: uninterrupted calls {rec.get('call_s')} journal {rec.get('journal_s')} s -> "
                  f"{'verified' if rec.get('ok') else 'FAILED ' + str(rec.get('message'))}", flush=True)
        kills = collections.Counter()
        while min(kills[k] for k in kinds) < self.args.kills:
            for kind in (k for k in kinds if kills[k] < self.args.kills):
                if deadline and datetime.datetime.now(datetime.timezone.utc) >= deadline:
                    return calib
                rec = self.trial(kind, calib[kind])
                # A roll-back trial counts when the writer left a hot journal and the opener was killed.
                rec["counted"] = kind != "rollback" or "opener_kill_s" in rec
                kills[kind] += rec["counted"]
                status = "intact" if rec.get("ok") else f"FAILED {rec.get('check')}: {rec.get('message')}"
                print(f"{kind:9s} kill {kills[kind]:3d}: at {rec.get('kill_s')} s, inside={rec['killed_inside']} "
                      f"journal={rec['hot_journal']} opener_inside={rec.get('opener_killed_inside')} "
                      f"state={rec.get('state')} -> {status} (check {rec['verify_s']} s: {rec.get('seconds')})",
                      flush=True)
        return calib

    def final_check(self):
        """Every molecule searched with its own fingerprint in both engines, the whole table, and
        --final-lookups ids looked up."""
        st = self.state
        sample = np.sort(self.nprng.choice(len(st.ids), size=min(self.args.final_lookups, len(st.ids)),
                                           replace=False))
        data = st.expected("final")
        data.update(st.probes("final", [(r, SEARCHED) for r in range(len(st.ids))] + [(r, COMMITTED) for r in sample]))
        path = os.path.join(self.args.work_dir, "expected.npz")
        np.savez(path, **data)
        vjob = {"expected": path, "states": ["final"], "killed_search": "all", "table_cache": None,
                "thresholds": [self.threshold], "limit": self.args.limit}
        t0 = time.monotonic()
        res = ch.run_json_child(self.cmd("verify", self.write_json("verify.json", vjob)),
                                10 * self.args.verify_timeout)
        res.update(verify_s=round(time.monotonic() - t0, 1), molecules=len(st.ids))
        return res


def build_database(args, lib, mols, path):
    """The first --molecules molecules appended in batches of 100,000, then clustered."""
    t0 = time.monotonic()
    store = lib.FingerprintStore(path + ".tmp", mode="w", cluster_threshold=THRESHOLDS[0])
    for a in range(0, args.molecules, 100000):
        b = min(args.molecules, a + 100000)
        store.append_fingerprints(mols.records([f"r{i}" for i in range(a, b)], range(a, b)))
    store.perform_clustering_write()
    store.close()
    os.replace(path + ".tmp", path)
    print(f"built {path}: {args.molecules} molecules in {time.monotonic() - t0:.1f} s", flush=True)


def summarize(args, trials, calib, final, file_mb):
    by_kind = {}
    for kind in args.calls.split(","):
        rs = [r for r in trials.results if r["kind"] == kind and r.get("counted")]
        everything = [r for r in trials.results if r["kind"] == kind and not r.get("uninterrupted")]
        by_kind[kind] = {
            "kills": len(rs), "killed_inside_a_call": sum(r["killed_inside"] for r in rs),
            "hot_journal_left": sum(r["hot_journal"] for r in rs),
            "found_old": sum(r.get("state") == "old" for r in rs), "found_new": sum(r.get("state") == "new" for r in rs),
            "intact": sum(bool(r.get("ok")) for r in rs),
            "took_next_write": sum(bool(r.get("checks", {}).get("write")) for r in rs),
            "uninterrupted": {k: calib[kind].get(k) for k in ("call_s", "journal_s", "rollback_s", "ok")
                              if k in calib[kind]},
            "median_check_s": float(np.median([r["verify_s"] for r in rs])) if rs else None,
            "failures": [r for r in everything if not r.get("ok")][:5],
        }
        if kind == "rollback":
            by_kind[kind]["opener_killed_inside"] = sum(bool(r.get("opener_killed_inside")) for r in rs)
            by_kind[kind]["trials_without_hot_journal"] = sum(not r["hot_journal"] for r in everything)
            by_kind[kind]["not_counted_intact"] = sum(bool(r.get("ok")) for r in everything if not r.get("counted"))
            by_kind[kind]["not_counted"] = sum(not r.get("counted") for r in everything)
    commit = subprocess.run(["git", "-C", ch.REPO, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    return {"molecules": args.molecules, "data": "synthetic" if args.synthetic else "fingerprint cache",
            "file_mb": file_mb, "batch": args.batch, "sample": args.sample, "lookups": args.lookups, "seed": args.seed,
            "kills_asked": args.kills, "until": args.until, "calls": args.calls, "commit": commit, "by_kind": by_kind,
            "final_check": {k: final.get(k) for k in ("ok", "check", "message", "molecules", "lookups", "searched",
                                                      "verify_s", "checks")}}


def write_markdown(report, path):
    lines = [
        "# Crash survival under SIGKILL",
        "",
        f"One database of {report['molecules']:,} molecules ({report['data']}, {report['file_mb']:.0f} MB), reused "
        "by every trial: the file a kill left is checked, takes the next write and is the next trial's file. Each "
        "kind of call is killed in turn with SIGKILL at a moment drawn uniformly over its duration measured by one "
        f"uninterrupted run (seed {report['seed']}); calls of {report['batch']:,} molecules. After each kill a "
        "separate process checks the file against the expected states before and after the killed call:",
        "",
        "- **table**: every row of \"MoleculeDataTable\" (id, popcount, hash of the stored SMILES) equals one of "
        "the two states (the one after, when the call had returned): nothing committed lost, the killed call's "
        "molecules all old or all new;",
        f"- **search**: the memory and the disk engine find each molecule of the killed call and of "
        f"{report['sample']:,} other committed ones chosen at random with its own fingerprint at similarity 1.0; "
        "an id the state lacks is not found, a moved molecule not with its other fingerprint "
        "(molecules of a killed append are searched after the next write clusters them; after a killed "
        "clustering they are found all or none);",
        f"- **lookup**: `get_smiles_for_id` of {report['lookups']:,} of those molecules chosen at random gives "
        "that state's SMILES (an id the state lacks: not found);",
        "- **threshold**: the root and every bin carry one clustering threshold (re-clustering: the old or the new);",
        "- **write**: the file opens in mode \"a\", refuses an append that repeats committed ids, and takes the next write (one molecule appended, then "
        "`perform_clustering_write`), and **clean**: no journal or working copy is left.",
        "",
        "| call killed | kills | inside the call | hot journal left | found old / new | intact | took the next write | uninterrupted call (s) | check (s) |",
        "|---|---:|---:|---:|---:|---:|---:|---|---:|",
    ]
    for kind, r in report["by_kind"].items():
        u = r["uninterrupted"]
        dur = ", ".join(f"{k} {v:.2f}" for k, v in (u.get("call_s") or {}).items())
        if kind == "rollback":
            dur = f"journal lives {u.get('journal_s', 0):.3f}, roll-back {u.get('rollback_s', 0) or 0:.3f}"
        pct = 100.0 * r["intact"] / r["kills"] if r["kills"] else 0.0
        lines.append(f"| {kind} | {r['kills']} | {r['killed_inside_a_call']} | {r['hot_journal_left']} | "
                     f"{r['found_old']} / {r['found_new']} | {r['intact']} ({pct:.0f} %) | {r['took_next_write']} | "
                     f"{dur} | {r['median_check_s'] or 0:.0f} |")
    rb = report["by_kind"].get("rollback")
    if rb:
        lines += ["", f"Roll-back: the update is killed at a random moment of its journal's life; a trial counts "
                  f"when a hot journal was left and the next open (which rolls it back) was killed too, at a random "
                  f"moment of the roll-back's measured duration ({rb['opener_killed_inside']} of {rb['kills']} "
                  f"openers were still rolling back when killed). {rb['not_counted']} more trials were not counted "
                  f"({rb['trials_without_hot_journal']} kills came after the commit, one measured the roll-back); "
                  f"{rb['not_counted_intact']} of them intact."]
    f = report["final_check"]
    lines += ["", f"Every molecule at the end ({f.get('molecules') or 0:,}): whole table, each found with its own "
              f"fingerprint by both engines ({f.get('searched') or 0:,} searches each), {f.get('lookups') or 0:,} "
              f"looked up by id: {'passed' if f.get('ok') else 'FAILED: ' + str(f.get('message'))} "
              f"({f.get('verify_s')} s)."]
    fails = {k: r["failures"] for k, r in report["by_kind"].items() if r["failures"]}
    if fails:
        lines += ["", "Failures:", ""] + [f"- {k}: {json.dumps(v)[:600]}" for k, v in fails.items()]
    lines += ["", "Run with (the build of commit " + str(report.get("commit")) + ", under `nice` on the shared machine):", "",
              f"    nice /usr/bin/python3 bench/crash_survival.py --molecules {report['molecules']} "
              f"{'--synthetic ' if report['data'] == 'synthetic' else '--cache-dir CACHE '}--kills {report['kills_asked']} "
              f"--calls {report.get('calls')} --batch {report['batch']} --sample {report['sample']} "
              f"--lookups {report['lookups']} --seed {report['seed']} --work-dir WORK"
              + (f" --until {report['until']}" if report.get("until") else "") + " [--build-dir DIR]"]
    with open(path, "w") as fh:
        fh.write("\n".join(lines) + "\n")


def parent(args):
    os.environ["HDF5_USE_FILE_LOCKING"] = "FALSE"
    os.makedirs(args.work_dir, exist_ok=True)
    lib = ch.import_module(args.build_dir)
    kinds = args.calls.split(",")
    mols = ch.Molecules(args.molecules, args.cache_dir, args.synthetic)
    base = os.path.join(args.work_dir, f"base-{args.molecules}{'-synthetic' if args.synthetic else ''}.h5")
    if not os.path.exists(base):
        build_database(args, lib, mols, base)
    db = os.path.join(args.work_dir, "db.h5")
    for name in os.listdir(args.work_dir):
        if name.startswith(("db.h5", ".db.h5", "table-cache")):
            os.remove(os.path.join(args.work_dir, name))
    shutil.copyfile(base, db)
    deadline = None
    if args.until:
        hh, mm = map(int, args.until.split(":"))
        now = datetime.datetime.now(datetime.timezone.utc)
        deadline = now.replace(hour=hh, minute=mm, second=0, microsecond=0)
        if deadline < now:
            deadline += datetime.timedelta(days=1)
    trials = Trials(args, mols, db)
    calib = trials.run(kinds, deadline)
    final = trials.final_check()
    print(f"every molecule: {final}", flush=True)
    report = summarize(args, trials, calib, final, os.path.getsize(base) / 1e6)
    with open(args.out + ".json", "w") as fh:
        json.dump(report, fh, separators=(",", ":"))
        fh.write("\n")
    write_markdown(report, args.out + ".md")
    print(open(args.out + ".md").read())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("role", nargs="?", default="parent", choices=("parent", "write", "verify"), help=argparse.SUPPRESS)
    ap.add_argument("--molecules", type=int, default=20000, help="molecules of the database (default 20000)")
    ap.add_argument("--synthetic", action="store_true", help="generated molecules instead of the fingerprint cache")
    ap.add_argument("--cache-dir", default=None, help="fingerprint cache directory (bench/make_fingerprints.py)")
    ap.add_argument("--calls", default=",".join(KINDS), help=f"kinds of call to kill (default {','.join(KINDS)})")
    ap.add_argument("--kills", type=int, default=50, help="kills of each kind (default 50)")
    ap.add_argument("--until", help="start no trial after this UTC time (HH:MM); report what ran")
    ap.add_argument("--batch", type=int, default=1000, help="molecules per appending or updating call")
    ap.add_argument("--sample", type=int, default=300, help="committed molecules probed after each kill")
    ap.add_argument("--lookups", type=int, default=600, help="ids looked up after each kill (killed call's and others)")
    ap.add_argument("--final-lookups", type=int, default=5000, help="ids looked up in the every-molecule check")
    ap.add_argument("--limit", type=int, default=100000, help="hits per search (duplicates of a fingerprint)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--build-dir", default=os.path.join(ch.REPO, "build", "release"))
    ap.add_argument("--work-dir", default=os.path.join(ch.BENCH, "work", "crash"), help="the database and inputs")
    ap.add_argument("--out", default=os.path.join(ch.BENCH, "results", "crash_survival"),
                    help="report path without suffix (.json and .md are written)")
    ap.add_argument("--verify-timeout", type=float, default=900)
    ap.add_argument("--file", help=argparse.SUPPRESS)
    ap.add_argument("--input", help=argparse.SUPPRESS)
    ap.add_argument("--log", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    args.work_dir = os.path.abspath(args.work_dir)
    {"write": writer, "verify": verify, "parent": parent}[args.role](args)


if __name__ == "__main__":
    main()
