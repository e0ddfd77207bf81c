"""Molecules in: CSV/TSV files with a header, standard input, pairs of (id, molecule) and
pandas DataFrames, into a database file and a sharded database; and progress lines when
standard error is no terminal."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from rdkit import Chem

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")

import kelbrac  # noqa: E402
from kelbrac.database import build, open_database, update  # noqa: E402
from kelbrac.readers import iter_records, sniff_format  # noqa: E402
MOLS = [("aspirin", "CC(=O)Oc1ccccc1C(=O)O"), ("phenol", "Oc1ccccc1"), ("ethanol, dry", "CCO"),
        ("pyridine", "c1ccncc1"), ("caffeine", "CN1C=NC2=C1C(=O)N(C(=O)N2C)C"), ("bad", "C1CC")]
IDS = [i for i, _ in MOLS[:-1]]  # the last one does not parse


def _csv(rows, delimiter=","):
    quote = (lambda f: f'"{f}"' if delimiter in f or "," in f else f)
    return "".join(delimiter.join(quote(f) for f in row) + "\n" for row in rows)


def _contents(path):
    """id -> stored fingerprint of every molecule of the database at ``path``."""
    with open_database(path) as db:
        ids = [h[0] for h in db.search("C", threshold=0.0, limit=None)]
        assert len(ids) == db.num_mols
        return {i: db.stored_fingerprint(i) for i in ids}


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The database of MOLS built from a SMILES file."""
    d = tmp_path_factory.mktemp("inputs")
    (d / "mols.smi").write_text("".join(f"{s}\t{i}\n" for i, s in MOLS))
    kelbrac.build_database(d / "mols.smi", d / "ref.h5", progress=False)
    contents = _contents(d / "ref.h5")
    assert sorted(contents) == sorted(IDS)
    return contents


@pytest.fixture(scope="module")
def client():
    """A local Dask cluster of one worker process."""
    from kelbrac.sharded import dask_client

    with dask_client(workers=1) as c:
        yield c


FRAME = {"Name": [i for i, _ in MOLS], "mass": [1.5] * len(MOLS), "SMILES": [s for _, s in MOLS]}
SOURCES = {
    "csv, columns found by name": lambda d: _write(d / "m.csv", _csv([["Name", "mass", "SMILES"]]
                                                                     + [[i, "1", s] for i, s in MOLS])),
    "tsv.gz, columns given": lambda d: _write(d / "m.tsv.gz", _csv(
        [["structure", "code"]] + [[s, i] for i, s in MOLS], "\t"),
        smiles_column="structure", id_column="CODE"),
    "pairs of SMILES": lambda d: ([(i, s) for i, s in MOLS], {}),
    "pairs of Mols and SMILES": lambda d: ([(i, Chem.MolFromSmiles(s) or s) for i, s in MOLS], {}),
    "generator of pairs": lambda d: (((i, s) for i, s in MOLS), {}),
    "DataFrame": lambda d: (pd.DataFrame(FRAME), {}),
    "DataFrame, columns given": lambda d: (pd.DataFrame(FRAME).rename(columns={"SMILES": "s", "Name": "n"}),
                                           {"smiles_column": "s", "id_column": "n"}),
}


def _write(path, text, **columns):
    import gzip

    data = text.encode()
    path.write_bytes(gzip.compress(data) if path.suffix == ".gz" else data)
    return path, columns


@pytest.mark.parametrize("kind", SOURCES)
def test_build_from_each_input_equals_the_smiles_file_build(kind, reference, tmp_path):
    source, columns = SOURCES[kind](tmp_path)
    summary = kelbrac.build_database(source, tmp_path / "x.h5", progress=False, **columns)
    assert (summary.stored, summary.failed) == (len(IDS), 1)
    assert _contents(tmp_path / "x.h5") == reference


def test_sharded_build_and_update_from_a_dataframe_and_pairs(reference, tmp_path, client):
    csv_path, _ = SOURCES["csv, columns found by name"](tmp_path)
    build(csv_path, tmp_path / "from-csv", shards=3, client=client, progress=False)
    assert _contents(tmp_path / "from-csv") == reference
    build(pd.DataFrame(FRAME), tmp_path / "sh", shards=3, client=client, progress=False)
    assert _contents(tmp_path / "sh") == reference
    summary = update(tmp_path / "sh", [("phenol", "CCCCO"), ("new", "CCN")], client=client, progress=False)
    assert (summary.replaced, summary.appended) == (1, 1)
    after = _contents(tmp_path / "sh")
    assert after["phenol"] != reference["phenol"]
    assert sorted(after) == sorted(IDS + ["new"])


