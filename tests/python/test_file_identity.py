"""A store writes the file it opened, in place: the working directory may change under it, and
the file keeps its inode, owner, group, mode and hard links through every writing call."""

import os

import numpy as np

import fpgen
import kelbracLib as kl


def _mols(prefix, n, seed):
    rng = np.random.default_rng(seed)
    return fpgen.molecules([f"{prefix}{i}" for i in range(n)], fpgen.family_matrix(rng, n))


def _ids(path):
    s = kl.FingerprintStore(str(path), mode="r")
    try:
        return s.num_mols, [s.get_smiles_for_id(f"b{i}") for i in range(3)]
    finally:
        s.close()


def test_a_change_of_directory_does_not_move_the_writes(tmp_path, monkeypatch):
    here, there = tmp_path / "here", tmp_path / "there"
    here.mkdir()
    there.mkdir()
    fpgen.build_db(kl, here / "db.h5", _mols("a", 40, 1))
    fpgen.build_db(kl, there / "db.h5", _mols("a", 40, 2))
    before = fpgen.file_digest(there / "db.h5")

    monkeypatch.chdir(here)
    s = kl.FingerprintStore("db.h5", mode="a")
    monkeypatch.chdir(there)
    s.append_fingerprints(_mols("b", 3, 3))
    s.perform_clustering_write()
    s.close()

    assert fpgen.file_digest(there / "db.h5") == before
    count, smiles = _ids(here / "db.h5")
    assert count == 43 and all(smiles)
    fpgen.check_clusters(str(here / "db.h5"))


def test_writes_keep_the_file_its_links_and_its_owner(tmp_path):
    db = tmp_path / "db.h5"
    fpgen.build_db(kl, db, _mols("a", 40, 1))
    link = tmp_path / "link.h5"
    os.link(db, link)
    os.chmod(db, 0o640)
    if os.geteuid() == 0:
        os.chown(db, 4321, 4322)  # another user's file, written by root
    before = os.stat(db)

    s = kl.FingerprintStore(str(db), mode="a")
    s.append_fingerprints(_mols("b", 3, 3))
    s.perform_clustering_write()
    s.update_fingerprints([("a1", fpgen.fp_str(range(30)), "CCO")])
    s.set_info("{}")
    s.close()

    after = os.stat(db)
    assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == \
        (before.st_ino, before.st_mode, before.st_uid, before.st_gid)
    assert _ids(link)[0] == 43  # the hard link sees the writes: one file, written in place
