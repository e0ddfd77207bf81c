"""Output files of ``neighbours -o`` and ``cluster -o``: a regular file is replaced whole and
follows the umask; a FIFO, a device or a symbolic link is written as it is, never replaced."""

import os
import stat
import sys
import threading
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

import kelbrac  # noqa: E402
from kelbrac.cli import main  # noqa: E402

SMILES = ["CCO", "CCCO", "CCCCO", "c1ccccc1", "c1ccccc1O", "c1ccccc1N", "CC(=O)O", "CC(=O)OC"]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    d = tmp_path_factory.mktemp("outputs")
    src = d / "m.smi"
    src.write_text("".join(f"{s}\tm{i}\n" for i, s in enumerate(SMILES)))
    path = d / "m.h5"
    kelbrac.build_database(src, path, progress=False)
    return path


@pytest.fixture
def umask():
    def set_mask(mask):
        os.umask(mask)

    old = os.umask(0o022)
    yield set_mask
    os.umask(old)


COMMANDS = [["neighbours", "-t", "0.3"], ["cluster", "-t", "0.3"]]


def _run(db, command, out):
    assert main([command[0], str(db), *command[1:], "-o", str(out), "-q"]) == 0


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: c[0])
def test_a_regular_file_follows_the_umask_or_keeps_its_mode(db, tmp_path, umask, command):
    umask(0o027)
    new = tmp_path / "new.out"
    _run(db, command, new)
    assert stat.S_IMODE(new.stat().st_mode) == 0o640 and new.read_text().count("\n") > 1
    kept = tmp_path / "kept.out"
    kept.write_text("old")
    kept.chmod(0o604)
    _run(db, command, kept)
    assert stat.S_IMODE(kept.stat().st_mode) == 0o604 and kept.read_text() != "old"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: c[0])
def test_a_fifo_is_written_not_replaced(db, tmp_path, command):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_text()), daemon=True)
    reader.start()
    _run(db, command, fifo)
    reader.join(timeout=60)
    assert got and got[0].count("\n") > 1
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: c[0])
def test_a_symbolic_link_stays_a_link(db, tmp_path, command):
    target = tmp_path / "real.out"
    target.write_text("old")
    link = tmp_path / "link.out"
    link.symlink_to(target)
    _run(db, command, link)
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_text().count("\n") > 1


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node (mknod) needs root")
def test_a_device_is_written_not_replaced(db, tmp_path):
    null = tmp_path / "null"  # a stand-in for /dev/null: the same device, in a temporary folder
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    for command in COMMANDS:
        _run(db, command, null)
        st = os.lstat(null)
        assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["null"]
