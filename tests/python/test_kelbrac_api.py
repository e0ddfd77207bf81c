"""Tests of the kelbrac package: building, searching, updating (library API).

Search results are checked against a brute-force Tanimoto computed by RDKit
over the same fingerprints.  The package is imported from the source tree
(python/), the native module from KELBRAC_BUILD_DIR (see conftest.py).
"""

import gzip
import os
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

from rdkit import Chem, DataStructs  # noqa: E402

import fpgen  # noqa: E402
import kelbrac  # noqa: E402
from kelbrac.fingerprints import Fingerprinter  # noqa: E402

NCI_SDF = Path("/usr/share/RDKit/Data/NCI/first_200.props.sdf")

# Queries that are not (all) in the fixture: a few drugs and fragments.
EXTRA_QUERIES = [
    "CC(=O)Oc1ccccc1C(=O)O",  # aspirin
    "CN1C=NC2=C1C(=O)N(C(=O)N2C)C",  # caffeine
    "CC(C)Cc1ccc(cc1)C(C)C(=O)O",  # ibuprofen
    "c1ccc2ccccc2c1",
    "OC1=CC=CC=C1",
]


def _fallback_smiles(n):
    """Small valid molecules, used only when rdkit-data is not installed."""
    out = []
    subs = ["C", "O", "N", "Cl", "C(=O)O", "OC", "N(C)C", "C#N", "F", "S"]
    for i in range(n):
        a, b, c = subs[i % 10], subs[(i // 10) % 10], subs[(i // 100) % 10]
        out.append(f"c1cc({a})ccc1C{'C' * (i % 4)}{b}.{c}" if i % 7 == 0 else
                   f"c1cc({a})cc({b})c1{'C' * (i % 5)}{c}")
    return out


def _molecules(n=200):
    """[(smiles, id)] of n molecules that RDKit parses."""
    rows = fpgen.nci_molecules(n)
    return rows if len(rows) == n else [(s, f"F{i}") for i, s in enumerate(_fallback_smiles(n))]


MOLS = _molecules(200)


def _brute_force(fper, smiles_ids, query_bv, threshold):
    """{id: score} of all molecules with Tanimoto >= threshold (RDKit, double precision)."""
    fps = [fper.bitvect(Chem.MolFromSmiles(s)) for s, _ in smiles_ids]
    scores = DataStructs.BulkTanimotoSimilarity(query_bv, fps)
    return {mol_id: s for (_, mol_id), s in zip(smiles_ids, scores) if s >= threshold}


def _assert_same_hits(hits, expected, threshold, eps=1e-5):
    got = {h[0]: h[1] for h in hits}
    # Scores within eps of the threshold may fall either way (float32 in the engine).
    sure = {k for k, v in expected.items() if v >= threshold + eps}
    assert sure <= set(got), f"missing hits: {sorted(sure - set(got))}"
    for mol_id, score in got.items():
        assert mol_id in expected or score < threshold + eps, mol_id
        if mol_id in expected:
            assert score == pytest.approx(expected[mol_id], abs=1e-5), mol_id
    scores = [h[1] for h in hits]
    assert scores == sorted(scores, reverse=True)


@pytest.fixture(scope="module")
def smi_file(tmp_path_factory):
    d = tmp_path_factory.mktemp("kelbrac_src")
    path = d / "mols.smi"
    path.write_text("\n".join(f"{s}\t{i}" for s, i in MOLS) + "\n")
    return path


@pytest.fixture(scope="module")
def db(tmp_path_factory, smi_file):
    path = tmp_path_factory.mktemp("kelbrac_db") / "mols.h5"
    summary = kelbrac.build_database(smi_file, path, progress=False)
    assert summary.stored == len(MOLS)
    return path


@pytest.fixture(scope="module")
def engine(db):
    with kelbrac.FPSearchEngine(db) as e:
        yield e


# ------------------------------------------------------------------------------------------
# building
# ------------------------------------------------------------------------------------------
def test_build_summary_and_stored_parameters(db):
    with kelbrac.FPSearchEngine(db) as e:
        assert e.num_mols == len(MOLS)
        params = e.fp_params
        assert params["type"] == "morgan" and params["radius"] == 2 and params["fp_size"] == 1024
        assert e.fp_bits_size == 1024
        assert e.fp_store.inner_clustering_threshold == pytest.approx(
            kelbrac.DEFAULT_CLUSTER_THRESHOLD)
        assert e.fp_store.mol_id_max_chars == 15


def test_build_counts_bad_lines_and_generates_ids(tmp_path):
    src = tmp_path / "messy.smi"
    src.write_text(
        "smiles\tid\n"            # header line: skipped
        "# a comment\n"
        "\n"
        "CCO\tethanol\n"
        "c1ccccc1\n"              # no ID: generated
        "C1CC\tbroken\n"          # unclosed ring: fails to parse
        "CCN ethylamine extra\n"  # space separated, extra column ignored
        "CCO\tethanol\n"          # duplicate ID: skipped
        "CCCl\t" + "x" * 70 + "\n"  # ID longer than 63: skipped
        + "C" * 1100 + "\tlongchain\n"  # too long to store: skipped before parsing
    )
    path = tmp_path / "messy.h5"
    s = kelbrac.build_database(src, path, progress=False)
    assert (s.read, s.stored, s.failed, s.duplicate_ids, s.long_ids, s.long_records) == (
        7, 3, 1, 1, 1, 1)
    assert s.molecules == 3 and s.skipped == 4 and s.long_smiles == 0
    assert any("broken" in e for e in s.examples)
    assert any("longchain" in e and "skipped unparsed" in e for e in s.examples)
    with kelbrac.FPSearchEngine(path) as e:
        hits = e.search("c1ccccc1", threshold=0.99, with_smiles=True)
        assert hits == [("MOL2", 1.0, "c1ccccc1")]
        assert e.search("CCN", threshold=0.99)[0][0] == "ethylamine"
        assert e.search("C" * 1100, threshold=0.99) == []


def test_sdf_molecule_with_a_long_smiles_is_stored_without_it(tmp_path):
    src = tmp_path / "long.sdf"
    with Chem.SDWriter(str(src)) as w:
        for smi, title in [("C" * 1100, "longchain"), ("CCO", "ethanol")]:
            mol = Chem.MolFromSmiles(smi)
            mol.SetProp("_Name", title)
            w.write(mol)
    s = kelbrac.build_database(src, tmp_path / "sdf.h5", progress=False)
    assert (s.stored, s.long_smiles, s.long_records) == (2, 1, 0)
    with kelbrac.FPSearchEngine(tmp_path / "sdf.h5") as e:
        assert e.search("C" * 1100, threshold=0.99, with_smiles=True) == [("longchain", 1.0, "")]


def test_build_refuses_to_overwrite(tmp_path, smi_file):
    path = tmp_path / "x.h5"
    path.write_text("not a database")
    with pytest.raises(FileExistsError):
        kelbrac.build_database(smi_file, path, progress=False)
    assert path.read_text() == "not a database"
    s = kelbrac.build_database(smi_file, path, progress=False, overwrite=True)
    assert s.molecules == len(MOLS)
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".building")]


