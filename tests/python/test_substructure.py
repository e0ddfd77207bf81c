"""Substructure search: the screen against a brute-force containment test on every molecule,
the whole search against RDKit's SubstructLibrary (pattern screen + match), the refusals,
the limits, sharded databases and the command line.

The database holds NCI molecules from Debian's rdkit-data, plus a few written in Kekulé form
(stored as given, so the check must perceive their aromaticity) and one without SMILES.
"""

import json
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

from rdkit import Chem, DataStructs  # noqa: E402
from rdkit.Chem import rdSubstructLibrary  # noqa: E402

import fpgen  # noqa: E402
import kelbrac  # noqa: E402
import kelbracLib  # noqa: E402
from kelbrac import substructure as sub  # noqa: E402
from kelbrac.cli import main  # noqa: E402

FP_SIZE = 1024  # a small pattern fingerprint keeps the test files small
EXTRA = [("C1=CC=C2C=CC=CC2=C1", "kekule-naphthalene"), ("OC(=O)C1=CC=CC=C1", "kekule-benzoic"),
         ("CC1=CC=CC=C1N", "kekule-toluidine")]
# Rings, functional groups, scaffolds and SMARTS features (lists, recursion, ring counts).
QUERIES = ["c1ccccc1", "c1ccc2ccccc2c1", "C(=O)[OX2H1]", "S(=O)(=O)N", "[#7]", "[Cl,Br,I]",
           "C1CCCCC1", "c1ccncc1", "[$(C=O)]N", "[R2]", "O=C1CCCN1", "c1ccc(cc1)-c1ccccc1",
           "[N+](=O)[O-]", "C#N", "P(=O)(O)O", "c1ccc2[nH]ccc2c1", "CC(C)(C)C", "[Si]"]


def _molecules(n=700):
    rows = fpgen.nci_molecules(n)
    if not rows:
        rows = [(s, f"F{i}") for i, s in enumerate(
            ["c1ccccc1" + "C" * (i % 5) + ("O" if i % 2 else "N") for i in range(100)])]
    return rows + EXTRA


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    d = tmp_path_factory.mktemp("substructure")
    source = d / "mols.smi"
    source.write_text("".join(f"{s}\t{i}\n" for s, i in _molecules()))
    path = d / "pattern.h5"
    summary = kelbrac.build_database(source, path, fp_type="pattern", fp_size=FP_SIZE,
                                     cluster_threshold=0.6, progress=False, workers=1)
    assert summary.stored == len(_molecules())
    return path


@pytest.fixture(scope="module")
def stored(db):
    """[(id, smiles)] of the database in row order."""
    with h5py.File(db, "r") as h5:
        table = h5["MoleculeDataTable"].fields(["ID", "SMILES"])[:]
    return [(i.decode(), s.decode()) for i, s in table]


@pytest.fixture(scope="module", params=["memory", "disk"])
def engine(request, db):
    with kelbrac.FPSearchEngine(db, request.param) as e:
        yield e


def _query_mol(text):
    return Chem.MolFromSmarts(text) or Chem.MolFromSmiles(text)


def _library(stored):
    """RDKit's own substructure search on the same molecules: pattern screen, then match."""
    mols = rdSubstructLibrary.CachedSmilesMolHolder()
    fps = rdSubstructLibrary.PatternHolder(FP_SIZE)
    for _, smiles in stored:
        mols.AddSmiles(smiles)
        mol = Chem.MolFromSmiles(smiles)
        fps.AddFingerprint(fps.MakeFingerprint(mol) if mol is not None else
                           DataStructs.ExplicitBitVect(FP_SIZE))
    return rdSubstructLibrary.SubstructLibrary(mols, fps)


def test_pattern_fingerprint_type(db, engine):
    params = engine.fp_params
    assert params["type"] == "pattern" and params["fp_size"] == FP_SIZE
    assert kelbrac.Fingerprinter("pattern").fp_size == 2048  # the default size
    fper = kelbrac.Fingerprinter.from_json(engine.fp_params_json)
    mol = Chem.MolFromSmiles("CC(=O)Oc1ccccc1C(=O)O")
    assert fper.bitvect(mol) == Chem.PatternFingerprint(mol, fpSize=FP_SIZE)
    # A query molecule (no valences or rings yet) gets the fingerprint RDKit's screen gives it.
    holder = rdSubstructLibrary.PatternHolder(FP_SIZE)
    for text in QUERIES:
        q = Chem.MolFromSmarts(text)
        assert fper.bitvect(q) == holder.MakeFingerprint(q), text


