"""Thread safety of one search engine and of one store shared by Python threads.

* Searches from many threads on one engine (memory and disk mode) give exactly the results of
  the same calls made one after another.
* close() of an engine while other threads search: every call either returns a correct result or
  raises RuntimeError; nothing crashes.
* Store operations overlapping on one store (append, clustering, SMILES lookup, close) wait for
  each other or raise RuntimeError; afterwards the file reopens and is consistent.

That searches on one engine run side by side (a short search does not wait for a long one) is a
matter of time, measured by the concurrency scenario of bench/run.py.

Every thread is joined with a timeout, so a deadlock fails the test instead of hanging it.
"""

import random
import threading
import time

import pytest

import kelbracLib

NBITS = 1024
THRESHOLD = 0.3          # clustering threshold of the test database
JOIN_TIMEOUT = 120.0     # seconds; generous for the sanitizer build, only reached on a hang
MODES = ("memory", "disk")


def make_molecules(n, seed, prefix="m", nbits=NBITS, families=12):
    """n molecules (id, bits, smiles): noisy copies of a few random family fingerprints."""
    rng = random.Random(seed)
    bases = [rng.getrandbits(nbits) | 1 for _ in range(families)]
    out = []
    for i in range(n):
        x = bases[rng.randrange(families)]
        for _ in range(rng.randrange(4, 80)):
            x ^= 1 << rng.randrange(nbits)
        x |= 1  # never an empty fingerprint (clustering skips those)
        out.append((f"{prefix}{i}", format(x, f"0{nbits}b"), "C" * (i % 9 + 1)))
    return out


def random_query(rng, nbits=NBITS, ones=None):
    if ones is None:
        return format(rng.getrandbits(nbits) | 1, f"0{nbits}b")
    pos = set(rng.sample(range(nbits), ones))
    return "".join("1" if i in pos else "0" for i in range(nbits))


def run_threads(targets, timeout=JOIN_TIMEOUT):
    """Starts one thread per callable, joins all; fails on a hang or an unexpected exception."""
    errors = []

    def wrap(fn):
        def run():
            try:
                fn()
            except BaseException as exc:  # reported in the main thread
                errors.append(exc)
        return run

    threads = [threading.Thread(target=wrap(fn), daemon=True) for fn in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    alive = sum(t.is_alive() for t in threads)
    assert alive == 0, f"{alive} thread(s) still running after {timeout} s: deadlock or hang"
    if errors:
        raise errors[0]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("concurrency") / "db.h5")
    mols = make_molecules(700, seed=11)
    store = kelbracLib.FingerprintStore(path, mode="w", cluster_threshold=THRESHOLD)
    store.append_fingerprints(mols)
    store.perform_clustering_write()
    store.close()
    rng = random.Random(5)
    calls = []
    for i in range(24):
        q = mols[rng.randrange(len(mols))][1] if i % 3 else random_query(rng)
        t = rng.choice([0.3, 0.5, 0.7, 0.9])
        lim = rng.choice([1, 5, 50, 10**6])
        if i % 4 == 3:
            qs = [mols[rng.randrange(len(mols))][1] for _ in range(rng.randrange(2, 6))] + [random_query(rng)]
            calls.append(("_batch_search", (qs, t, lim)))
        else:
            calls.append(("_search", (q, t, lim)))
    refs = {}
    for mode in MODES:
        e = kelbracLib.FPSearchEngineBase(path, mode)
        refs[mode] = [getattr(e, name)(*args) for name, args in calls]
        e.close()
    assert refs["memory"] == refs["disk"]
    assert any(r for r in refs["memory"]), "the reference calls should find something"
    return {"path": path, "mols": mols, "calls": calls, "refs": refs}


@pytest.mark.parametrize("mode", MODES)
def test_parallel_searches_match_sequential_reference(db, mode):
    engine = kelbracLib.FPSearchEngineBase(db["path"], mode)
    calls, ref = db["calls"], db["refs"][mode]
    n_threads, n_calls = 8, 50
    barrier = threading.Barrier(n_threads)
    mismatches = []

    def worker(tid):
        def run():
            barrier.wait()
            for j in range(n_calls):
                k = (tid * 7 + j * 5) % len(calls)
                name, args = calls[k]
                got = getattr(engine, name)(*args)
                if got != ref[k]:
                    mismatches.append((tid, j, name, k))
        return run

    run_threads([worker(t) for t in range(n_threads)])
    engine.close()
    assert not mismatches, f"results differ from the single-threaded reference: {mismatches[:5]}"


