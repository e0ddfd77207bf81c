"""All neighbours of a database: pairs against a brute-force all-pairs Tanimoto, the
similarity matrix, Butina clusters against RDKit's, near duplicates and the commands."""

import csv
import io
import sys
from pathlib import Path

import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

import kelbracLib  # noqa: E402
from rdkit import Chem, DataStructs  # noqa: E402
from rdkit.ML.Cluster import Butina  # noqa: E402

import fpgen  # noqa: E402
import kelbrac  # noqa: E402
from kelbrac.cli import main  # noqa: E402

F32 = np.float32
NCI_SMI = Path("/usr/share/RDKit/Data/NCI/first_5K.smi")


def brute_force_scores(matrix: np.ndarray) -> np.ndarray:
    """All-pairs float32(common) / float32(union) of bool rows (0 where the union is empty)."""
    x = matrix.astype(np.float32)
    common = (x @ x.T).astype(np.int64)
    pop = matrix.sum(axis=1).astype(np.int64)
    union = pop[:, None] + pop[None, :] - common
    scores = np.zeros(common.shape, dtype=F32)
    nz = union > 0
    scores[nz] = common[nz].astype(F32) / union[nz].astype(F32)
    return scores


@pytest.fixture(scope="module")
def families(tmp_path_factory):
    """3000 molecules in near-duplicate families, plus exact duplicates and popcounts in a
    ratio of 3 : 4, so that many pairs score exactly 1 or exactly a threshold."""
    rng = np.random.default_rng(16)
    rows = list(fpgen.family_matrix(rng, 2900))
    base = fpgen.random_fp(rng, 60)
    rows += [base] * 4
    on = np.flatnonzero(base)
    for k in range(96):
        sub = base.copy()
        sub[rng.choice(on, size=15, replace=False)] = False  # 45 of 60 bits: 0.75 against base
        rows.append(sub)
    matrix = np.array(rows)
    ids = [f"f{i}" for i in range(len(matrix))]
    path = fpgen.build_db(kelbracLib, tmp_path_factory.mktemp("nb") / "families.h5",
                          fpgen.molecules(ids, matrix))
    with kelbrac.FPSearchEngine(path) as engine:
        order = [int(i[1:]) for i in engine.molecule_ids()]
        yield engine, brute_force_scores(matrix[order]), path


@pytest.mark.parametrize("threshold", [0.3, 0.45, 0.6, 0.7, 0.75, 0.8, 0.9, 1.0, "median"])
def test_pairs_equal_brute_force(families, threshold):
    engine, scores, _ = families
    n = len(scores)
    first, second = np.triu_indices(n, 1)
    all_scores = scores[first, second]
    if threshold == "median":  # a score the data holds, so pairs sit exactly at the threshold
        threshold = float(np.median(all_scores[all_scores >= F32(0.5)]))
    t = F32(threshold)
    keep = all_scores >= t
    got = engine.neighbour_pairs(threshold)
    assert keep.sum() > 0
    np.testing.assert_array_equal(got[0], first[keep])
    np.testing.assert_array_equal(got[1], second[keep])
    np.testing.assert_array_equal(got[2], all_scores[keep])
    if t in (F32(0.75), F32(1.0)) or threshold == float(t):
        assert (got[2] == t).any()  # pairs exactly at the threshold are found


def test_similarity_matrix_and_near_duplicates(families):
    from scipy.sparse.csgraph import connected_components

    engine, scores, _ = families
    m = engine.similarity_matrix(0.8)
    dense = np.where(scores >= F32(0.8), scores, 0)
    np.fill_diagonal(dense, 0)
    assert m.dtype == np.float32 and m.shape == scores.shape
    np.testing.assert_array_equal(m.toarray(), dense)
    ids = engine.molecule_ids()
    _, labels = connected_components(dense > 0, directed=False)
    expected = {frozenset(ids[i] for i in np.flatnonzero(labels == c))
                for c in np.unique(labels) if (labels == c).sum() > 1}
    groups = engine.near_duplicates(0.8)
    assert {frozenset(g) for g in groups} == expected
    assert [len(g) for g in groups] == sorted((len(g) for g in groups), reverse=True)


@pytest.mark.parametrize("threshold", [0.0, -0.1, 1.5, float("nan")])
def test_threshold_outside_0_1_is_refused(families, threshold):
    with pytest.raises(ValueError, match="threshold"):
        families[0].neighbour_pairs(threshold)