def test_long_ids_raise_the_id_area_or_are_skipped(tmp_path):
    src = tmp_path / "ids.smi"
    src.write_text("CCO\tshort\nCCCO\tan-id-of-20-chars-x\n")
    auto = kelbrac.build_database(src, tmp_path / "auto.h5", progress=False)
    assert auto.mol_id_max_chars == 23 and auto.stored == 2
    fixed = kelbrac.build_database(src, tmp_path / "fixed.h5", progress=False, mol_id_max_chars=15)
    assert fixed.stored == 1 and fixed.long_ids == 1
    with kelbrac.FPSearchEngine(tmp_path / "auto.h5") as e:
        assert e.search("CCCO", threshold=1.0) == [("an-id-of-20-chars-x", 1.0)]


def test_fingerprint_parameter_checks(tmp_path, smi_file):
    with pytest.raises(ValueError, match="multiple of 64"):
        kelbrac.build_database(smi_file, tmp_path / "a.h5", fp_size=1000, progress=False)
    with pytest.raises(ValueError, match="unknown fingerprint type"):
        kelbrac.build_database(smi_file, tmp_path / "b.h5", fp_type="ecfp", progress=False)
    with pytest.raises(ValueError, match="MACCS"):
        Fingerprinter("maccs", fp_size=256)
    with pytest.raises(ValueError, match="unknown option"):
        Fingerprinter("rdkit", radius=3)
    assert not list(tmp_path.glob("*.h5"))
    fp = Fingerprinter("atompair", fp_size=512, max_distance="10", chirality="true")
    again = Fingerprinter.from_json(fp.to_json())
    assert (again.fp_type, again.fp_size, again.options) == ("atompair", 512, fp.options)
    assert again.options["max_distance"] == 10 and again.options["chirality"] is True


