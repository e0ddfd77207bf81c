"""What a notebook gives the search calls and gets back: every form of query through every call,
on a database file and on a sharded database; the results as pandas DataFrames with the columns
of the command line's CSV output."""

import csv
import io
import pickle
import sys
from pathlib import Path

import numpy as np
import pytest
from rdkit import Chem

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

import fpgen  # noqa: E402
import kelbrac  # noqa: E402
from kelbrac.cli import main  # noqa: E402
from kelbrac.results import BatchHits, SearchHits  # noqa: E402
from kelbrac.sharded import ShardedSearchEngine, build_sharded_database  # noqa: E402

pytestmark = pytest.mark.skipif(not fpgen.NCI_SMI.exists(), reason="needs Debian's rdkit-data")
MOLS = fpgen.nci_molecules(200)
QUERY = "CC(=O)Oc1ccccc1C(=O)O"
NO_HITS = "[He]"  # a fingerprint of one bit: nothing reaches 0.3


@pytest.fixture(scope="module")
def dbs(tmp_path_factory):
    """(one file, sharded folder) of the same molecules."""
    d = tmp_path_factory.mktemp("results")
    src = d / "mols.smi"
    src.write_text("".join(f"{s}\t{i}\n" for s, i in MOLS))
    one = d / "one.h5"
    kelbrac.build_database(src, one, progress=False)
    sharded = d / "sharded"
    build_sharded_database(src, sharded, 2, workers=1, progress=False)
    return one, sharded


@pytest.fixture(scope="module")
def reference(dbs):
    with kelbrac.FPSearchEngine(dbs[0]) as e:
        yield e


@pytest.fixture(scope="module", params=["file", "sharded"])
def engine(request, dbs):
    e = kelbrac.FPSearchEngine(dbs[0]) if request.param == "file" else ShardedSearchEngine(dbs[1])
    yield e
    e.close()


def _flags(smiles, reference):
    """One bool per bit of the database's fingerprint of ``smiles``."""
    bits = reference.fingerprinter.bitvect(Chem.MolFromSmiles(smiles)).ToBitString()
    return np.frombuffer(bits.encode(), np.uint8) == ord("1")


# Every form of a query a notebook has, made from a SMILES: (name, make(smiles, reference)).
FORMS = [
    ("smiles", lambda s, r: s),
    ("mol", lambda s, r: Chem.MolFromSmiles(s)),
    ("bit-vector", lambda s, r: r.fingerprinter.bitvect(Chem.MolFromSmiles(s))),
    ("bit-string", lambda s, r: r.fingerprinter.bitvect(Chem.MolFromSmiles(s)).ToBitString()),
    ("numpy-bools", lambda s, r: _flags(s, r)),
    ("numpy-0/1-bytes", lambda s, r: _flags(s, r).astype(np.uint8)),
    ("np.packbits", lambda s, r: np.packbits(_flags(s, r))),
    # bit i is bit i % 64 of word i // 64, least significant first
    ("uint64-words",
     lambda s, r: np.packbits(_flags(s, r).reshape(-1, 64)[:, ::-1]).view(">u8").astype(np.uint64)),
]

# Every search call, given one query: (name, call(engine, query)).
CALLS = [
    ("search", lambda e, q: e.search(q, 0.3, 7)),
    ("search-dice-smiles", lambda e, q: e.search(q, 0.3, None, True, metric="dice")),
    ("top_k", lambda e, q: e.top_k(q, 5)),
    ("count", lambda e, q: e.count(q, 0.25)),
    ("batch_search", lambda e, q: e.batch_search([q, q], 0.3, 7)),
    ("batch_top_k", lambda e, q: e.batch_top_k([q], 5, metric="tversky", alpha=1.0, beta=0.0)),
]


@pytest.mark.parametrize("form", [f for _, f in FORMS], ids=[n for n, _ in FORMS])
def test_every_query_form_through_every_call(engine, reference, form):
    query = form(QUERY, reference)
    for name, call in CALLS:
        expected = call(reference, QUERY)
        assert expected, name
        assert call(engine, query) == expected, name