def test_screen_passes_exactly_the_molecules_containing_the_query_bits(engine, stored):
    """Every molecule, its stored pattern fingerprint against the query's, bit by bit."""
    fper = engine.fingerprinter

    def bools(bits):
        return np.frombuffer(bits.encode("ascii"), dtype=np.uint8) == ord("1")

    mols = [Chem.MolFromSmiles(smiles) for _, smiles in stored]
    stored_fps = [bools(fper.bits(m)) if m is not None else None for m in mols]
    rows = sub._rows(engine)
    assert len(rows.rows_of_numbers) == len(stored)
    for text in QUERIES:
        _, _, bits = sub.parse_query(text, FP_SIZE)
        q = bools(bits)
        brute = {k for k, fp in enumerate(stored_fps) if fp is not None and fp[q].all()}
        numbers, stats = kelbracLib._substructure_screen(engine, bits)
        assert np.all(np.diff(numbers.astype(np.int64)) > 0)
        assert set(rows.rows_of_numbers[numbers].tolist()) == brute, text
        assert stats["members_tested"] >= len(numbers)


def test_search_finds_what_rdkit_finds_in_row_order(engine, stored):
    library = _library(stored)
    patterns = library.GetFpHolder()
    mols = [Chem.MolFromSmiles(s) for _, s in stored]
    for text in QUERIES:
        query = _query_mol(text)
        expected = sorted(library.GetMatches(query, useChirality=False, maxResults=-1, numThreads=1))
        # The same screen as RDKit's PatternHolder: the same candidates, counted.
        query_fp = patterns.MakeFingerprint(query)
        screened = sum(patterns.PassesFilter(i, query_fp) for i in range(len(stored)))
        result = engine.substructure(text)
        assert result.ids == [stored[i][0] for i in expected], text
        assert result.smiles == [stored[i][1] for i in expected]
        assert result.candidates == screened and result.checked == screened
        assert not result.truncated and not result.timed_out
        # Brute force: RDKit's match on every stored molecule.
        direct = [i for i, m in enumerate(mols) if m is not None and m.HasSubstructMatch(query)]
        assert direct == expected, text
    # Stored Kekulé SMILES are matched by aromatic queries.
    assert {"kekule-naphthalene", "kekule-benzoic"} <= set(engine.substructure("c1ccccc1C(=O)O").ids +
                                                           engine.substructure("c1ccc2ccccc2c1").ids)
    # A Mol is used as it is: from SMILES, a molecule's meaning (here an aromatic ring N).
    assert engine.substructure(Chem.MolFromSmiles("c1ccncc1")).ids == engine.substructure("c1ccncc1").ids


def test_max_hits_and_timeout(engine, stored):
    full = engine.substructure("c1ccccc1")
    assert len(full.ids) > 50
    for k in (1, 7, 50):
        cut = engine.substructure("c1ccccc1", max_hits=k)
        assert cut.ids == full.ids[:k] and cut.truncated
        assert cut.checked <= cut.candidates == full.candidates
    exact = engine.substructure("c1ccccc1", max_hits=len(full.ids))
    assert exact.ids == full.ids and not exact.truncated
    # A timeout that has passed before the check starts: nothing checked, and said so.
    late = engine.substructure("c1ccccc1", timeout=1e-9)
    assert late.timed_out and late.checked == 0 and late.ids == [] and late.candidates == full.candidates
    assert not engine.substructure("c1ccccc1", timeout=60).timed_out