@pytest.mark.parametrize(
    "fp_type,fp_size,options",
    [("maccs", None, {}), ("atompair", 2048, {}), ("rdkit", 512, {"max_path": 5}),
     ("morgan", 256, {"radius": 3, "chirality": True})],
)
def test_other_fingerprints_match_brute_force(tmp_path, smi_file, fp_type, fp_size, options):
    path = tmp_path / f"{fp_type}.h5"
    kelbrac.build_database(smi_file, path, fp_type=fp_type, fp_size=fp_size, fp_options=options,
                           progress=False)
    fper = Fingerprinter(fp_type, fp_size, **options)
    with kelbrac.FPSearchEngine(path) as e:
        assert e.fp_bits_size == fper.fp_size
        for q in [MOLS[5][0], EXTRA_QUERIES[0]]:
            expected = _brute_force(fper, MOLS, fper.bitvect(Chem.MolFromSmiles(q)), 0.5)
            _assert_same_hits(e.search(q, threshold=0.5, limit=None), expected, 0.5)


def test_sdf_source(tmp_path):
    if NCI_SDF.exists():
        src = NCI_SDF
        n = 200
    else:
        src = tmp_path / "mols.sdf"
        with Chem.SDWriter(str(src)) as w:
            for smi, mol_id in MOLS[:50]:
                m = Chem.MolFromSmiles(smi)
                m.SetProp("NSC", mol_id)
                w.write(m)
        n = 50
    s = kelbrac.build_database(src, tmp_path / "sdf.h5", id_field="NSC", progress=False)
    assert s.read == n and s.stored + s.failed == n and s.stored > 0.9 * n
    gz = tmp_path / "copy.sdf.gz"
    gz.write_bytes(gzip.compress(Path(src).read_bytes()))
    s2 = kelbrac.build_database(gz, tmp_path / "sdfgz.h5", progress=False)  # IDs: titles or generated
    assert s2.stored == s.stored


def test_workers_give_the_same_database(tmp_path, smi_file, db):
    path = tmp_path / "parallel.h5"
    s = kelbrac.build_database(smi_file, path, progress=False, workers=2)
    assert s.workers == 2 and s.stored == len(MOLS)
    q = MOLS[17][0]
    with kelbrac.FPSearchEngine(path) as a, kelbrac.FPSearchEngine(db) as b:
        assert a.search(q, 0.3, None) == b.search(q, 0.3, None)


def test_native_output_is_silenced_by_default(tmp_path, smi_file, capfd):
    kelbrac.build_database(smi_file, tmp_path / "quiet.h5", progress=False)
    out, _ = capfd.readouterr()
    assert out == ""
    kelbrac.build_database(smi_file, tmp_path / "loud.h5", progress=False, native_output="stdout")
    out, _ = capfd.readouterr()
    assert "Performing inner clustering" in out


def test_empty_input_gives_empty_database(tmp_path):
    src = tmp_path / "bad.smi"
    src.write_text("C1CC\tx\nnot_a_smiles\ty\n")
    s = kelbrac.build_database(src, tmp_path / "empty.h5", progress=False, allow_empty=True)
    assert (s.stored, s.failed) == (0, 2)
    with kelbrac.FPSearchEngine(tmp_path / "empty.h5") as e:
        assert e.num_mols == 0
        assert e.search("CCO", threshold=0.1) == []


def test_build_that_stores_nothing_is_refused(tmp_path):
    """A CSV file read as SMILES fails on every line: the build says so and writes nothing."""
    src = tmp_path / "mols.csv"
    src.write_text("smiles,id\nCCO,ethanol\nc1ccccc1,benzene\n")
    with pytest.raises(ValueError, match=r"^no molecule stored from .*mols\.csv.*: 3 record\(s\) read"):
        kelbrac.build_database(src, tmp_path / "x.h5", fmt="smi", progress=False)
    assert not (tmp_path / "x.h5").exists()
    (tmp_path / "none.smi").write_text("")
    assert kelbrac.build_database(tmp_path / "none.smi", tmp_path / "none.h5", progress=False).stored == 0