def test_disk_mode_and_closed_engine_are_refused(families):
    path = families[2]
    with kelbrac.FPSearchEngine(path, mode="disk") as engine:
        with pytest.raises(RuntimeError, match="mode 'memory'"):
            engine.neighbour_pairs(0.7)
    engine = kelbrac.FPSearchEngine(path)
    engine.close()
    with pytest.raises(RuntimeError, match="closed"):
        engine.neighbour_pairs(0.7)


def test_blocks_stream_and_a_failing_callback_stops_the_scan(families):
    engine, scores, _ = families
    sizes = []
    kelbracLib._all_pairs(engine, 0.3, lambda a, b, s: sizes.append(len(s)), None, 100)
    assert sum(sizes) == (scores[np.triu_indices(len(scores), 1)] >= F32(0.3)).sum()
    assert max(sizes) <= 100 and len(sizes) > 10

    def fail(a, b, s):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        kelbracLib._all_pairs(engine, 0.3, fail, None, 100)
    assert len(engine.neighbour_pairs(0.9)[0]) > 0  # the engine still works


# ------------------------------------------------------------------------------------------
# Butina clusters against RDKit's, on real molecules
# ------------------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def nci(tmp_path_factory):
    if not NCI_SMI.exists():
        pytest.skip("rdkit-data is not installed")
    d = tmp_path_factory.mktemp("nci")
    src = d / "nci.smi"
    src.write_text("\n".join(NCI_SMI.read_text().splitlines()[:3000]) + "\n")
    db = d / "nci.h5"
    kelbrac.build_database(src, db, progress=False)
    smiles = dict(reversed(line.split("\t")[:2]) for line in src.read_text().splitlines())
    with kelbrac.FPSearchEngine(db) as engine:
        yield engine, smiles, db


@pytest.fixture(scope="module")
def nci_distances(nci):
    """The molecules' ids and RDKit's lower-triangle distances, computed once for every threshold."""
    engine, smiles, _ = nci
    ids = engine.molecule_ids()
    fper = engine.fingerprinter
    fps = [fper.bitvect(Chem.MolFromSmiles(smiles[i])) for i in ids]
    # The engine's single-precision scores; 1 - s is exact in double for these values.
    dists = []
    for i in range(1, len(fps)):
        sims = np.array(DataStructs.BulkTanimotoSimilarity(fps[i], fps[:i]), dtype=F32)
        dists.extend((1.0 - sims.astype(np.float64)).tolist())
    return ids, dists


@pytest.mark.parametrize("threshold", [0.35, 0.6, 0.8])
def test_butina_equals_rdkit(nci, nci_distances, threshold):
    engine = nci[0]
    ids, dists = nci_distances
    expected = Butina.ClusterData(dists, len(ids), 1.0 - float(F32(threshold)), isDistData=True)
    got = engine.butina_clusters(threshold)
    assert got == [[ids[i] for i in c] for c in expected]
    assert any(len(c) > 2 for c in got)


def test_neighbours_and_cluster_commands(nci, tmp_path, capsys):
    engine, _, db = nci
    ids = engine.molecule_ids()
    out = tmp_path / "pairs.tsv"
    assert main(["neighbours", str(db), "-t", "0.7", "-o", str(out), "-q"]) == 0
    rows = list(csv.reader(io.StringIO(out.read_text()), delimiter="\t"))
    first, second, score = engine.neighbour_pairs(0.7)
    assert rows[0] == ["id1", "id2", "score"]
    assert sorted((a, b) for a, b, _ in rows[1:]) == sorted(zip((ids[i] for i in first), (ids[i] for i in second)))
    assert sorted(float(s) for *_, s in rows[1:]) == pytest.approx(sorted(score.tolist()), abs=1e-6)

    assert main(["cluster", str(db), "-t", "0.6", "-q"]) == 0
    rows = list(csv.reader(io.StringIO(capsys.readouterr().out)))
    assert rows[0] == ["id", "cluster", "is_centroid"]
    got = {}
    for mol_id, number, centroid in rows[1:]:
        got.setdefault(int(number), []).append(mol_id)
        assert centroid == ("1" if len(got[int(number)]) == 1 else "0")
    assert [got[k] for k in sorted(got)] == engine.butina_clusters(0.6)

    target = tmp_path / "none.csv"
    assert main(["cluster", str(db), "-t", "0", "-o", str(target)]) == 1
    assert not target.exists() and list(tmp_path.glob(".kelbrac-*")) == []
    assert "threshold" in capsys.readouterr().err