def test_a_batch_of_mixed_forms_and_of_rows(engine, reference):
    smiles = [QUERY] + [m[0] for m in MOLS[:: len(MOLS) // (len(FORMS) - 1)]][:len(FORMS) - 1]
    expected = reference.batch_search(smiles, 0.3, 9)
    mixed = [make(s, reference) for s, (_, make) in zip(smiles, FORMS)]
    assert engine.batch_search(mixed, 0.3, 9) == expected
    flags = np.stack([_flags(s, reference) for s in smiles])
    words = np.packbits(flags.reshape(len(smiles), -1, 64)[:, :, ::-1], axis=2).view(">u8")
    for rows in (flags, flags.astype(np.uint8), np.packbits(flags, axis=1), words.astype(np.uint64)):
        assert engine.batch_search(rows, 0.3, 9) == expected, rows.dtype
        assert engine.batch_top_k(rows, 3) == reference.batch_top_k(smiles, 3), rows.dtype


@pytest.mark.parametrize("name,call", CALLS, ids=[n for n, _ in CALLS])
def test_a_failed_parse_is_named(engine, name, call):
    where = "query #0: " if name.startswith("batch") else ""
    for failed in (None, Chem.MolFromSmiles("C1CC")):
        with pytest.raises(ValueError, match=f"^{where}the query is None, not a molecule: RDKit"):
            call(engine, failed)
    with pytest.raises(ValueError, match=f"^{where}cannot parse SMILES 'C1CC'"):
        call(engine, "C1CC")


def _cli_csv(db, tmp_path, capfd, argv):
    qfile = tmp_path / "queries.smi"
    qfile.write_text(f"{QUERY}\taspirin\n{NO_HITS}\thelium\nc1ccccc1O\tphenol\n")
    assert main(["search", str(db), str(qfile), "--format", "csv"] + argv) == 0
    return list(csv.DictReader(io.StringIO(capfd.readouterr().out)))


@pytest.mark.parametrize("with_smiles", [False, True])
def test_batch_dataframe_is_the_command_lines_csv(engine, dbs, tmp_path, capfd, with_smiles):
    pytest.importorskip("pandas")
    queries = [QUERY, NO_HITS, "c1ccccc1O"]
    db = dbs[0] if isinstance(engine, kelbrac.FPSearchEngine) else dbs[1]
    for argv, batch in ((["-n", "0"], engine.batch_search(queries, 0.3, None, with_smiles)),
                        (["-k", "4"], engine.batch_top_k(queries, 4, 0.3, with_smiles))):
        rows = _cli_csv(db, tmp_path, capfd, argv + ["-t", "0.3"] + (["-s"] if with_smiles else []))
        frame = batch.to_dataframe(query_ids=["aspirin", "helium", "phenol"])
        assert list(frame.columns) == list(rows[0])
        assert len(frame) == len(rows) > 3
        # Every cell but the score as the CSV writes it (an empty cell: no value).
        others = frame.drop(columns="score")
        text = others.astype(object).where(others.notna(), "").astype(str)
        assert text.to_dict("records") == [{k: v for k, v in r.items() if k != "score"} for r in rows]
        np.testing.assert_allclose(frame.score, [float(r["score"] or "nan") for r in rows], atol=1e-6)
        assert frame[frame.query_id == "helium"].status.tolist() == ["no hits"]


def test_single_results_and_their_dataframes(engine):
    pytest.importorskip("pandas")
    hits = engine.search(QUERY, 0.3, 5, with_smiles=True)
    assert isinstance(hits, SearchHits) and isinstance(hits, list)
    frame = hits.to_dataframe()
    assert list(frame.columns) == ["rank", "id", "score", "smiles"]
    assert list(frame.itertuples(index=False, name=None)) == [(n, *h) for n, h in enumerate(hits, 1)]
    empty = engine.top_k(NO_HITS, 3, 0.9).to_dataframe()
    assert list(empty.columns) == ["rank", "id", "score"] and len(empty) == 0
    assert str(empty.dtypes["score"]) == "float64"
    batch = engine.batch_search([QUERY, NO_HITS], 0.3, 5)
    assert isinstance(batch, BatchHits) and all(isinstance(h, SearchHits) for h in batch)
    copy = pickle.loads(pickle.dumps(batch))
    assert copy == batch and copy.to_dataframe().equals(batch.to_dataframe())
    assert batch.to_dataframe()["query"].tolist()[-1] == NO_HITS
    assert engine.batch_search([], 0.3).to_dataframe().empty
    with pytest.raises(ValueError, match="1 query ids for 2 queries"):
        batch.to_dataframe(query_ids=["one"])


def test_without_pandas_a_clear_error(engine, monkeypatch):
    hits = engine.search(QUERY, 0.3, 5)
    monkeypatch.setitem(sys.modules, "pandas", None)
    for results in (hits, engine.batch_search([QUERY], 0.3)):
        with pytest.raises(ImportError, match=r"need pandas: .*apt-get install python3-pandas"):
            results.to_dataframe()


def test_substructure_dataframe(tmp_path, capfd):
    pytest.importorskip("pandas")
    src = tmp_path / "mols.smi"
    src.write_text("".join(f"{s}\t{i}\n" for s, i in MOLS[:60]))
    db = tmp_path / "pattern.h5"
    kelbrac.build_database(src, db, fp_type="pattern", fp_size=1024, progress=False, workers=1)
    with kelbrac.FPSearchEngine(db) as e:
        result = e.substructure("c1ccccc1")
    frame = result.to_dataframe()
    assert main(["substructure", str(db), "c1ccccc1", "--format", "csv", "-s", "-n", "0"]) == 0
    rows = list(csv.DictReader(io.StringIO(capfd.readouterr().out)))
    assert set(frame.columns) <= set(rows[0])
    assert len(rows) == len(frame) > 0
    assert [(r["query"], r["rank"], r["id"], r["smiles"]) for r in rows] == \
        [tuple(str(v) for v in t) for t in frame.itertuples(index=False, name=None)]