@pytest.mark.parametrize("mode", MODES)
def test_close_while_searching(db, mode):
    engine = kelbracLib.FPSearchEngineBase(db["path"], mode)
    calls, ref = db["calls"], db["refs"][mode]
    n_threads = 6
    started = threading.Semaphore(0)
    outcome = {"ok": 0, "closed": 0}
    bad = []
    lock = threading.Lock()

    def worker(tid):
        def run():
            for j in range(400):  # bounded: each thread stops at its first RuntimeError
                k = (tid * 3 + j) % len(calls)
                name, args = calls[k]
                try:
                    got = getattr(engine, name)(*args)
                except RuntimeError as exc:
                    with lock:
                        outcome["closed"] += 1
                        if "closed" not in str(exc):
                            bad.append(f"unexpected RuntimeError: {exc}")
                    return
                with lock:
                    outcome["ok"] += 1
                    if got != ref[k]:
                        bad.append(f"wrong result for call {k}")
                if j == 1:
                    started.release()
        return run

    def closer():
        for _ in range(n_threads):  # every searcher has completed two calls
            if not started.acquire(timeout=JOIN_TIMEOUT):
                break
        engine.close()

    run_threads([worker(t) for t in range(n_threads)] + [closer])
    print("calls:", outcome)  # shown with the report of a failure
    assert not bad, bad[:5]
    assert outcome["ok"] >= 2 * n_threads
    # Threads still searching when the engine closed saw RuntimeError on their next call.
    assert engine.fp_store is None
    with pytest.raises(RuntimeError, match="closed"):
        engine._search(db["mols"][0][1], 0.5, 5)
    with pytest.raises(RuntimeError, match="closed"):
        engine.num_mols
    engine.close()  # second close: no-op


def test_overlapping_store_operations(tmp_h5):
    first = make_molecules(60, seed=21, prefix="a")
    store = kelbracLib.FingerprintStore(tmp_h5, mode="w", cluster_threshold=THRESHOLD)
    store.append_fingerprints(first)
    appended = list(first)       # molecules whose append call returned
    lock = threading.Lock()
    bad = []
    stats = {"append": 0, "cluster": 0, "smiles": 0, "closed": 0}

    def closed_ok(exc):
        with lock:
            stats["closed"] += 1
            if "closed" not in str(exc):
                bad.append(f"unexpected RuntimeError: {exc}")

    def appender():
        for b in range(25):
            batch = make_molecules(20, seed=1000 + b, prefix=f"b{b}_")
            try:
                store.append_fingerprints(batch)
            except RuntimeError as exc:
                closed_ok(exc)
                return
            with lock:
                appended.extend(batch)
                stats["append"] += 1

    def clusterer():
        for _ in range(12):
            try:
                store.perform_clustering_write()
            except RuntimeError as exc:
                closed_ok(exc)
                return
            with lock:
                stats["cluster"] += 1

    def reader(seed):
        def run():
            rng = random.Random(seed)
            for _ in range(40):
                with lock:
                    mol = appended[rng.randrange(len(appended))]
                try:
                    smiles = store.get_smiles_for_id(mol[0])
                    n = store.num_mols
                except RuntimeError as exc:
                    closed_ok(exc)
                    return
                with lock:
                    stats["smiles"] += 1
                    if smiles != mol[2]:
                        bad.append(f"SMILES of {mol[0]}: {smiles!r} != {mol[2]!r}")
                    if n < len(appended) - 20:  # at most one append may be in flight
                        bad.append(f"num_mols {n} < {len(appended)} appended")
        return run

    def closer():
        # Close once some of the work is done, while the rest is still running.
        deadline = time.monotonic() + JOIN_TIMEOUT
        while time.monotonic() < deadline:
            with lock:
                if stats["append"] >= 5 and stats["cluster"] >= 1 and stats["smiles"] >= 5:
                    break
            time.sleep(0.002)
        store.close()

    run_threads([appender, clusterer, reader(1), reader(2), closer])
    print("completed calls before close:", stats)  # shown with the report of a failure
    assert not bad, bad[:5]
    with pytest.raises(RuntimeError, match="closed"):
        store.append_fingerprints(make_molecules(1, seed=9, prefix="late"))
    assert store.num_mols == len(appended)  # properties keep their last value after close

    # The file reopens with every molecule whose append returned; re-clustering every bin makes
    # every one of them findable with its own fingerprint.
    check = kelbracLib.FingerprintStore(tmp_h5, mode="a", cluster_threshold=THRESHOLD)
    assert check.num_mols == len(appended)
    for mol in appended[:: max(1, len(appended) // 25)]:
        assert check.get_smiles_for_id(mol[0]) == mol[2]
    check.redo_clustering_write(THRESHOLD + 0.05)
    check.close()
    engine = kelbracLib.FPSearchEngineBase(tmp_h5, "memory")
    assert engine.num_mols == len(appended)
    sample = appended[:: max(1, len(appended) // 40)]
    # An identical fingerprint scores exactly 1.
    hits = engine._batch_search([m[1] for m in sample], 1.0, 1000)
    for mol, found in zip(sample, hits):
        assert mol[0] in {h[0] for h in found}, f"{mol[0]} not found with its own fingerprint"
    engine.close()
