"""Writing calls are all-or-nothing (a killed writer leaves the file as before or after the call),
incomplete bins are clustered again, one writer per file, locked files, compaction."""

import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

import fpgen
import kelbracLib as kl

# Named here rather than imported from conftest: another conftest.py of the tree can be the
# module of that name.
REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(kl.__file__).resolve().parent
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

N = 19  # CFPSize of a 1024-bit file with 15-character ids


def molecules(n, seed, prefix="m", version=""):
    rng = np.random.default_rng(seed)
    mat = fpgen.family_matrix(rng, n)
    return [(f"{prefix}{i}", fpgen.to_str(row), f"C{version}{i}") for i, row in enumerate(mat)]


def found_with(engine, mols):
    """Ids of mols found with their own fingerprint."""
    hits = engine._batch_search([m[1] for m in mols], 0.999, 1000)
    return {m[0] for m, h in zip(mols, hits) if m[0] in {x[0] for x in h}}


def siblings(path):
    return sorted(os.listdir(os.path.dirname(path)))


# ---------------------------------------------------------------------------
# A writer killed at random moments
# ---------------------------------------------------------------------------

WRITER = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import kelbracLib as kl
from test_crash_consistency import molecules
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
path, op = sys.argv[3], sys.argv[4]
s = kl.FingerprintStore(path, mode="a")
log = open(path + ".log", "a")
for k in range(1000):
    if op == "append":
        s.append_fingerprints(molecules(300, 100 + k, prefix=f"b{k}_"))
        s.perform_clustering_write()
    elif op == "update":
        s.update_fingerprints(molecules(400, 7 + k % 2, version=k % 2))
    else:
        s.redo_clustering_write(0.3 + 0.05 * (k % 2))
    log.write(f"{k}\n"); log.flush(); os.fsync(log.fileno())