def test_update_of_a_file_from_a_dataframe(reference, tmp_path):
    kelbrac.build_database([(i, s) for i, s in MOLS[:2]], tmp_path / "x.h5", progress=False)
    summary = kelbrac.update_database(tmp_path / "x.h5", pd.DataFrame(FRAME), progress=False)
    assert (summary.replaced, summary.appended, summary.failed) == (2, len(IDS) - 2, 1)
    assert _contents(tmp_path / "x.h5") == reference


@pytest.mark.parametrize("source, message", [
    ([("a", "CCO"), ("b", None)], r"^element #1 of the molecules \(\('b', None\)\): the molecule must be "
                                  r"a SMILES string or an RDKit Mol, not NoneType$"),
    ([("a", "CCO"), (1.5, "C")], r"^element #1 .*: the id must be a string or an integer, not float$"),
    ([("a", "CCO", "x")], r"^element #0 of the molecules \(\('a', 'CCO', 'x'\)\): expected an \(id, "
                          r"molecule\) pair$"),
    ([("a", "CCO"), "more.smi"], r"^element #1 .*: a file name among \(id, molecule\) pairs; give either$"),
    (pd.DataFrame({"smiles": ["CCO", 3.5]}, index=["r1", "r2"]),
     r"^row 'r2' of the DataFrame: the 'smiles' value must be a SMILES string or an RDKit Mol, not float$"),
    (pd.DataFrame({"smiles": ["CCO"], "id": [2.5]}),
     r"^row 0 of the DataFrame: the 'id' value must be a string or an integer, not float$"),
])
def test_a_bad_element_is_named_and_nothing_is_written(source, message, tmp_path):
    (tmp_path / "old.h5").write_text("previous")
    with pytest.raises(TypeError, match=message):
        kelbrac.build_database(source, tmp_path / "old.h5", overwrite=True, progress=False)
    assert (tmp_path / "old.h5").read_text() == "previous"
    assert os.listdir(tmp_path) == ["old.h5"]


@pytest.mark.parametrize("name, text, columns, message", [
    ("m.csv", "a,b\nCCO,x\n", {}, r"^'.*m\.csv' has no SMILES column: none of its columns \('a', 'b'\) is named "
                                  r"smiles, smi, canonical_smiles, isomeric_smiles; name it with smiles_column "
                                  r"\(--smiles-column on the command line\)$"),
    ("m.tsv", "CCO\tx\n", {}, r"has no SMILES column.*; a file of SMILES<TAB>ID lines without a header is "
                              r"read with the format 'smi'$"),
    ("m.csv", "smiles,id\nCCO,x\n", {"id_column": "code"},
     r"^'.*m\.csv' has no ID column 'code' \(its columns: 'smiles', 'id'\)$"),
    ("m.csv", "smiles,id\nCCO,x\n\nCCN\n", {}, r"^.*m\.csv:4: the row has 1 field\(s\), but column 'id' is field 2$"),
    ("m.csv", "\n\n", {}, r"^'.*m\.csv' is empty: a CSV/TSV file starts with a header line naming its columns$"),
])
def test_table_file_mistakes(name, text, columns, message, tmp_path):
    (tmp_path / name).write_text(text)
    with pytest.raises(ValueError, match=message):
        list(iter_records(tmp_path / name, **columns))
    with pytest.raises(ValueError, match=message):
        kelbrac.build_database(tmp_path / name, tmp_path / "x.h5", progress=False, **columns)
    assert not (tmp_path / "x.h5").exists()


def test_table_rows_quoting_and_generated_ids(tmp_path):
    (tmp_path / "m.csv").write_text('SMILES,Comment\n"CCO","two\nlines"\n\nc1ccccc1,\n')
    records = [(r.id, r.text, r.where()) for r in iter_records(tmp_path / "m.csv")]
    assert records == [("", "CCO", f"{tmp_path / 'm.csv'}:3"), ("", "c1ccccc1", f"{tmp_path / 'm.csv'}:5")]
    summary = kelbrac.build_database(tmp_path / "m.csv", tmp_path / "x.h5", progress=False)
    assert sorted(_contents(tmp_path / "x.h5")) == ["MOL1", "MOL2"] and summary.stored == 2