# ------------------------------------------------------------------------------------------
# searching
# ------------------------------------------------------------------------------------------
@pytest.mark.parametrize("threshold", [0.3, 0.6])
def test_search_matches_brute_force(engine, threshold):
    fper = engine.fingerprinter
    for q in [MOLS[i][0] for i in (0, 7, 42, 199)] + EXTRA_QUERIES:
        expected = _brute_force(fper, MOLS, fper.bitvect(Chem.MolFromSmiles(q)), threshold)
        hits = engine.search(q, threshold=threshold, limit=None)
        _assert_same_hits(hits, expected, threshold)


def test_search_limit_and_order(engine):
    q = MOLS[3][0]
    every = engine.search(q, threshold=0.05, limit=None)
    assert len(every) > 5
    assert engine.search(q, threshold=0.05, limit=5) == every[:5]
    assert every[0][1] == 1.0 and (MOLS[3][1], 1.0) in every   # the query itself, or a twin, ranks first
    keys = [(-s, i) for i, s in every]
    assert keys == sorted(keys)


def test_query_kinds_agree(engine):
    smi = MOLS[11][0]
    mol = Chem.MolFromSmiles(smi)
    bv = engine.fingerprinter.bitvect(mol)
    bits = bv.ToBitString()
    expected = engine.search(smi, 0.4)
    assert expected
    assert engine.search(mol, 0.4) == expected
    assert engine.search(bv, 0.4) == expected
    assert engine.search(bits, 0.4) == expected
    # numpy forms of a notebook: bools, 0/1 bytes, np.packbits bytes, 64-bit words
    import numpy as np

    flags = np.frombuffer(bits.encode(), dtype=np.uint8) == ord("1")
    words = np.packbits(flags.reshape(-1, 64)[:, ::-1]).view(">u8").astype(np.uint64)
    for form in (flags, flags.astype(np.uint8), np.packbits(flags), words, flags.reshape(8, -1)):
        assert engine.search(form, 0.4) == expected, form.dtype


@pytest.mark.parametrize("query,error,message", [
    (None, ValueError, r"^the query is None, not a molecule: RDKit returns None for a SMILES"),
    ("__numpy__bytes", ValueError, r"np\.packbits"),
    ("__numpy__twos", ValueError, r"only 0 and 1"),
    (3.5, TypeError, r"or a numpy array, not float$"),
])
def test_unusable_queries_say_what_they_are(engine, query, error, message):
    import numpy as np

    query = {"__numpy__bytes": np.zeros(7, dtype=np.uint8),
             "__numpy__twos": np.full(engine.fp_bits_size, 2, dtype=np.int64)}.get(query, query) \
        if isinstance(query, str) else query
    with pytest.raises(error, match=message):
        engine.search(query, 0.4)


def test_batch_search_equals_single_searches(engine):
    queries = [MOLS[i][0] for i in range(0, 200, 20)] + EXTRA_QUERIES
    batch = engine.batch_search(queries, threshold=0.2, limit=3)
    assert len(batch) == len(queries)
    for q, hits in zip(queries, batch):
        assert len(hits) <= 3
        assert hits == engine.search(q, threshold=0.2, limit=3)
    assert engine.batch_search([], 0.5) == []


def test_with_smiles(engine):
    by_id = dict((i, s) for s, i in MOLS)
    hits = engine.search(MOLS[0][0], threshold=0.3, with_smiles=True)
    assert hits and all(len(h) == 3 for h in hits)
    for mol_id, _, smi in hits:
        assert smi == by_id[mol_id]
    batch = engine.batch_search([MOLS[0][0]], threshold=0.3, with_smiles=True)
    assert batch == [hits]
    ids = [MOLS[i][1] for i in (17, 3, 150, 3)] + ["no-such-id"]
    assert engine.get_smiles_list(ids) == [by_id.get(i, "") for i in ids]
    assert engine.get_smiles_list(ids) == [engine.get_smiles(i) for i in ids]


def test_bad_queries(engine):
    with pytest.raises(ValueError, match="C1CC"):
        engine.search("C1CC")
    with pytest.raises(ValueError, match=r"query #1: .*xyz"):
        engine.batch_search(["CCO", "xyz"])
    with pytest.raises(ValueError, match="1024"):
        engine.search("0101")
    with pytest.raises(ValueError, match="bits"):
        engine.search(DataStructs.ExplicitBitVect(2048))
    with pytest.raises(TypeError):
        engine.search(42)
    with pytest.raises(TypeError):
        engine.batch_search("CCO")
    with pytest.raises(ValueError):
        engine.search("CCO", threshold=1.5)
    with pytest.raises(ValueError):
        engine.search("CCO", limit=0)


