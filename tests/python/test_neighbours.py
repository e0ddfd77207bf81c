"""All neighbours of a database: pairs against a brute-force all-pairs score under every
symmetric metric, the similarity matrix, Butina clusters against RDKit's (in the order the
molecules were added), near duplicates and the commands."""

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
from kelbrac.neighbours import row_numbers  # noqa: E402

F32 = np.float32
NCI_SMI = Path("/usr/share/RDKit/Data/NCI/first_5K.smi")


def brute_force_scores(matrix: np.ndarray, metric: str = "tanimoto", alpha: float = 1.0,
                       beta: float = 1.0) -> np.ndarray:
    """All-pairs scores of bool rows under a metric, from the exact counts of common bits
    and popcounts (0 where the denominator is 0)."""
    x = matrix.astype(np.float32)
    common = (x @ x.T).astype(np.int64)
    pop = matrix.sum(axis=1).astype(np.int64)
    return fpgen.scores_from_counts(common, pop[:, None], pop[None, :], metric, alpha, beta)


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
        yield engine, brute_force_scores(matrix[order]), path, matrix[order]


@pytest.mark.parametrize("threshold", [0.3, 0.45, 0.6, 0.7, 0.75, 0.8, 0.9, 1.0, "median"])
def test_pairs_equal_brute_force(families, threshold):
    engine, scores, *_ = families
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


SYMMETRIC = [("dice", None), ("cosine", None), ("tversky", 0.5), ("tversky", 2.0), ("tversky", 0.25)]


@pytest.mark.parametrize("metric,weight", SYMMETRIC, ids=[f"{m}-{w}" for m, w in SYMMETRIC])
def test_every_symmetric_metric_equals_brute_force(families, metric, weight):
    engine, _, _, bits = families
    scores = brute_force_scores(bits, metric, weight or 1.0, weight or 1.0)
    first, second = np.triu_indices(len(scores), 1)
    all_scores = scores[first, second]
    keywords = {"metric": metric} if weight is None else {"metric": metric, "alpha": weight, "beta": weight}
    median = float(np.median(all_scores[all_scores >= F32(0.5)]))
    for threshold in [0.45, 0.7, 0.9, 1.0, median]:
        keep = all_scores >= F32(threshold)
        got = engine.neighbour_pairs(threshold, **keywords)
        what = f"{metric} {weight} at {threshold}"
        np.testing.assert_array_equal(got[0], first[keep], err_msg=what)
        np.testing.assert_array_equal(got[1], second[keep], err_msg=what)
        np.testing.assert_array_equal(got[2], all_scores[keep], err_msg=what)
        if threshold in (median, 1.0):  # scores the data holds: pairs exactly at the threshold
            assert (got[2] == F32(threshold)).any(), what
    # The four copies of one fingerprint score exactly 1 with each other under every metric.
    assert (engine.neighbour_pairs(1.0, **keywords)[2] == 1.0).sum() >= 6


def test_an_asymmetric_metric_is_refused(families):
    engine = families[0]
    with pytest.raises(ValueError, match="symmetric metric"):
        engine.neighbour_pairs(0.7, metric="tversky", alpha=1.0, beta=0.0)
    with pytest.raises(ValueError, match="symmetric metric"):
        kelbracLib._all_pairs(engine, 0.7, lambda *block: None, None, 100, "tversky", 0.7, 0.3)
    with pytest.raises(ValueError, match="Tversky metric needs both weights"):
        engine.butina_clusters(0.7, metric="tversky")
    with pytest.raises(ValueError, match="metric must be one of"):
        engine.similarity_matrix(0.7, metric="euclid")


def test_similarity_matrix_and_near_duplicates(families):
    from scipy.sparse.csgraph import connected_components

    engine, scores, *_ = families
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
    engine, scores, *_ = families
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
# Butina clusters against RDKit's, in the order the molecules were added
# ------------------------------------------------------------------------------------------
def table_ids(path) -> list:
    """The ids of "MoleculeDataTable", in row order."""
    import h5py

    with h5py.File(path, "r") as h5:
        return [x.decode() for x in h5["MoleculeDataTable"].fields("ID")[()]]


def rdkit_butina(fps, threshold: float, bulk=DataStructs.BulkTanimotoSimilarity):
    """RDKit's Butina.ClusterData on the fingerprints in the order given, with the engine's
    single-precision scores (1 - s is exact in double for these values)."""
    dists = []
    for i in range(1, len(fps)):
        sims = np.array(bulk(fps[i], fps[:i]), dtype=F32)
        dists.extend((1.0 - sims.astype(np.float64)).tolist())
    return Butina.ClusterData(dists, len(fps), 1.0 - float(F32(threshold)), isDistData=True)