@pytest.mark.parametrize("query, error, message", [
    ("", ValueError, "empty substructure query"),
    ("   ", ValueError, "empty substructure query"),
    ("C(", ValueError, "cannot parse 'C(' as SMARTS or SMILES"),
    (Chem.Mol(), ValueError, "has no atoms"),
    (42, TypeError, "must be a SMILES or SMARTS string or an RDKit Mol"),
])
def test_unusable_queries_are_refused(engine, query, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        engine.substructure(query)


def test_query_without_pattern_bits_is_refused(engine, monkeypatch):
    monkeypatch.setattr(sub, "pattern_fingerprint", lambda mol, size: DataStructs.ExplicitBitVect(size))
    with pytest.raises(ValueError, match="sets no bit of the pattern fingerprint"):
        engine.substructure("[#6]")


@pytest.mark.parametrize("kwargs, message", [
    ({"max_hits": 0}, "max_hits must be a positive integer"),
    ({"max_hits": 2.5}, "max_hits must be a positive integer"),
    ({"timeout": 0}, "timeout must be a positive number"),
    ({"timeout": -1}, "timeout must be a positive number"),
])
def test_bad_limits_are_refused(engine, kwargs, message):
    with pytest.raises(ValueError, match=message):
        engine.substructure("c1ccccc1", **kwargs)


def test_other_fingerprint_types_say_how_to_build_a_pattern_database(tmp_path, db):
    source = tmp_path / "m.smi"
    source.write_text("c1ccccc1O\tphenol\nCCO\tethanol\n")
    morgan = tmp_path / "morgan.h5"
    kelbrac.build_database(source, morgan, progress=False)
    with kelbrac.FPSearchEngine(morgan) as engine:
        with pytest.raises(ValueError, match="needs a database of pattern fingerprints.*holds morgan "
                                             "fingerprints.*--fp-type pattern"):
            engine.substructure("c1ccccc1")
    engine = kelbrac.FPSearchEngine(db)
    engine.close()
    with pytest.raises(RuntimeError, match="closed"):
        engine.substructure("c1ccccc1")


def test_sharded_database_finds_the_same_molecules(tmp_path, stored):
    from kelbrac.sharded import ShardedSearchEngine, build_sharded_database

    source = tmp_path / "mols.smi"
    source.write_text("".join(f"{s}\t{i}\n" for i, s in stored[:200]))
    options = dict(fp_type="pattern", fp_size=FP_SIZE, cluster_threshold=0.6, progress=False)
    kelbrac.build_database(source, tmp_path / "one.h5", workers=1, **options)
    build_sharded_database(source, tmp_path / "sharded", 3, workers=1, **options)
    with ShardedSearchEngine(tmp_path / "sharded") as sharded, \
            kelbrac.FPSearchEngine(tmp_path / "one.h5") as single:
        for text in QUERIES:
            one = single.substructure(text)
            many = sharded.substructure(text)
            assert sorted(many.ids) == sorted(one.ids), text
            assert dict(zip(many.ids, many.smiles)) == dict(zip(one.ids, one.smiles))
            assert many.candidates == one.candidates
        everything = sharded.substructure("c1ccccc1")
        cut = sharded.substructure("c1ccccc1", max_hits=5)
        assert cut.ids == everything.ids[:5] and cut.truncated
        assert sharded.substructure("c1ccccc1", timeout=1e-9).timed_out


def test_command_line(db, stored, tmp_path, capsys):
    expected = [i for i, s in stored if Chem.MolFromSmiles(s).HasSubstructMatch(Chem.MolFromSmarts("S(=O)(=O)N"))]
    assert main(["substructure", str(db), "S(=O)(=O)N", "-n", "0", "--format", "json", "-s"]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert [h["id"] for h in doc[0]["hits"]] == expected
    assert doc[0]["candidates"] >= doc[0]["checked"] == doc[0]["candidates"] and not doc[0]["truncated"]

    queries = tmp_path / "q.txt"
    queries.write_text("# fragments\nS(=O)(=O)N sulfonamide\n\nc1ccccc1 benzene\n")
    assert main(["substructure", str(db), str(queries), "-n", "2", "--format", "csv"]) == 0
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert lines[0] == "query_index,query_id,query,rank,id,status"
    assert lines[1:3] == [f"1,sulfonamide,S(=O)(=O)N,{r},{i},ok" for r, i in zip((1, 2), expected)]
    assert len(lines) == 5 and "the limit of 2 hits cut the list of 2 of 2 queries" in err

    assert main(["substructure", str(db), "c1ccc2ccccc2c1", "-n", "3"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("# query 1: c1ccc2ccccc2c1  [3 hits; ") and "cut by the limit" in out[0]
    assert out[1].split() == ["rank", "id"] and len(out) == 5

    assert main(["substructure", str(db), "c1ccccc1", "--timeout", "1e-9", "--format", "tsv"]) == 0
    assert "timed out" in capsys.readouterr().err

    for args, message in [(["C("], "cannot parse 'C(' as SMARTS or SMILES"),
                          ([""], "empty substructure query"),
                          (["c1ccccc1", "--timeout", "0"], "--timeout must be a positive number"),
                          ([str(tmp_path / "missing.h5")], "database file not found")]:
        target = args[0] if args[0].endswith(".h5") else str(db)
        rest = args[1:] if args[0].endswith(".h5") else args
        assert main(["substructure", target] + (rest or ["c1ccccc1"])) == 1
        assert message in capsys.readouterr().err


# The same four queries in every form a query file takes: one with hits, one without, one that
# does not parse, one with hits; (file name or "-" for standard input, text, options).
_QUERY_FILES = [
    ("q.smi", "S(=O)(=O)N sulfonamide\n[U] uranium\nC( broken\nc1ccccc1 benzene\n", []),
    ("q.csv", "name,smiles\nsulfonamide,S(=O)(=O)N\nuranium,[U]\nbroken,C(\nbenzene,c1ccccc1\n", []),
    ("q.tsv", "smarts\tlabel\nS(=O)(=O)N\tsulfonamide\n[U]\turanium\nC(\tbroken\nc1ccccc1\tbenzene\n",
     ["--smiles-column", "smarts", "--id-column", "label"]),
    ("-", "smiles,id\nS(=O)(=O)N,sulfonamide\n[U],uranium\nC(,broken\nc1ccccc1,benzene\n", []),
]


@pytest.mark.parametrize("name,text,options", _QUERY_FILES, ids=[q[0] for q in _QUERY_FILES])
def test_query_files_keep_every_query_in_its_place(db, stored, tmp_path, capsys, monkeypatch, name, text,
                                                   options):
    import csv
    import io

    if name == "-":
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(text.encode())))
        source = name
    else:
        source = str(tmp_path / name)
        Path(source).write_text(text)
    assert main(["substructure", str(db), source, "-n", "2", "--format", "csv"] + options) == 0
    out, err = capsys.readouterr()
    rows = [(r["query_index"], r["query_id"], r["query"], r["status"]) for r in csv.DictReader(io.StringIO(out))]
    assert rows == [("1", "sulfonamide", "S(=O)(=O)N", "ok")] * 2 + [
        ("2", "uranium", "[U]", "no hits"), ("3", "broken", "C(", "unparsable")] + [
        ("4", "benzene", "c1ccccc1", "ok")] * 2
    assert "cannot parse 'C(' as SMARTS or SMILES, not searched" in err
    if name == "q.smi":
        assert main(["substructure", str(db), source, "--format", "json"]) == 0
        doc = json.loads(capsys.readouterr().out)
        assert [d["status"] for d in doc] == ["ok", "no hits", "unparsable", "ok"]
        assert doc[2]["hits"] == [] and doc[2]["candidates"] is None
        assert main(["substructure", str(db), source]) == 0
        assert "# query 3 (broken): C(  [unparsable]" in capsys.readouterr().out.splitlines()


def test_a_query_file_without_a_usable_query_is_refused(db, tmp_path, capsys):
    queries = tmp_path / "bad.smi"
    queries.write_text("C( one\nc1cc two\n")
    assert main(["substructure", str(db), str(queries)]) == 1
    assert "no usable query in" in capsys.readouterr().err


def test_stored_smiles_rdkit_cannot_read_match_nothing(tmp_path):
    """A file written by other means may store SMILES that RDKit refuses: they match nothing,
    and the molecules around them are still checked."""
    fper = kelbrac.Fingerprinter("pattern", FP_SIZE)
    phenol = fper.bits(Chem.MolFromSmiles("Oc1ccccc1"))
    rows = [("bad", phenol, "[Sb](C)(C)(C)(C)(C)(C)(C)(C)C"), ("p1", phenol, "Oc1ccccc1"),
            ("empty", phenol, ""), ("p2", phenol, "Oc1ccccc1C")]
    path = tmp_path / "other.h5"
    store = kelbracLib.FingerprintStore(str(path), mode="w", fpSize=FP_SIZE, fp_params=fper.to_json())
    store.append_fingerprints(rows)
    store.perform_clustering_write()
    store.close()
    with kelbrac.FPSearchEngine(path) as engine:
        result = engine.substructure("c1ccccc1O")
    assert result.candidates == 4 and result.checked == 4 and result.ids == ["p1", "p2"]