"""


def completed(path):
    with open(path + ".log") as fh:
        return sum(1 for line in fh if line.endswith("\n"))


@pytest.mark.parametrize("op", ["append", "update", "redo"])
def test_kill_at_any_moment_keeps_every_committed_molecule(tmp_path, op):
    base = molecules(2000, 7)                        # m0..m1999; update rewrites m0..m399
    rng = random.Random(op)
    for trial in range(4):
        path = str(tmp_path / f"{op}{trial}.h5")
        fpgen.build_db(kl, path, base, threshold=0.3)
        open(path + ".log", "w").close()
        child = subprocess.Popen([sys.executable, "-c", WRITER, str(BUILD_DIR), str(REPO_ROOT / "tests/python"),
                                  path, op], stderr=subprocess.DEVNULL)
        while completed(path) < trial and child.poll() is None:  # later trials kill later
            time.sleep(0.005)
        time.sleep(rng.uniform(0.0, 0.25))
        child.send_signal(signal.SIGKILL)
        child.wait()
        done = completed(path)

        store = kl.FingerprintStore(path, mode="r")
        appended = []
        if op == "append":  # the killed call's batch is there or not; clustered once logged
            assert store.num_mols in (2000 + 300 * done, 2000 + 300 * (done + 1))
            appended = [m for k in range(done) for m in molecules(300, 100 + k, prefix=f"b{k}_")]
        else:
            assert store.num_mols == 2000
        versions = [base]
        if op == "update":
            versions += [molecules(400, 7 + v, version=v) + base[400:] for v in (0, 1)]
        smiles = {m[0]: {m[2]} for m in appended}
        for v in versions:
            for m in v:
                smiles.setdefault(m[0], set()).add(m[2])
        for m in base[::40] + appended[::40]:
            assert store.get_smiles_for_id(m[0]) in smiles[m[0]]
        store.close()
        for mode in ("memory", "disk"):
            engine = kl.FPSearchEngineBase(path, mode)
            # An updated molecule is found under its old or its new fingerprint, never lost.
            assert set.union(*(found_with(engine, v + appended) for v in versions)) == set(smiles)
            engine.close()
        kl.FingerprintStore(path, mode="a").close()  # writable again; removes the killed call's copy
        assert not [f for f in os.listdir(tmp_path) if f.startswith(".")]


def test_a_failed_call_leaves_the_file_and_the_store_as_they_were(tmp_h5):
    mols = molecules(300, 3)
    fpgen.build_db(kl, tmp_h5, mols, threshold=0.3)
    with h5py.File(tmp_h5, "r+") as f:  # the row of one molecule points past the end of its bin
        rows = f["MoleculeDataTable"]
        row = rows[5]
        row["fpIndex"] = 10**9
        rows[5] = row
        damaged = int(row["ID"].decode()[1:])
    before = fpgen.snapshot(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    with pytest.raises(RuntimeError, match="outside"):  # found after other rows were rewritten
        s.update_fingerprints([(m[0], mols[(i + 1) % 300][1], "new") for i, m in enumerate(mols)
                               if i != damaged] + [mols[damaged]])
    assert fpgen.snapshot(tmp_h5) == before
    assert siblings(tmp_h5) == [os.path.basename(tmp_h5)]
    assert s.get_smiles_for_id("m7") == "C7"           # the store works on, on the same file
    s.append_fingerprints([("late", mols[0][1], "L")])
    s.close()
    e = kl.FPSearchEngineBase(tmp_h5)
    assert e.num_mols == 301
    e.close()


def test_copies_left_by_a_killed_writer_are_removed_by_the_next_writer(tmp_h5):
    fpgen.build_db(kl, tmp_h5, molecules(50, 1))
    d, name = os.path.split(tmp_h5)
    left = os.path.join(d, f".{name}.kelbrac-Ab3dE9")
    open(left, "wb").write(b"half a copy")
    kl.FingerprintStore(tmp_h5, mode="r").close()
    assert os.path.exists(left)                        # readers leave them
    kl.FingerprintStore(tmp_h5, mode="a").close()
    assert siblings(tmp_h5) == [name]


# ---------------------------------------------------------------------------
# Bins that carry the threshold but are not completely clustered
# ---------------------------------------------------------------------------

def drop_clusters(g):
    del g["clusters"]


def shrink_members(g):
    g["clusters/fpArrayInCluster"].resize((len(g["clusters/fpArrayInCluster"]) - N,))


def drop_ids(g):
    del g["clusters/clusterIDs"]


def bad_offset(g):
    reps = g["clusters/clusterFP"]
    reps[0] = reps[0] + 1


def extra_fingerprint(g):
    data = g["cfpData"]
    data.resize((len(data) + N,))
    data[-N:] = data[:N]


@pytest.mark.parametrize("damage", [drop_clusters, shrink_members, drop_ids, bad_offset, extra_fingerprint])
def test_perform_clustering_repairs_a_bin_that_is_not_completely_clustered(tmp_h5, damage):
    mols = molecules(400, 5)
    fpgen.build_db(kl, tmp_h5, mols, threshold=0.3)
    with h5py.File(tmp_h5, "r+") as f:
        p = max(f["popCountArray"][()], key=lambda q: len(f[f"popCountBins/popCountBin_{q}/cfpData"]))
        g = f[f"popCountBins/popCountBin_{p}"]
        damage(g)
        assert g.attrs["innerClusteringThreshold"] == np.float32(0.3)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.perform_clustering_write()
    s.close()
    fpgen.check_clusters(tmp_h5, 0.3)
    e = kl.FPSearchEngineBase(tmp_h5)
    assert found_with(e, mols) == {m[0] for m in mols}
    e.close()


# ---------------------------------------------------------------------------
# One writer per file
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("first, second, alias", [
    ("a", "a", "same"), ("w", "a", "dot"), ("a", "w", "symlink"), ("a", "a", "hardlink")])
def test_a_second_writer_in_the_process_is_refused(tmp_path, first, second, alias):
    path = str(tmp_path / "db.h5")
    fpgen.build_db(kl, path, molecules(50, 2))
    other = {"same": path, "dot": str(tmp_path / "." / "db.h5"), "symlink": str(tmp_path / "link.h5"),
             "hardlink": str(tmp_path / "hard.h5")}[alias]
    if alias == "symlink":
        os.symlink(path, other)
    if alias == "hardlink":
        os.link(path, other)
    s = kl.FingerprintStore(path, mode=first)
    with pytest.raises(RuntimeError, match="already open for writing") as err:
        kl.FingerprintStore(other, mode=second)
    assert other in str(err.value)
    kl.FingerprintStore(path, mode="r").close()        # readers are welcome
    kl.FPSearchEngineBase(path).close()
    s.close()
    reader = kl.FingerprintStore(path, mode="r")       # readers do not keep a writer out
    s = kl.FingerprintStore(other, mode=second)        # free again once closed
    s.append_fingerprints(molecules(5, 3, prefix="x"))
    s.close()
    assert reader.get_smiles_for_id("x0") == "C0"      # the reader sees the commit at its next read
    reader.close()
    assert os.path.islink(other) == (alias == "symlink")  # a link to the file stays a link
    assert kl.FingerprintStore(other, mode="r").num_mols == 5 + (50 if first == second == "a" else 0)


def test_engines_opened_while_the_store_reclusters_see_a_consistent_file(tmp_h5):
    mols = molecules(1500, 11)
    fpgen.build_db(kl, tmp_h5, mols, threshold=0.3)
    store = kl.FingerprintStore(tmp_h5, mode="a")
    stop = threading.Event()

    def recluster():
        k = 0
        while not stop.is_set():
            store.redo_clustering_write(0.3 + 0.05 * (k % 2))
            k += 1

    t = threading.Thread(target=recluster)
    t.start()
    try:
        sample = mols[::30]
        for i in range(30):
            e = kl.FPSearchEngineBase(tmp_h5, ("memory", "disk")[i % 2])
            assert found_with(e, sample) == {m[0] for m in sample}
            e.close()
    finally:
        stop.set()
        t.join()
        store.close()


HOLDER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import kelbracLib as kl
s = kl.FingerprintStore(sys.argv[2], mode="a")
print("ready", flush=True)
sys.stdin.read()
"""