@pytest.fixture(scope="module")
def ties(tmp_path_factory):
    """400 fingerprints of one popcount in small families (so that neighbour counts tie
    often), appended in batches in scrambled order, some ids given twice to different
    fingerprints; returns the path, and the ids and compact fingerprints of the rows in row
    order."""
    import h5py

    rng = np.random.default_rng(41)
    matrix = fpgen.fixed_pop_family_matrix(rng, 400, 40)
    ids = [f"t{k}" for k in rng.permutation(400)]
    for k in range(0, 40, 4):
        ids[k + 200] = ids[k]
    path = tmp_path_factory.mktemp("ties") / "ties.h5"
    fpgen.build_db_with_repeated_ids(kelbracLib, path, fpgen.molecules(ids, matrix), chunk=150)
    rows = fpgen.check_rows(path)
    with h5py.File(path, "r") as h5:
        n = int(h5.attrs["CFPSize"])
        words = h5["popCountBins/popCountBin_40/cfpData"][()].reshape(-1, n)
    return str(path), [r["ID"].decode() for r in rows], words[rows["fpIndex"] // n]


def test_row_numbers_follow_the_table_even_with_repeated_ids(ties):
    path, ids, slots = ties
    with kelbrac.FPSearchEngine(path) as engine:
        rows = row_numbers(engine)
        words = kelbracLib._molecule_words(engine)
        assert [ids[r] for r in rows] == engine.molecule_ids()
    assert sorted(rows.tolist()) == list(range(len(ids)))
    # Each molecule is its row's compact fingerprint: repeated ids are told apart.
    np.testing.assert_array_equal(words, slots[rows])


@pytest.mark.parametrize("threshold", [0.5, 0.7])
def test_butina_ties_follow_the_row_order(ties, threshold):
    path, ids, slots = ties
    m = fpgen.layout()[0]
    fps = [DataStructs.CreateFromBitString("".join(format(int(w), "064b") for w in slot[m:-1])) for slot in slots]
    expected = [[ids[i] for i in c] for c in rdkit_butina(fps, threshold)]
    with kelbrac.FPSearchEngine(path) as engine:
        assert engine.butina_clusters(threshold) == expected
    assert sum(len(c) > 1 for c in expected) > 10


@pytest.fixture(scope="module")
def nci(tmp_path_factory):
    if not NCI_SMI.exists():
        pytest.skip("rdkit-data is not installed")
    d = tmp_path_factory.mktemp("nci")
    src = d / "nci.smi"
    src.write_text("\n".join(NCI_SMI.read_text().splitlines()[:3000]) + "\n")
    db = d / "nci.h5"
    kelbrac.build_database(src, db, progress=False)
    lines = [line.split("\t")[:2] for line in src.read_text().splitlines()]
    smiles = {mol_id: smi for smi, mol_id in lines}
    ids = table_ids(db)
    stored = set(ids)
    with kelbrac.FPSearchEngine(db) as engine:
        fper = engine.fingerprinter
        fps = {i: fper.bitvect(Chem.MolFromSmiles(smiles[i])) for i in ids}
        yield {"engine": engine, "db": db, "ids": ids, "fps": fps,
               "input_ids": [mol_id for _, mol_id in lines if mol_id in stored]}


BULK = {"tanimoto": DataStructs.BulkTanimotoSimilarity, "dice": DataStructs.BulkDiceSimilarity,
        "cosine": DataStructs.BulkCosineSimilarity}


@pytest.mark.parametrize("metric,threshold", [("tanimoto", 0.35), ("tanimoto", 0.6), ("tanimoto", 0.8),
                                              ("dice", 0.75), ("cosine", 0.75)])
def test_butina_equals_rdkit_in_row_order(nci, metric, threshold):
    ids = nci["ids"]
    expected = rdkit_butina([nci["fps"][i] for i in ids], threshold, BULK[metric])
    got = nci["engine"].butina_clusters(threshold, metric=metric)
    assert got == [[ids[i] for i in c] for c in expected]
    assert any(len(c) > 2 for c in got)


def test_butina_equals_rdkit_in_input_order(nci):
    if nci["ids"] != nci["input_ids"]:
        pytest.skip("the rows of one append batch are stored sorted by popcount, not in the order given, "
                    "and the clustering follows the rows")
    ids = nci["input_ids"]
    expected = rdkit_butina([nci["fps"][i] for i in ids], 0.6)
    assert nci["engine"].butina_clusters(0.6) == [[ids[i] for i in c] for c in expected]


def test_neighbours_and_cluster_commands(nci, tmp_path, capsys):
    engine, db = nci["engine"], nci["db"]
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


def test_the_commands_take_a_symmetric_metric(nci, tmp_path, capsys):
    engine, db = nci["engine"], nci["db"]
    ids = engine.molecule_ids()
    out = tmp_path / "pairs.tsv"
    assert main(["neighbours", str(db), "-t", "0.8", "--metric", "tversky", "--alpha", "2", "--beta", "2",
                 "-o", str(out), "-q"]) == 0
    first, second, score = engine.neighbour_pairs(0.8, metric="tversky", alpha=2.0, beta=2.0)
    rows = list(csv.reader(io.StringIO(out.read_text()), delimiter="\t"))[1:]
    assert sorted((a, b, float(s)) for a, b, s in rows) == sorted(
        (ids[i], ids[j], float(f"{s:.6g}")) for i, j, s in zip(first, second, score))

    assert main(["cluster", str(db), "-t", "0.7", "--metric", "cosine", "-q"]) == 0
    got = {}
    for mol_id, number, _ in list(csv.reader(io.StringIO(capsys.readouterr().out)))[1:]:
        got.setdefault(int(number), []).append(mol_id)
    assert [got[k] for k in sorted(got)] == engine.butina_clusters(0.7, metric="cosine")

    # An asymmetric Tversky is an error of the run (status 1); weights without Tversky, or
    # Tversky without weights, are usage errors (status 2). No output file is left.
    target = tmp_path / "none.csv"
    assert main(["cluster", str(db), "--metric", "tversky", "--alpha", "1", "--beta", "0", "-o", str(target)]) == 1
    assert "symmetric metric" in capsys.readouterr().err
    for flags in (["--metric", "dice", "--alpha", "1", "--beta", "1"], ["--metric", "tversky"], ["--alpha", "1"]):
        with pytest.raises(SystemExit) as stop:
            main(["neighbours", str(db), *flags, "-o", str(target)])
        assert stop.value.code == 2
        assert "--alpha" in capsys.readouterr().err
    assert not target.exists() and list(tmp_path.glob(".kelbrac-*")) == []