@pytest.mark.parametrize("head, expected", [
    ("CCO\tethanol\nCCN\tx\n", "smi"),
    ("smiles\tid\nCCO\tethanol\n", "tsv"),
    ("id,SMILES,mass\nethanol,CCO,46\n", "csv"),
    ('"Canonical_SMILES",name\n', "csv"),
    ("ethanol\n  RDKit          2D\n\n  3  2  0  0  0  0  0  0  0  0999 V2000\nM  END\n", "sdf"),
    ("CCO x,y\n", "smi"),
    ("", "smi"),
])
def test_sniffed_format(head, expected):
    assert sniff_format(head) == expected


def _kelbrac(args, stdin_text="", env=None):
    """Run the command line in a child process (standard error a pipe, not a terminal)."""
    import kelbracLib

    paths = [str(REPO_ROOT / "python"), os.path.dirname(kelbracLib.__file__)]
    env = dict(os.environ, **(env or {}))
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", "kelbrac", *args], input=stdin_text, env=env,
                          capture_output=True, text=True, timeout=300)


def test_build_and_update_from_standard_input(reference, tmp_path):
    text = _csv([["Name", "mass", "SMILES"]] + [[i, "1", s] for i, s in MOLS])
    r = _kelbrac(["build", "-", str(tmp_path / "x.h5")], text)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("kelbrac: reading standard input as csv (sniffed; --input-format sets it)\n")
    assert _contents(tmp_path / "x.h5") == reference
    r = _kelbrac(["update", str(tmp_path / "x.h5"), "-", "--input-format", "smi", "-q"],
                 "CCCCO\tphenol\nCCN\tnew\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert sorted(_contents(tmp_path / "x.h5")) == sorted(IDS + ["new"])
    r = _kelbrac(["build", "-", str(tmp_path / "y.h5"), "--input-format", "tsv"], "CCO\tx\n")
    assert r.returncode == 1 and r.stderr.startswith("kelbrac: reading standard input as tsv (--input-format)\n")
    assert "kelbrac: error: '<stdin>' has no SMILES column" in r.stderr and not (tmp_path / "y.h5").exists()


def test_progress_lines_when_standard_error_is_no_terminal(tmp_path):
    (tmp_path / "m.smi").write_text("".join(f"{'C' * (k % 20 + 1)}O\tm{k}\n" for k in range(1200)))
    fast = {"KELBRAC_PROGRESS_INTERVAL": "0"}
    r = _kelbrac(["build", str(tmp_path / "m.smi"), str(tmp_path / "x.h5")], env=fast)
    lines = r.stderr.splitlines()
    assert r.returncode == 0 and lines[0].startswith("build: 512/1,200 mol (")
    assert all(re.fullmatch(r"build: [\d,]+/1,200 mol \([\d,]+ mol/s\)", line) for line in lines[:-1])
    assert re.fullmatch(r"build: 1,200/1,200 mol \([\d,]+ mol/s\) in \d+\.\d s, done", lines[-1])
    for command in (["neighbours", str(tmp_path / "x.h5"), "-t", "0.9"], ["cluster", str(tmp_path / "x.h5")],
                    ["update", str(tmp_path / "x.h5"), str(tmp_path / "m.smi")]):
        r = _kelbrac(command, env=fast)
        name = {"neighbours": "all pairs", "cluster": "all pairs", "update": "update"}[command[0]]
        line = rf"^{name}: [\d,]+/[\d,]+ mol \([\d,]+ mol/s\)$"
        assert r.returncode == 0 and re.search(line, r.stderr, re.M), r.stderr
        r = _kelbrac(command + ["-q"], env=fast)
        assert r.returncode == 0 and r.stderr == ""
    # the default interval: short work writes no line
    r = _kelbrac(["build", str(tmp_path / "m.smi"), str(tmp_path / "x.h5"), "-f"])
    assert r.returncode == 0 and "mol/s" not in r.stderr

