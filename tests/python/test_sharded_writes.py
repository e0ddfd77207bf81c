"""Writes of a sharded database: all-or-nothing across shards whatever moment the writer
dies at, one writer at a time, working files that no planted link redirects."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

distributed = pytest.importorskip("distributed")

import kelbrac  # noqa: E402
from kelbrac.sharded import (ShardedSearchEngine, append_sharded_fingerprints,  # noqa: E402
                             build_sharded_database, update_sharded_database)
from kelbrac.sharded.journal import JOURNAL_NAME, writer_lock  # noqa: E402

SMILES = ["CCO", "c1ccccc1", "CC(=O)O", "CCN", "c1ccncc1", "OCC(O)CO", "CCCCCC", "C1CCCCC1",
          "c1ccc2ccccc2c1", "CC(C)O", "CCOC(=O)C", "NC(=O)N"]
NEW = [("new-%d" % i, s) for i, s in enumerate(["CCCCO", "c1ccc(Cl)cc1", "CC(C)CC(=O)O",
                                                 "OC1CCCCC1", "c1ccoc1", "CNC"])]
LEFTOVER_SUFFIXES = (".next.h5", ".tmp")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def sharded(tmp_path_factory, client):
    d = tmp_path_factory.mktemp("sharded-writes")
    src = d / "mols.smi"
    src.write_text("".join(f"{s}\tmol-{i}\n" for i, s in enumerate(SMILES)))
    db = d / "db"
    build_sharded_database(src, db, 3, client=client, progress=False)
    return db


def _ids(db):
    with ShardedSearchEngine(db) as eng:
        hits = eng.search("C", 0.0, None)
        assert eng.num_mols == len(hits)
        return {mol_id for mol_id, _ in hits}


def _leftovers(db):
    return sorted(n for n in os.listdir(db) if n.endswith(LEFTOVER_SUFFIXES)
                  or n.startswith(".update.") or n == JOURNAL_NAME)


# The writer dies (os._exit, as good as SIGKILL for the files) at the k-th call of
# os.replace: before its journal is renamed into place, between the renames of the shards,
# before the manifest is rewritten, ...; or in the middle of copying a shard.
CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {python!r})
    import kelbrac
    from kelbrac.sharded import append_sharded_fingerprints, update_sharded_database
    what, db, die_at, fn = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    real = getattr(os, fn)
    calls = [0]
    def dying(*args, **kwargs):
        if calls[0] == die_at:
            os._exit(9)
        calls[0] += 1
        return real(*args, **kwargs)
    setattr(os, fn, dying)
    if what == "append":
        fper = kelbrac.Fingerprinter("morgan")
        append_sharded_fingerprints(db, [(i, fper.bits_from_smiles(s), s) for i, s in {new!r}])
    else:
        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=1, processes=False, dashboard_address=None,
                          silence_logs=50) as cluster, Client(cluster) as client:
            update_sharded_database(db, sys.argv[5], client=client, progress=False)
    os._exit(0)
""").format(python=str(REPO_ROOT / "python"), new=NEW)


def _child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.environ.get("PYTHONPATH", ""), str(REPO_ROOT / "python")]))


def _run_child(what, db, die_at, fn, *extra):
    return subprocess.run([sys.executable, "-c", CHILD, what, str(db), str(die_at), fn, *extra],
                          env=_child_env(), timeout=120, capture_output=True, text=True).returncode


@pytest.mark.parametrize("what", ["append", "update"])
def test_a_writer_killed_at_any_step_leaves_the_old_or_the_new_database(tmp_path, sharded, what):
    before = _ids(sharded)
    changes = tmp_path / "changes.smi"
    changes.write_text("".join(f"{s}\t{i}\n" for i, s in NEW[:3]) + "CCCl\tmol-1\n")
    added = {i for i, _ in NEW} if what == "append" else {i for i, _ in NEW[:3]}
    outcomes = set()
    # copy_file_range: while a shard is copied; replace: at each step of the commit.
    points = [("copy_file_range", 0), ("copy_file_range", 1)] + [("replace", k) for k in range(7)]
    for fn, k in points:
        db = tmp_path / f"db-{fn}-{k}"
        shutil.copytree(sharded, db)
        rc = _run_child(what, db, k, fn, str(changes))
        assert rc in (0, 9), (fn, k, rc)
        ids = _ids(db)  # opens: finishes a committed write, removes an uncommitted one's files
        assert ids in (before, before | added), (fn, k)
        if rc == 0:
            assert ids == before | added, (fn, k)
        outcomes.add(ids == before)
        assert _leftovers(db) == [], (fn, k)
        with ShardedSearchEngine(db) as eng:  # every shard matches the manifest
            assert eng.get_smiles("mol-0") == "CCO"
            if what == "update" and ids != before:
                assert eng.get_smiles("mol-1") == "CCCl"
    assert outcomes == {True, False}  # both sides of the commit were hit