def open_store(mode):
    return lambda path: kl.FingerprintStore(path, mode=mode).close()


def open_engine(path):
    kl.FPSearchEngineBase(path).close()


def open_with_package(path):
    import kelbrac
    kelbrac.FPSearchEngine(path).close()


def compact(path):
    kl.compact(path)


@pytest.mark.parametrize("opener", [open_store("a"), open_store("w"), compact],
                         ids=["store-a", "store-w", "compact"])
def test_a_file_held_by_a_writer_in_another_process_is_reported_locked(tmp_h5, opener):
    fpgen.build_db(kl, tmp_h5, molecules(50, 4))
    before = fpgen.file_digest(tmp_h5)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(BUILD_DIR), tmp_h5], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        with pytest.raises(BlockingIOError, match="locked or in use") as err:
            opener(tmp_h5)
        assert tmp_h5 in str(err.value)
    finally:
        holder.communicate("")
    assert fpgen.file_digest(tmp_h5) == before


@pytest.mark.parametrize("opener", [open_store("r"), open_engine, open_with_package],
                         ids=["store-r", "engine", "package"])
def test_readers_open_a_file_that_another_process_writes(tmp_h5, opener):
    fpgen.build_db(kl, tmp_h5, molecules(50, 4))
    before = fpgen.file_digest(tmp_h5)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(BUILD_DIR), tmp_h5], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        opener(tmp_h5)
    finally:
        holder.communicate("")
    assert fpgen.file_digest(tmp_h5) == before


# ---------------------------------------------------------------------------
# Compaction
# ---------------------------------------------------------------------------

def test_compaction_gives_back_the_space_of_updates_and_keeps_every_object(tmp_h5):
    mols = molecules(3000, 6)
    fpgen.build_db(kl, tmp_h5, mols, threshold=0.3)
    built = os.path.getsize(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    for k in range(4):
        s.update_fingerprints(molecules(500, 20 + k, version=k))
    with pytest.raises(RuntimeError, match="open for writing"):
        kl.compact(tmp_h5)
    s.close()
    grown = os.path.getsize(tmp_h5)
    snapshot = fpgen.snapshot(tmp_h5)
    os.chmod(tmp_h5, 0o640)
    assert kl.compact(tmp_h5) == (grown, os.path.getsize(tmp_h5))
    compacted = os.path.getsize(tmp_h5)
    # Appends to bins whose chunks are sized from their first write take new chunks, which
    # compaction keeps: it gives back what is free, so a second pass finds nothing more.
    assert built < compacted < grown - (grown - built) // 4
    assert kl.compact(tmp_h5) == (compacted, compacted)
    assert fpgen.snapshot(tmp_h5) == snapshot
    assert os.stat(tmp_h5).st_mode & 0o777 == 0o640
    assert siblings(tmp_h5) == [os.path.basename(tmp_h5)]


def test_compact_command(tmp_h5, capsys):
    from kelbrac import cli

    fpgen.build_db(kl, tmp_h5, molecules(100, 8))
    assert cli.main(["compact", tmp_h5]) == 0
    assert capsys.readouterr().out.startswith(f"compacted {tmp_h5}: ")
    assert cli.main(["compact", tmp_h5 + ".missing"]) == 1
    assert "not found" in capsys.readouterr().err