def test_close_and_missing_file(db, tmp_path):
    with kelbrac.FPSearchEngine(db) as e:
        assert e.search(MOLS[1][0], 0.9)
    assert e.fp_store is None
    with pytest.raises(RuntimeError):
        e.search(MOLS[1][0], 0.9)
    with pytest.raises(FileNotFoundError):
        kelbrac.FPSearchEngine(tmp_path / "nope.h5")


def test_file_that_is_not_a_database_keeps_the_hdf5_reason(tmp_path):
    path = tmp_path / "text.h5"
    path.write_text("not an HDF5 file\n")
    with pytest.raises(RuntimeError, match=r"cannot open .* as a kelbrac database") as info:
        kelbrac.FPSearchEngine(path)
    assert type(info.value.__cause__) is RuntimeError and str(info.value.__cause__)


def test_disk_mode_gives_the_same_results(db, engine):
    with kelbrac.FPSearchEngine(db, mode="disk") as disk:
        for q in EXTRA_QUERIES[:3] + [MOLS[9][0]]:
            assert disk.search(q, 0.3) == engine.search(q, 0.3)


# ------------------------------------------------------------------------------------------
# update, recluster, info
# ------------------------------------------------------------------------------------------
def test_update_recluster_and_info(tmp_path, smi_file):
    path = tmp_path / "upd.h5"
    kelbrac.build_database(smi_file, path, progress=False)
    old_id = MOLS[0][1]
    upd = tmp_path / "upd.smi"
    upd.write_text(f"CN1C=NC2=C1C(=O)N(C(=O)N2C)C\t{old_id}\nCC(C)Cc1ccc(cc1)C(C)C(=O)O\tibuprofen\n")
    s = kelbrac.update_database(path, upd, progress=False)
    assert (s.replaced, s.appended, s.molecules) == (1, 1, len(MOLS) + 1)

    smiles_ids = [("CN1C=NC2=C1C(=O)N(C(=O)N2C)C", old_id)] + MOLS[1:] + [
        ("CC(C)Cc1ccc(cc1)C(C)C(=O)O", "ibuprofen")]
    with kelbrac.FPSearchEngine(path) as e:
        assert e.search("CC(C)Cc1ccc(cc1)C(C)C(=O)O", 1.0, with_smiles=True) == [
            ("ibuprofen", 1.0, "CC(C)Cc1ccc(cc1)C(C)C(=O)O")]
        assert e.get_smiles(old_id) == "CN1C=NC2=C1C(=O)N(C(=O)N2C)C"
        fper = e.fingerprinter
        before = {}
        for q in [MOLS[0][0], EXTRA_QUERIES[1], MOLS[50][0]]:
            expected = _brute_force(fper, smiles_ids, fper.bitvect(Chem.MolFromSmiles(q)), 0.3)
            before[q] = e.search(q, 0.3, None)
            _assert_same_hits(before[q], expected, 0.3)

    kelbrac.recluster_database(path, 0.5)
    info = kelbrac.database_info(path)
    assert info["cluster_threshold"] == pytest.approx(0.5)
    assert info["molecules"] == len(MOLS) + 1
    assert sum(b["molecules"] for b in info["bins"]) == len(MOLS) + 1
    assert info["unclustered"] == 0 and info["num_clusters"] > 0
    assert info["fp_params"]["type"] == "morgan"
    with kelbrac.FPSearchEngine(path) as e:
        for q, hits in before.items():
            assert e.search(q, 0.3, None) == hits
    with pytest.raises(ValueError):
        kelbrac.recluster_database(path, 0)


