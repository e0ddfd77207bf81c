"""Builds and compaction against a file-size limit, planted links and killed builds: a clear
error, no crash, no file left behind, nothing written outside the database's own files."""

import os
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

import kelbrac  # noqa: E402

NCI_SMI = Path("/usr/share/RDKit/Data/NCI/first_5K.smi")
pytestmark = pytest.mark.skipif(not NCI_SMI.exists(), reason="needs Debian's rdkit-data")


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    d = tmp_path_factory.mktemp("faults")
    src = d / "m.smi"
    src.write_text("".join(f"{line.split()[0]}\tnci-{i}\n"
                           for i, line in enumerate(NCI_SMI.read_text().splitlines()[:3000])))
    return src


def _child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.environ.get("PYTHONPATH", ""), str(REPO_ROOT / "python")]))


# The child lowers its file-size limit, then runs one command; Python ignores SIGXFSZ, so a
# write past the limit fails with EFBIG instead of killing the process.
LIMITED = textwrap.dedent("""
    import resource, sys
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), resource.RLIM_INFINITY))
    from kelbrac.cli import main
    sys.exit(main(sys.argv[2:]))
""")


def _limited(limit, *args):
    return subprocess.run([sys.executable, "-c", LIMITED, str(limit), *map(str, args)],
                          env=_child_env(), capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("limit", [4096, 100_000, 1_000_000])
def test_a_build_past_the_file_size_limit_leaves_no_file(tmp_path, source, limit):
    db = tmp_path / "db.h5"
    r = _limited(limit, "build", source, db, "-q")
    assert r.returncode != 0, r.stderr
    assert sorted(os.listdir(tmp_path)) == []


def test_a_build_past_the_file_size_limit_says_so(tmp_path, source):
    r = _limited(100_000, "build", source, tmp_path / "db.h5", "-q")
    assert r.returncode == 1 and "file size limit" in r.stderr, (r.returncode, r.stderr)


@pytest.fixture(scope="module")
def database(tmp_path_factory, source):
    path = tmp_path_factory.mktemp("compact") / "db.h5"
    kelbrac.build_database(source, path, progress=False)
    return path


def _same_database(path, reference):
    with kelbrac.FPSearchEngine(path) as got, kelbrac.FPSearchEngine(reference) as ref:
        queries = ["c1ccccc1O", "CCN(CC)CC", "CC(=O)Oc1ccccc1C(=O)O"]
        assert got.num_mols == ref.num_mols
        assert got.batch_search(queries, 0.3, None) == ref.batch_search(queries, 0.3, None)


@pytest.mark.parametrize("fraction", [0.0, 0.3, 0.9])  # of the file written before the limit
def test_compaction_past_the_file_size_limit_fails_cleanly(tmp_path, database, fraction):
    db = tmp_path / "db.h5"
    db.write_bytes(database.read_bytes())
    before = db.read_bytes()
    r = _limited(max(1, int(fraction * len(before))), "compact", db)
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert "file size limit exceeded" in r.stderr and "unknown exception" not in r.stderr.lower()
    assert db.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["db.h5"]
    _same_database(db, database)


def test_compaction_on_a_full_disk_fails_cleanly(tmp_path, database):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    size = database.stat().st_size + (1 << 20)  # room for the file, not for its compacted copy
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(disk)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    try:
        db = disk / "db.h5"
        db.write_bytes(database.read_bytes())
        with pytest.raises(RuntimeError, match="no space left on device"):
            kelbrac.compact_database(db)
        assert sorted(os.listdir(disk)) == ["db.h5"]
        _same_database(db, database)
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def test_compaction_writes_no_file_but_its_own(tmp_path, database):
    db = tmp_path / "db.h5"
    db.write_bytes(database.read_bytes())
    db.chmod(0o640)
    victims = []
    for i in range(20):  # every name a guess could plant: none is used
        victim = tmp_path / f"victim-{i}"
        victim.write_bytes(b"keep")
        os.symlink(victim, tmp_path / f".db.h5.kelbrac-g{i:05d}")
        victims.append(victim)
    kelbrac.compact_database(db)
    assert all(v.read_bytes() == b"keep" for v in victims)
    assert not db.is_symlink() and stat.S_IMODE(db.stat().st_mode) == 0o640
    _same_database(db, database)


def test_a_build_creates_its_working_file_exclusively(tmp_path, source):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    db = tmp_path / "db.h5"
    # The name a build used to take (".NAME.PID.building"), planted as a link to another file.
    os.symlink(victim, tmp_path / f".db.h5.{os.getpid()}.building")
    old = os.umask(0o027)
    try:
        kelbrac.build_database(source, db, progress=False)
    finally:
        os.umask(old)
    assert victim.read_bytes() == b"keep"
    assert stat.S_IMODE(db.stat().st_mode) == 0o640 and not db.is_symlink()


def test_working_files_of_killed_builds_are_removed(tmp_path, source):
    db = tmp_path / "db.h5"
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True).stdout.strip()
    stale = [tmp_path / f".db.h5.{dead}.building", tmp_path / f".db.h5.{dead}.k3j9x_q1.building"]
    alive = tmp_path / f".db.h5.{os.getpid()}.a8d7f6e5.building"  # a build still running
    other = tmp_path / f".other.h5.{dead}.building"  # another database's
    for p in stale + [alive, other]:
        p.write_bytes(b"\0" * 4096)
    kelbrac.build_database(source, db, progress=False)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".building")) == sorted(
        [alive.name, other.name])
