"""Builds and updates in several batches, the path of every input larger than one batch (100,000
molecules by default; ``batch_size`` makes the batches small here): the database, the counts
and the fate of ids repeated across batches are those of the same input in one batch."""

import shutil
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "python"))
pytest.importorskip("rdkit")

import kelbrac  # noqa: E402

ONE_BATCH = 100000
COUNTS = ("read", "stored", "failed", "duplicate_ids", "appended", "replaced", "molecules")


def smiles(i):
    """A distinct parsable molecule per i."""
    return f"C{'C' * (i % 9)}{'O' if i % 2 else 'N'}c1ccc({'Cl' if i % 3 == 0 else 'F'})cc1" + "C" * (i // 18)


def write_smi(path, rows):
    path.write_text("".join(f"{s}\t{mol_id}\n" for s, mol_id in rows))
    return path


# 40 molecules, then "m3" and "m7" again (batches 1 and 6 of 8 molecules) and one unparsable record.
BUILD_ROWS = [(smiles(i), f"m{i}") for i in range(40)] + [("CCCCO", "m3"), ("C1CC", "bad"), ("OCCO", "m7")]
# New molecules, stored ids with other molecules, and "n1" (new) and "m1" (stored) repeated in
# later batches of 3: the last record of an id wins.
UPDATE_ROWS = ([(smiles(100 + i), f"n{i}") for i in range(6)]
               + [("CCCCCCO", "m1"), ("CCO", "n1"), ("c1ccccc1O", "m2"), ("CCCN", "m1")])


def contents(path):
    """{id: (SMILES, stored fingerprint)} of a database, and its molecule count."""
    with kelbrac.FPSearchEngine(path) as engine:
        ids = engine.molecule_ids()
        return {i: (engine.get_smiles(i), engine.stored_fingerprint(i)) for i in ids}, engine.num_mols


def counts(summary):
    return {k: getattr(summary, k) for k in COUNTS}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The build input built in batches of 8 and in one batch: {batch size: (path, summary)}."""
    d = tmp_path_factory.mktemp("batches")
    src = write_smi(d / "build.smi", BUILD_ROWS)
    out = {}
    for size in (8, ONE_BATCH):
        path = d / f"built_{size}.h5"
        out[size] = path, kelbrac.build_database(src, path, batch_size=size, progress=False, workers=1)
    return out


def test_build_in_batches_equals_one_batch(built):
    (batched, s_batched), (single, s_single) = built[8], built[ONE_BATCH]
    assert counts(s_batched) == counts(s_single)
    assert (s_batched.read, s_batched.stored, s_batched.duplicate_ids, s_batched.failed) == (43, 40, 2, 1)
    got, n = contents(batched)
    assert n == 40 and got == contents(single)[0]
    # A repeated id keeps its first record, in whichever batch the repeat falls.
    assert got["m3"][0] == smiles(3) and got["m7"][0] == smiles(7)
    with kelbrac.FPSearchEngine(batched) as a, kelbrac.FPSearchEngine(single) as b:
        for q in (smiles(0), smiles(17), "CCCCO", "c1ccccc1"):
            assert a.search(q, 0.3, None) == b.search(q, 0.3, None)


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_update_in_batches_equals_one_batch(built, tmp_path, cluster_mode):
    base = built[ONE_BATCH][0]
    src = write_smi(tmp_path / "update.smi", UPDATE_ROWS)
    result = {}
    for size in (3, ONE_BATCH):
        path = tmp_path / f"updated_{size}.h5"
        shutil.copy(base, path)
        summary = kelbrac.update_database(path, src, batch_size=size, progress=False, workers=1,
                                          cluster_mode=cluster_mode)
        result[size] = counts(summary), contents(path)
    assert result[3] == result[ONE_BATCH]
    summary, (got, n) = result[3]
    assert (summary["read"], summary["stored"], summary["appended"], summary["replaced"]) == (10, 10, 6, 4)
    assert n == 46 and summary["molecules"] == 46
    # The last record of an id wins, also when its earlier record was in another batch.
    assert got["m1"][0] == "CCCN" and got["n1"][0] == "CCO" and got["m2"][0] == "c1ccccc1O"
    with kelbrac.FPSearchEngine(tmp_path / "updated_3.h5") as engine:
        assert engine.search("CCO", 0.99, 5) == [("n1", 1.0)]
        assert engine.search("CCCCCCO", 0.99, 5) == []
        assert [h[0] for h in engine.search("CCCN", 0.99, 5)] == ["m1"]