def test_partly_clustered_file_is_refused_unless_allowed(tmp_path, smi_file, capfd):
    import kelbracLib
    from kelbrac.cli import main

    path = tmp_path / "grown.h5"
    kelbrac.build_database(smi_file, path, progress=False)
    with kelbrac.FPSearchEngine(path) as e:
        bits = e.query_bits("CCCCCCCCCCO")
    popcount = bits.count("1")
    s = kelbracLib.FingerprintStore(str(path), mode="a")
    s.append_fingerprints([("late", bits, "CCCCCCCCCCO")])
    s.close()
    with pytest.raises(RuntimeError, match=rf"^1 molecules of .* in no cluster.*popcount bins: "
                                           rf"{popcount} \(1\).*allow_unclustered=True"):
        kelbrac.FPSearchEngine(path)
    with kelbrac.FPSearchEngine(path, allow_unclustered=True) as e:
        assert "late" not in [h[0] for h in e.search("CCCCCCCCCCO", 1.0)]
    info = kelbrac.database_info(path)
    assert (info["unclustered"], info["unclustered_bins"]) == (1, [popcount])
    capfd.readouterr()
    assert main(["info", str(path), "--brief"]) == 0
    assert f"1 molecules in popcount bins {popcount} (not searchable" in capfd.readouterr().out
    kelbrac.recluster_database(path, info["cluster_threshold"])
    with kelbrac.FPSearchEngine(path) as e:
        assert e.search("CCCCCCCCCCO", 1.0) == [("late", 1.0)]


# ------------------------------------------------------------------------------------------
# metrics, k nearest, counting, queries by id
# ------------------------------------------------------------------------------------------
RDKIT_METRICS = [  # (keyword arguments, RDKit's bulk similarity of one query against many)
    ({"metric": "dice"}, DataStructs.BulkDiceSimilarity),
    ({"metric": "cosine"}, DataStructs.BulkCosineSimilarity),
    ({"metric": "tversky", "alpha": 0.7, "beta": 0.3},
     lambda q, fps: DataStructs.BulkTverskySimilarity(q, fps, 0.7, 0.3)),
    ({"metric": "tversky", "alpha": 1.0, "beta": 0.0},
     lambda q, fps: DataStructs.BulkTverskySimilarity(q, fps, 1.0, 0.0)),
]


@pytest.mark.parametrize("metric, bulk", RDKIT_METRICS, ids=lambda x: str(x) if isinstance(x, dict) else "")
def test_metrics_match_rdkit_and_top_k_and_count_agree(engine, metric, bulk):
    fper = engine.fingerprinter
    fps = [fper.bitvect(Chem.MolFromSmiles(s)) for s, _ in MOLS]
    for q in [MOLS[i][0] for i in (0, 42, 199)] + EXTRA_QUERIES[:2]:
        scores = bulk(fper.bitvect(Chem.MolFromSmiles(q)), fps)
        for t in (0.4, 0.7):
            expected = {mol_id: s for (_, mol_id), s in zip(MOLS, scores) if s >= t}
            hits = engine.search(q, t, None, **metric)
            _assert_same_hits(hits, expected, t)
            assert engine.count(q, t, **metric) == len(hits)
        every = engine.search(q, 0.0, None, **metric)
        assert engine.top_k(q, 7, **metric) == every[:7]
        assert engine.batch_top_k([q, MOLS[3][0]], 7, **metric)[0] == every[:7]


def test_search_by_id_uses_the_stored_fingerprint(engine):
    mol_id = MOLS[9][1]
    bits = engine.stored_fingerprint(mol_id)
    assert bits == engine.query_bits(MOLS[9][0])
    hits = engine.search_by_id(mol_id, 0.3, None)
    assert (mol_id, 1.0) in hits and hits == engine.search(bits, 0.3, None)
    assert engine.search_by_id(mol_id, 0.2, 4, metric="dice") == engine.search(bits, 0.2, 4, metric="dice")
    with pytest.raises(KeyError, match="no molecule with id 'not-stored'"):
        engine.search_by_id("not-stored")


@pytest.mark.parametrize("call, error", [
    (lambda e: e.search("CCO", 0.5, metric="jaccard"), "metric must be one of"),
    (lambda e: e.search("CCO", 0.5, metric="tversky"), "needs both weights"),
    (lambda e: e.search("CCO", 0.5, metric="tversky", alpha=0.5), "needs both weights"),
    (lambda e: e.search("CCO", 0.5, metric="dice", alpha=0.5), "not of dice"),
    (lambda e: e.count("CCO", 0.5, metric="tversky", alpha=-1, beta=0), "must be a number >= 0"),
    (lambda e: e.top_k("CCO", 0), "k must be an integer >= 1"),
    (lambda e: e.top_k("CCO", True), "k must be an integer >= 1"),
    (lambda e: e.batch_top_k(["CCO"], 3, threshold=2), "threshold must be between 0 and 1"),
    (lambda e: e.count("C1CC", 0.5), "cannot parse SMILES"),
])
def test_metric_and_k_arguments_are_checked(engine, call, error):
    with pytest.raises(ValueError, match=error):
        call(engine)