def test_a_failed_append_changes_no_shard(tmp_path, sharded):
    db = tmp_path / "db"
    shutil.copytree(sharded, db)
    manifest = (db / "manifest.json").read_bytes()
    fper = kelbrac.Fingerprinter("morgan")
    batch = [(i, fper.bits_from_smiles(s), s) for i, s in NEW] + [("mol-4", fper.bits_from_smiles(
        "CCCC"), "CCCC")]
    with pytest.raises(ValueError, match="mol-4.*nothing was appended"):
        append_sharded_fingerprints(db, batch)
    assert (db / "manifest.json").read_bytes() == manifest
    assert _ids(db) == {f"mol-{i}" for i in range(len(SMILES))}
    assert _leftovers(db) == []


def test_one_writer_at_a_time(tmp_path, sharded):
    db = tmp_path / "db"
    shutil.copytree(sharded, db)
    fper = kelbrac.Fingerprinter("morgan")
    batch = [("late", fper.bits_from_smiles("CCCCN"), "CCCCN")]
    with writer_lock(str(db)):
        with pytest.raises(BlockingIOError, match="being written by another process.*one writer"):
            append_sharded_fingerprints(db, batch)
    assert append_sharded_fingerprints(db, batch) == 1
    # Two processes at once: each either commits or is refused, and the database holds
    # exactly what was committed.
    script = ("import sys\nsys.path.insert(0, %r)\nimport kelbrac\n"
              "from kelbrac.sharded import append_sharded_fingerprints as a\n"
              "fp = kelbrac.Fingerprinter('morgan')\n"
              "try:\n    a(sys.argv[1], [(sys.argv[2] + str(k), fp.bits_from_smiles('C' * (k + 1)),"
              " 'C') for k in range(30)])\nexcept BlockingIOError:\n    sys.exit(3)\n"
              % str(REPO_ROOT / "python"))
    procs = [subprocess.Popen([sys.executable, "-c", script, str(db), tag], env=_child_env())
             for tag in ("a", "b")]
    codes = [p.wait(timeout=120) for p in procs]
    assert set(codes) <= {0, 3} and 0 in codes
    ids = _ids(db)
    for tag, code in zip("ab", codes):
        assert ({f"{tag}{k}" for k in range(30)} <= ids) == (code == 0)


def test_a_planted_link_at_a_working_name_is_removed_not_followed(tmp_path, sharded):
    db = tmp_path / "db"
    shutil.copytree(sharded, db)
    victim = tmp_path / "victim"
    victim.write_bytes(b"not to be written")
    name = json.loads((db / "manifest.json").read_text())["shards"][0]["file"]
    os.symlink(victim, db / f".{name}.next.h5")
    fper = kelbrac.Fingerprinter("morgan")
    append_sharded_fingerprints(db, [(i, fper.bits_from_smiles(s), s) for i, s in NEW])
    assert victim.read_bytes() == b"not to be written"
    assert not os.path.islink(db / name) and _leftovers(db) == []


def test_an_update_of_a_database_being_written_is_refused(tmp_path, sharded, client):
    db = tmp_path / "db"
    shutil.copytree(sharded, db)
    changes = tmp_path / "c.smi"
    changes.write_text("CCCl\tmol-1\n")
    with writer_lock(str(db)):
        with pytest.raises(BlockingIOError, match="one writer at a time"):
            update_sharded_database(db, changes, client=client, progress=False)
    assert update_sharded_database(db, changes, client=client, progress=False).replaced == 1


def test_a_built_folder_follows_the_umask(tmp_path, client):
    src = tmp_path / "m.smi"
    src.write_text("CCO\ta\nCCCO\tb\n")
    old = os.umask(0o022)
    try:
        build_sharded_database(src, tmp_path / "db", 2, client=client, progress=False)
    finally:
        os.umask(old)
    assert (tmp_path / "db").stat().st_mode & 0o777 == 0o755
    assert (tmp_path / "db" / "manifest.json").stat().st_mode & 0o777 == 0o644
