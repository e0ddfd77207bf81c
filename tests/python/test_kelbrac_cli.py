"""Tests of the kelbrac command line (in-process calls of kelbrac.cli.main)."""

import csv
import io
import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

import kelbrac  # noqa: E402
from kelbrac.cli import main  # noqa: E402

NCI_SMI = Path("/usr/share/RDKit/Data/NCI/first_5K.smi")
ASPIRIN = "CC(=O)Oc1ccccc1C(=O)O"
FALLBACK = [  # used only when rdkit-data is not installed
    "CC(=O)Oc1ccccc1C(=O)O", "OC(=O)c1ccccc1O", "COC(=O)c1ccccc1O", "CC(=O)Nc1ccc(O)cc1",
    "CN1C=NC2=C1C(=O)N(C(=O)N2C)C", "CC(C)Cc1ccc(cc1)C(C)C(=O)O", "c1ccc2ccccc2c1",
    "OC1=CC=CC=C1", "CCO", "CCCO", "CCCCO", "CC(C)O", "c1ccncc1", "c1ccoc1", "C1CCCCC1",
]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    d = tmp_path_factory.mktemp("kelbrac_cli")
    path = d / "mols.smi"
    if NCI_SMI.exists():
        lines = NCI_SMI.read_text().splitlines()[:150]
    else:
        lines = [f"{s}\tM{i}" for i, s in enumerate(FALLBACK)]
    path.write_text("\n".join(lines) + "\nC1CC\tbad-one\n")
    return path


@pytest.fixture(scope="module")
def db(tmp_path_factory, source):
    path = tmp_path_factory.mktemp("kelbrac_cli_db") / "cli.h5"
    assert main(["build", str(source), str(path), "--quiet"]) == 0
    return path


def _run(capfd, argv):
    code = main(argv)
    out, err = capfd.readouterr()
    return code, out, err


def test_build_output_and_warnings(tmp_path, source, capfd):
    path = tmp_path / "b.h5"
    code, out, err = _run(capfd, ["build", str(source), str(path)])
    assert code == 0
    assert out.startswith(f"built {path}: ") and "molecules" in out
    assert "1 molecule(s) failed to parse" in err
    assert "Performing inner clustering" not in out + err  # native lines hidden
    # existing file: error, exit 1; --force overwrites
    code, out, err = _run(capfd, ["build", str(source), str(path)])
    assert code == 1 and err.startswith("kelbrac: error: ") and "already exists" in err
    code, out, err = _run(capfd, ["build", str(source), str(path), "--force", "-q"])
    assert code == 0 and out == ""
    code, out, err = _run(capfd, ["build", str(source), str(path), "-f", "-q", "-v"])
    assert code == 0 and out == "" and "Performing inner clustering" in err
    assert "cannot parse molecule 'C1CC'" in err


def test_info(db, capfd):
    n = kelbrac.database_info(db)["molecules"]
    code, out, _ = _run(capfd, ["info", str(db)])
    assert code == 0
    assert f"molecules:      {n}\n" in out
    assert "morgan radius=2" in out and "fp bits:        1024" in out
    assert "threshold 0.15" in out and "popcount bins:" in out
    code, out, _ = _run(capfd, ["info", str(db), "--format", "json"])
    doc = json.loads(out)
    assert doc["molecules"] == n and doc["fp_params"]["fp_size"] == 1024
    assert sum(b["molecules"] for b in doc["bins"]) == n
    code, out, _ = _run(capfd, ["info", str(db), "--brief"])
    assert "popcount bins:" not in out


def test_search_formats_agree_with_api(db, capfd):
    with kelbrac.FPSearchEngine(db) as e:
        expected = e.search(ASPIRIN, threshold=0.3, limit=4, with_smiles=True)
    assert expected
    code, out, err = _run(capfd, ["search", str(db), ASPIRIN, "-t", "0.3", "-n", "4",
                                  "--format", "json", "--smiles"])
    assert code == 0 and err == ""
    doc = json.loads(out)
    assert doc[0]["query"] == ASPIRIN
    assert [(h["id"], h["smiles"]) for h in doc[0]["hits"]] == [(h[0], h[2]) for h in expected]
    assert [h["score"] for h in doc[0]["hits"]] == pytest.approx([h[1] for h in expected], abs=1e-6)

    code, out, _ = _run(capfd, ["search", str(db), ASPIRIN, "-t", "0.3", "-n", "4",
                                "--format", "csv"])
    rows = list(csv.DictReader(io.StringIO(out)))
    assert [r["id"] for r in rows] == [h[0] for h in expected]
    assert [int(r["rank"]) for r in rows] == list(range(1, len(expected) + 1))

    code, out, _ = _run(capfd, ["search", str(db), ASPIRIN, "-t", "0.3", "-n", "4", "-s"])
    lines = out.splitlines()
    assert lines[0].startswith(f"# query 1: {ASPIRIN}  [{len(expected)} hit")
    assert lines[1].split() == ["rank", "id", "score", "smiles"]
    first = lines[2].split()
    assert first[:2] == ["1", expected[0][0]] and first[3] == expected[0][2]


def test_search_query_file_and_no_hits(db, tmp_path, capfd):
    qfile = tmp_path / "queries.smi"
    qfile.write_text(f"{ASPIRIN}\taspirin\nC1CC\tbroken\nCCO\tethanol\n")
    code, out, err = _run(capfd, ["search", str(db), str(qfile), "--format", "json", "-t", "0.3",
                                  "--mode", "disk"])
    assert code == 0
    doc = json.loads(out)
    assert [q["query_id"] for q in doc] == ["aspirin", "broken", "ethanol"]
    assert [q["status"] for q in doc] == ["ok", "unparsable", "no hits"]
    assert doc[1]["hits"] == [] and doc[1]["query"] == "C1CC"
    assert "cannot parse query molecule 'C1CC', not searched" in err
    code, out, _ = _run(capfd, ["search", str(db), "C#C", "-t", "1.0"])
    assert code == 0 and "[0 hits]" in out
    qfile.write_text("C1CC\tbroken\nnot_a_smiles\tbad\n")  # nothing to search: an error
    code, out, err = _run(capfd, ["search", str(db), str(qfile), "--format", "csv"])
    assert code == 1 and out == ""
    assert err.endswith(f"kelbrac: error: no usable query molecule in '{qfile}' (2 skipped)\n")


def test_update_and_recluster(tmp_path, source, capfd):
    path = tmp_path / "u.h5"
    assert main(["build", str(source), str(path), "-q"]) == 0
    with kelbrac.FPSearchEngine(path) as e:
        first_id = e.search(source.read_text().split("\t")[0], 1.0)[0][0]
        n = e.num_mols
    upd = tmp_path / "upd.smi"
    upd.write_text(f"{ASPIRIN}\t{first_id}\nCC(C)Cc1ccc(cc1)C(C)C(=O)O\tibuprofen\n")
    code, out, err = _run(capfd, ["update", str(path), str(upd)])
    assert code == 0, err
    assert out.startswith(f"updated {path}: 1 replaced, 1 appended")
    code, out, _ = _run(capfd, ["search", str(path), ASPIRIN, "-t", "1.0", "--format", "csv", "-s"])
    rows = list(csv.DictReader(io.StringIO(out)))
    assert [(r["id"], r["smiles"]) for r in rows] == [(first_id, ASPIRIN)]
    code, out, _ = _run(capfd, ["recluster", str(path), "0.4"])
    assert code == 0 and "threshold 0.4" in out
    info = kelbrac.database_info(path)
    assert info["molecules"] == n + 1 and info["cluster_threshold"] == pytest.approx(0.4)


def test_runtime_errors_exit_1(db, tmp_path, capfd):
    code, out, err = _run(capfd, ["search", str(db), "C1CC"])
    assert code == 1 and out == ""
    assert err.strip() == "kelbrac: error: cannot parse SMILES 'C1CC'"
    code, _, err = _run(capfd, ["search", str(tmp_path / "missing.h5"), "CCO"])
    assert code == 1 and "not found" in err
    code, _, err = _run(capfd, ["info", str(tmp_path / "missing.h5")])
    assert code == 1 and err.startswith("kelbrac: error: ")
    code, _, err = _run(capfd, ["build", str(tmp_path / "missing.smi"), str(tmp_path / "x.h5")])
    assert code == 1 and "missing.smi" in err
    not_db = tmp_path / "plain.h5"
    not_db.write_bytes(b"not hdf5")
    code, _, err = _run(capfd, ["info", str(not_db)])
    assert code == 1 and err.startswith("kelbrac: error: ")
    code, _, err = _run(capfd, ["build", str(db), str(tmp_path / "y.h5"), "--fp-size", "100"])
    assert code == 1 and "multiple of 64" in err


@pytest.mark.parametrize(
    "argv",
    [[], ["frobnicate"], ["search", "db.h5"], ["search", "db.h5", "CCO", "-t", "2"],
     ["search", "db.h5", "CCO", "--format", "xml"], ["build", "only-one-arg"],
     ["recluster", "db.h5", "abc"], ["build", "a.smi", "b.h5", "--fp-type", "ecfp"]],
)
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as exc:
        main(argv)
    assert exc.value.code == 2
    assert "usage:" in capsys.readouterr().err


@pytest.mark.parametrize("command", [None, "build", "search", "info", "update", "recluster"])
def test_help(command, capsys):
    with pytest.raises(SystemExit) as exc:
        main(([command] if command else []) + ["--help"])
    assert exc.value.code == 0
    assert "usage: kelbrac" in capsys.readouterr().out


def test_one_default_limit_everywhere(db, capsys):
    """The command line, the Python API (files and sharded databases), the service's JSON API
    and its web page default to the same limit."""
    import inspect

    from kelbrac._defaults import DEFAULT_SEARCH_LIMIT
    from kelbrac.service.models import BatchRequest
    from kelbrac.sharded import ShardedSearchEngine

    with pytest.raises(SystemExit):
        main(["search", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert f"(default: {DEFAULT_SEARCH_LIMIT}, as in the Python API and the service)" in text
    page = (REPO_ROOT / "python/kelbrac/service/static/index.html").read_text()
    assert re.search(rf'id="limit"[^>]*value="{DEFAULT_SEARCH_LIMIT}"', page)
    assert BatchRequest(smiles=["C"]).limit == DEFAULT_SEARCH_LIMIT
    for engine in (kelbrac.FPSearchEngine, ShardedSearchEngine):
        for call in (engine.search, engine.batch_search, engine.search_by_id):
            assert inspect.signature(call).parameters["limit"].default == DEFAULT_SEARCH_LIMIT
    assert f"DEFAULT_SEARCH_LIMIT`` ({DEFAULT_SEARCH_LIMIT})" in kelbrac.FPSearchEngine.__doc__
    with kelbrac.FPSearchEngine(db) as e:
        assert len(e.search(ASPIRIN, 0.0)) == DEFAULT_SEARCH_LIMIT
        assert [len(hits) for hits in e.batch_search([ASPIRIN, "CCO"], 0.0)] == [DEFAULT_SEARCH_LIMIT] * 2
    main(["search", str(db), ASPIRIN, "-t", "0", "--format", "csv"])
    assert len(capsys.readouterr().out.splitlines()) == 1 + DEFAULT_SEARCH_LIMIT


def _setup_packages(option):
    """The package list scripts/setup.sh installs with ``option`` (its arrays, run in bash)."""
    script = (REPO_ROOT / "scripts/setup.sh").read_text()
    lists = script[script.index("PRODUCT_PACKAGES=("):script.index("missing=()")]
    out = subprocess.run(["bash", "-c", lists + 'echo "${PACKAGES[@]}"', "setup", option],
                         capture_output=True, text=True, check=True).stdout
    return set(out.split())


def test_demo_installs_only_what_the_product_needs():
    demo = _setup_packages("--packages-only")
    everything = _setup_packages("")
    assert everything == _setup_packages("--asan") and demo < everything
    tools = {"libgtest-dev", "clang", "libclang-rt-14-dev", "chromium", "chromium-driver",
             "python3-selenium", "python3-pytest", "python3-httpx"}
    assert tools <= everything and not tools & demo
    # every third-party module the package imports comes with the demo's packages
    for module, package in [("rdkit", "python3-rdkit"), ("h5py", "python3-h5py"), ("numpy", "python3-numpy"),
                            ("scipy", "python3-scipy"), ("fastapi", "python3-fastapi"),
                            ("uvicorn", "python3-uvicorn"), ("distributed", "python3-distributed"),
                            ("tqdm", "python3-tqdm")]:
        assert package in demo, module
    assert "-DKELBRAC_BUILD_TESTS=OFF" in (REPO_ROOT / "setup.py").read_text()


def test_python_dash_m(db):
    """The module entry point, in a child interpreter with the same environment."""
    env = dict(os.environ)
    import kelbracLib

    paths = [str(REPO_ROOT / "python"), os.path.dirname(kelbracLib.__file__)]
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    r = subprocess.run([sys.executable, "-m", "kelbrac", "--version"], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == f"kelbrac {kelbrac.__version__}"
    r = subprocess.run([sys.executable, "-m", "kelbrac", "search", str(db), ASPIRIN, "-t", "0.3",
                        "--format", "json"], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)[0]["query"] == ASPIRIN


# ------------------------------------------------------------------------------------------
# What a new user runs into: one row per mistake or awkward input.  Each row sets up files
# in a fresh directory (the working directory of the call; "db.h5" links to the module's
# database), runs the command line and checks the exit status, the message (a regular
# expression searched in standard error; for successful calls in standard output followed by
# standard error), that a failing call writes one line to standard error and nothing to
# standard output, that no temporary file is left, and which files must be absent or
# unchanged afterwards.
# ------------------------------------------------------------------------------------------
LONG_LINES = "CCO\ta\nc1ccccc1\tb\n" + "C" * 10000 + "\tlong\nCCN\tc\nCCCl\td\n"


def _stored(path, ids):
    """Check that the database at path holds exactly the molecules ``ids``."""
    from kelbrac.database import open_database

    info = kelbrac.database_info(path)
    assert info["molecules"] == len(ids)
    with open_database(path) as e:
        found = {h[0] for h in e.search("C", threshold=0.0, limit=None)}
    assert found == set(ids)


def _all_hits_listed(tmp_path, out, err):
    rows = list(csv.DictReader(io.StringIO(out)))
    assert len(rows) == kelbrac.database_info(tmp_path / "db.h5")["molecules"] > 10


def _info_json_nests_info(tmp_path, out, err):
    doc = json.loads(out)
    assert doc["info"]["sources"] == ["mols.smi"] and "created" in doc["info"]


def _stop_during_fingerprinting(signum):
    def arm(monkeypatch):
        import kelbrac.build as build

        real = build._fingerprint_chunk

        def chunk_then_signal(*args):
            os.kill(os.getpid(), signum)
            return real(*args)

        monkeypatch.setattr(build, "_fingerprint_chunk", chunk_then_signal)

    return arm


def _plain_hdf5():
    """The bytes of an HDF5 file that is not a database."""
    import h5py

    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        f.create_dataset("x", data=[1, 2])
    return buf.getvalue()


NEW_MOLECULES = "".join(f"{'C' * (k + 1)}O\tnew{k}\n" for k in range(30))


def _one_update_line(tmp_path, out, err):
    assert "not found" not in out + err and "new" not in err
    assert out.count("\n") == 1


def _stdin(text):
    def arm(monkeypatch):
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(text.encode())))

    return arm


def _query_ids_in_csv(*ids):
    def check(tmp_path, out, err):
        assert {r["query_id"] for r in csv.DictReader(io.StringIO(out))} == set(ids)

    return check


def _hits_file(tmp_path, out, err):
    text = (tmp_path / "hits.csv").read_text()
    assert text.startswith("query_index,") and len(text.splitlines()) > 1
    assert not list(tmp_path.glob(".kelbrac-*"))


def _json_objects(*keys):
    def check(tmp_path, out, err):
        doc = json.loads(out)
        assert doc and all(sorted(d) == sorted(keys) for d in doc)

    return check


# A query file whose queries find hits, do not parse (one too long to try), and find none.
STATUS_QUERIES = f"{ASPIRIN}\taspirin\nC1CC\tbroken\n{'C' * 2000}\tlong\nCCO\tethanol\n"
STATUSES = [("1", "aspirin", "ok"), ("2", "broken", "unparsable"), ("3", "long", "unparsable"),
            ("4", "ethanol", "no hits")]


def _status_rows(fmt, columns=None):
    """Check that every query of STATUS_QUERIES has its rows, in order, with its status; the
    CSV and TSV outputs have ``columns`` (today's, then "status")."""
    def check(tmp_path, out, err):
        if fmt == "json":
            got = [(str(n), q["query_id"], q["status"]) for n, q in enumerate(json.loads(out), 1)]
            assert [q["hits"] == [] for q in json.loads(out)] == [False, True, True, True]
        elif fmt == "table":
            got = re.findall(r"^# query (\d+) \((\w+)\): .*\[(unparsable|\d+ hits?)\]$", out, re.M)
            got = [(n, i, "ok" if s[0] not in "0u" else "no hits" if s[0] == "0" else s)
                   for n, i, s in got]
        else:
            rows = list(csv.DictReader(io.StringIO(out), dialect=csv.excel_tab if fmt == "tsv" else csv.excel))
            assert list(rows[0]) == columns
            found = [r["id"] if "id" in r else r["count"].strip("0") for r in rows]  # "" or "0": none
            assert [bool(f) for f in found] == [r["status"] == "ok" for r in rows]
            got = list(dict.fromkeys((r["query_index"], r["query_id"], r["status"]) for r in rows))
        assert got == STATUSES

    return check


CSV_MOLECULES = 'name,SMILES\n"ethanol, dry",CCO\nbenzene,c1ccccc1\n'


def _progress_every_update(monkeypatch):
    monkeypatch.setenv("KELBRAC_PROGRESS_INTERVAL", "0")


def _stored_with(mol_id):
    def check(tmp_path, out, err):
        with kelbrac.FPSearchEngine(tmp_path / "x.h5") as e:
            assert e.get_smiles(mol_id) and e.num_mols > 100

    return check


def _row(id, argv, code, message, files=None, absent=(), unchanged=(), check=None, during=None):
    return pytest.param(argv, code, message, files or {}, absent, unchanged, check, during, id=id)


USER_MISTAKES = [
    _row("search-arguments-swapped", ["search", "CCO", "db.h5"], 1,
         r"^kelbrac: error: database file not found: 'CCO'; 'db\.h5' is an HDF5 file: the "
         r"database comes first \(kelbrac search DB QUERY\)\n$"),
    _row("search-query-file-is-a-database", ["search", "db.h5", "db.h5"], 1,
         r"^kelbrac: error: 'db\.h5' is an HDF5 file \(a database\?\), not a SMILES or SDF file\n$"),
    _row("search-query-file-is-binary", ["search", "db.h5", "q.smi"], 1,
         r"^kelbrac: error: 'q\.smi' is not a text file: it holds NUL bytes",
         files={"q.smi": b"CCO\x00\x01\x02" * 1000}),
    _row("build-into-missing-directory", ["build", "mols.smi", "no/such/dir/x.h5"], 1,
         r"^kelbrac: error: cannot create 'no/such/dir/x\.h5': directory '.*/no/such/dir' "
         r"does not exist\n$", absent=["no"]),
    _row("build-unknown-extension", ["build", "mols.dat", "x.h5"], 1,
         r"^kelbrac: error: cannot tell the format of 'mols\.dat' from its name \(known: \.smi, "
         r".*\.sdf.*\.csv, \.tsv for columns under a header line.*\); use --input-format smi\|sdf\|csv\|tsv\n$",
         files={"mols.dat": "smiles,id\nCCO,ethanol\n"}, absent=["x.h5"]),
    _row("build-csv-columns-by-name", ["build", "mols.csv", "x.h5"], 0, r"^built x\.h5: 2 molecules",
         files={"mols.csv": CSV_MOLECULES},
         check=lambda tmp, out, err: _stored(tmp / "x.h5", ["ethanol, dry", "benzene"])),
    _row("build-csv-sharded", ["build", "mols.csv", "sh", "--shards", "2", "--workers", "1", "-q"], 0, r"^$",
         files={"mols.csv": CSV_MOLECULES},
         check=lambda tmp, out, err: _stored(tmp / "sh", ["ethanol, dry", "benzene"])),
    _row("build-tsv-columns-given", ["build", "m.tsv", "x.h5", "--smiles-column", "structure",
                                     "--id-column", "Code"], 0, r"^built x\.h5: 2 molecules",
         files={"m.tsv": "code\tstructure\nE1\tCCO\nB1\tc1ccccc1\n"},
         check=lambda tmp, out, err: _stored(tmp / "x.h5", ["E1", "B1"])),
    _row("build-csv-without-smiles-column", ["build", "mols.csv", "x.h5"], 1,
         r"^kelbrac: error: 'mols\.csv' has no SMILES column: none of its columns \('name', 'mass'\) is "
         r"named smiles, .*; name it with smiles_column \(--smiles-column on the command line\)\n$",
         files={"mols.csv": "name,mass\nethanol,46\n"}, absent=["x.h5"]),
    _row("build-csv-row-too-short", ["build", "mols.csv", "x.h5"], 1,
         r"^kelbrac: error: mols\.csv:3: the row has 1 field\(s\), but column 'SMILES' is field 2\n$",
         files={"mols.csv": CSV_MOLECULES.replace(",c1ccccc1", "")}, absent=["x.h5"]),
    _row("build-csv-empty", ["build", "mols.csv", "x.h5"], 1,
         r"^kelbrac: error: 'mols\.csv' is empty: a CSV/TSV file starts with a header line",
         files={"mols.csv": ""}, absent=["x.h5"]),
    _row("update-from-csv", ["update", "db2.h5", "new.csv", "--id-column", "name"], 0,
         r"^updated db2\.h5: 0 replaced, 2 appended", files={"new.csv": CSV_MOLECULES}),
    _row("build-from-stdin-sniffed", ["build", "-", "x.h5"], 0,
         r"^built x\.h5: 2 molecules.*\nkelbrac: reading standard input as csv \(sniffed; --input-format sets it\)\n",
         during=_stdin(CSV_MOLECULES),
         check=lambda tmp, out, err: _stored(tmp / "x.h5", ["ethanol, dry", "benzene"])),
    _row("build-from-stdin-and-a-file", ["build", "mols.smi", "-", "x.h5", "--input-format", "smi", "-q"], 0,
         r"^kelbrac: warning: 1 molecule\(s\) failed to parse\n", during=_stdin("CCCCCCO\tstdin-1\n"),
         check=_stored_with("stdin-1")),
    _row("build-stdin-twice", ["build", "-", "-", "x.h5"], 1,
         r"^kelbrac: error: standard input \('-'\) can be read once: give it once\n$", absent=["x.h5"]),
    _row("search-query-file-csv", ["search", "db.h5", "q.csv", "-t", "0.2", "--format", "csv"], 0,
         r"^query_index,", files={"q.csv": f"id,smiles\naspirin,{ASPIRIN}\nphenol,c1ccccc1O\n"},
         check=_query_ids_in_csv("aspirin", "phenol")),
    _row("build-progress-lines", ["build", "mols.smi", "x.h5"], 0,
         r"\nbuild: [\d,]+/[\d,]+ mol \([\d,]+ mol/s\)\n(.*\n)*build: [\d,]+/[\d,]+ mol \([\d,]+ mol/s\) "
         r"in \d+\.\d s, done\n", during=_progress_every_update),
    _row("build-quiet-no-progress", ["build", "mols.smi", "x.h5", "-q"], 0, r"^kelbrac: warning: .*\n  \(run",
         during=_progress_every_update, check=lambda tmp, out, err: "mol/s" not in err),
    _row("neighbours-progress-lines", ["neighbours", "db.h5", "-t", "0.8"], 0,
         r"\nall pairs: [\d,]+/[\d,]+ mol \([\d,]+ mol/s\)\n", during=_progress_every_update),
    _row("cluster-progress-lines", ["cluster", "db.h5"], 0,
         r"\nall pairs: [\d,]+/[\d,]+ mol \([\d,]+ mol/s\)\n", during=_progress_every_update),
    _row("build-nothing-parses", ["build", "bad.smi", "x.h5"], 1,
         r"^kelbrac: error: no molecule stored from 'bad\.smi': 2 record\(s\) read; "
         r"2 molecule\(s\) failed to parse\n$",
         files={"bad.smi": "C1CC\tx\nnot_a_smiles\ty\n"}, absent=["x.h5"]),
    _row("build-nothing-parses-keeps-old-database", ["build", "bad.smi", "old.h5", "-f"], 1,
         r"no molecule stored from 'bad\.smi'",
         files={"bad.smi": "C1CC\tx\n", "old.h5": "previous content"}, unchanged=["old.h5"]),
    _row("build-output-is-input", ["build", "mols.smi", "mols.smi", "-f"], 1,
         r"^kelbrac: error: the database file 'mols\.smi' is also an input file; choose another "
         r"name\n$", unchanged=["mols.smi"]),
    _row("build-onto-existing-file", ["build", "mols.smi", "old.h5"], 1,
         r"^kelbrac: error: database file already exists: 'old\.h5' \(use -f/--force to "
         r"overwrite it\)\n$", files={"old.h5": "previous content"}, unchanged=["old.h5"]),
    _row("search-query-file-missing", ["search", "db.h5", "missing.smi"], 1,
         r"^kelbrac: error: query file not found: 'missing\.smi'\n$"),
    _row("search-query-path-missing", ["search", "db.h5", "queries/today"], 1,
         r"^kelbrac: error: query file not found: 'queries/today'\n$"),
    _row("search-all-hits", ["search", "db.h5", ASPIRIN, "-t", "0", "-n", "0", "--format", "csv"],
         0, r"^query_index,", check=_all_hits_listed),
    _row("search-limit-cut-the-list", ["search", "db.h5", ASPIRIN, "-t", "0", "-n", "3"], 0,
         r"\[3 hits, cut by the limit: -n 0 shows all\]"),
    _row("info-sizes-in-kib-or-mib", ["info", "db.h5", "--brief"], 0,
         r"database: +db\.h5 \(\d+\.\d [KM]iB\)\n"),
    _row("info-json-keeps-info-as-json", ["info", "db.h5", "--format", "json", "--brief"], 0,
         r'"info": \{', check=_info_json_nests_info),
    _row("build-skips-very-long-smiles", ["build", "long.smi", "x.h5"], 0,
         r"1 molecule\(s\) skipped unparsed: SMILES of 1024 or more characters",
         files={"long.smi": LONG_LINES},
         check=lambda tmp, out, err: _stored(tmp / "x.h5", ["a", "b", "c", "d"])),
    _row("build-utf16-with-bom", ["build", "u16.smi", "x.h5"], 0, r"^built x\.h5: 2 molecules",
         files={"u16.smi": "CCO\tethanol\nc1ccccc1\tbenzene\n".encode("utf-16")},
         check=lambda tmp, out, err: _stored(tmp / "x.h5", ["ethanol", "benzene"])),
    _row("build-utf16-without-bom", ["build", "u16.smi", "x.h5"], 1,
         r"^kelbrac: error: 'u16\.smi' is not a text file: it holds NUL bytes \(binary data, or "
         r"UTF-16 without a byte-order mark\)\n$",
         files={"u16.smi": "CCO\tethanol\n".encode("utf-16-le")}, absent=["x.h5"]),
    _row("update-many-new-molecules-one-line", ["update", "db2.h5", "new.smi"], 0,
         r"^updated db2\.h5: 0 replaced, 30 appended", files={"new.smi": NEW_MOLECULES},
         check=_one_update_line),
    _row("update-many-new-molecules-quiet", ["update", "db2.h5", "new.smi", "-q"], 0, r"^$",
         files={"new.smi": NEW_MOLECULES}, check=lambda tmp, out, err: _one_update_line(tmp, out + "\n", err)),
    _row("search-not-a-database-names-the-file", ["search", "other.h5", "CCO"], 1,
         r"^kelbrac: error: .*'other\.h5' is not created by kelbrac!?\n$", files={"other.h5": _plain_hdf5()}),
    _row("search-queries-from-stdin", ["search", "db.h5", "-", "-t", "0.2", "--format", "csv"], 0,
         r"^query_index,", during=_stdin(f"{ASPIRIN}\taspirin\nc1ccccc1O\tphenol\n"),
         check=_query_ids_in_csv("aspirin", "phenol")),
    _row("search-stdin-without-queries", ["search", "db.h5", "-"], 1,
         r"^kelbrac: error: no usable query molecule in standard input", during=_stdin("")),
    _row("search-output-to-file", ["search", "db.h5", ASPIRIN, "-t", "0.2", "--format", "csv",
                                   "-o", "hits.csv", "-q"], 0, r"^$", check=_hits_file),
    _row("search-output-failure-leaves-no-file", ["search", "db.h5", "C1CC", "-o", "hits.csv"], 1,
         r"^kelbrac: error: ", absent=["hits.csv"]),
    _row("search-file-status-rows-csv", ["search", "db.h5", "q.smi", "-t", "0.3", "--format", "csv"], 0,
         r"q\.smi:2: cannot parse query molecule 'C1CC', not searched\n.*q\.smi:3: query SMILES of "
         r"2000 characters is too long, not searched", files={"q.smi": STATUS_QUERIES},
         check=_status_rows("csv", ["query_index", "query_id", "query", "rank", "id", "score", "status"])),
    _row("search-file-status-rows-tsv-smiles", ["search", "db.h5", "q.smi", "-t", "0.3", "--format",
                                                "tsv", "-s", "--mode", "disk"], 0, r"^query_index\t",
         files={"q.smi": STATUS_QUERIES},
         check=_status_rows("tsv", ["query_index", "query_id", "query", "rank", "id", "score", "smiles", "status"])),
    _row("search-file-status-rows-json-k", ["search", "db.h5", "q.smi", "-k", "3", "-t", "0.3", "--format",
                                            "json"], 0, r'"status": "unparsable"',
         files={"q.smi": STATUS_QUERIES}, check=_status_rows("json")),
    _row("search-file-status-table", ["search", "db.h5", "q.smi", "-t", "0.3"], 0,
         r"# query 2 \(broken\): C1CC  \[unparsable\]\n\n# query 3 \(long\)",
         files={"q.smi": STATUS_QUERIES}, check=_status_rows("table")),
    _row("search-file-status-rows-count", ["search", "db.h5", "q.smi", "-t", "0.3", "--count", "--format",
                                           "csv"], 0, r"^query_index,query_id,query,count,status\n",
         files={"q.smi": STATUS_QUERIES},
         check=_status_rows("csv", ["query_index", "query_id", "query", "count", "status"])),
    _row("neighbours-as-json", ["neighbours", "db.h5", "-t", "0.6", "--format", "json", "-q"], 0,
         r"^\[\n\{\"id1\": ", check=_json_objects("id1", "id2", "score")),
    _row("neighbours-as-csv", ["neighbours", "db.h5", "-t", "0.6", "--format", "csv", "-q"], 0,
         r"^id1,id2,score\n[^\t]+,"),
    _row("cluster-as-tsv", ["cluster", "db.h5", "--format", "tsv", "-q"], 0,
         r"^id\tcluster\tis_centroid\n\S+\t0\t1\n"),
    _row("cluster-as-json", ["cluster", "db.h5", "--format", "json", "-q"], 0, r"^\[",
         check=_json_objects("id", "cluster", "is_centroid")),
    _row("build-stopped-by-sigterm", ["build", "mols.smi", "x.h5"], 128 + signal.SIGTERM,
         r"^kelbrac: stopped by SIGTERM\n$", absent=["x.h5"],
         during=_stop_during_fingerprinting(signal.SIGTERM)),
    _row("build-stopped-by-sighup", ["build", "mols.smi", "x.h5"], 128 + signal.SIGHUP,
         r"^kelbrac: stopped by SIGHUP\n$", absent=["x.h5"],
         during=_stop_during_fingerprinting(signal.SIGHUP)),
]


@pytest.mark.parametrize("argv,code,message,files,absent,unchanged,check,during", USER_MISTAKES)
def test_user_mistakes(argv, code, message, files, absent, unchanged, check, during,
                       db, source, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "db.h5").symlink_to(db)
    if any(a == "db2.h5" for a in argv):  # a command that writes gets a copy of its own
        (tmp_path / "db2.h5").write_bytes(db.read_bytes())
    (tmp_path / "mols.smi").write_bytes(source.read_bytes())
    for name, content in files.items():
        data = content.encode() if isinstance(content, str) else content
        (tmp_path / name).write_bytes(data)
    before = {name: (tmp_path / name).read_bytes() for name in unchanged}
    if during:
        during(monkeypatch)
    got, out, err = _run(capfd, argv)
    assert got == code, err
    assert re.search(message, err if code else out + err), (out, err)
    if code:
        assert out == "" and len(err.splitlines()) == 1
    assert not list(tmp_path.rglob("*.building"))
    for name in absent:
        assert not (tmp_path / name).exists(), name
    for name, data in before.items():
        assert (tmp_path / name).read_bytes() == data, name
    if check:
        check(tmp_path, out, err)


def test_search_tsv_aligned_table_and_verbose(db, source, tmp_path, capfd):
    qfile = tmp_path / "q.smi"
    qfile.write_text(f"{ASPIRIN}\ta\nc1ccccc1O\tphenol, a query with a long id\n")
    base = ["search", str(db), str(qfile), "-t", "0.25", "-n", "0", "-s"]
    _, csv_out, _ = _run(capfd, base + ["--format", "csv"])
    code, tsv_out, _ = _run(capfd, base + ["--format", "tsv"])
    assert code == 0 and tsv_out.split("\n")[0].split("\t")[:2] == ["query_index", "query_id"]
    rows = list(csv.reader(io.StringIO(csv_out)))
    assert list(csv.reader(io.StringIO(tsv_out), dialect="excel-tab")) == rows
    hits = [(r[4], r[6]) for r in rows[1:]]
    assert len({r[0] for r in rows[1:]}) == 2 and len(hits) > 4

    # Table: one header for all blocks, and every id and SMILES starts under its heading.
    code, out, _ = _run(capfd, base)
    lines = [line for line in out.splitlines() if line and not line.startswith("#")]
    headers = [line for line in lines if line.split()[:2] == ["rank", "id"]]
    assert len(headers) == 2 and headers[0] == headers[1]
    id_col, smiles_col = headers[0].index(" id ") + 1, headers[0].index("smiles")
    hit_lines = [line for line in lines if line not in headers]
    assert [(line[id_col:].split(" ")[0], line[smiles_col:]) for line in hit_lines] == hits

    # -v: time, and the molecules of the popcount bins within reach, against the stored
    # molecules' own fingerprints.
    code, _, err = _run(capfd, ["search", str(db), str(qfile), "-t", "0.6", "-v"])
    m = re.fullmatch(r"kelbrac: search of 2 queries: [\d.e+-]+ ms \(database opened in [\d.]+ s, "
                     r"memory mode\); molecules scored: at most ([\d,]+) over the 2 queries "
                     r"\(database of ([\d,]+) molecules\), those in the popcount bins within "
                     r"reach of threshold 0\.6 \(the cluster scan skips part of them\)\n", err)
    assert m, err
    with kelbrac.FPSearchEngine(db) as e:
        fper = e.fingerprinter
        stored = {h[0] for h in e.search("C", 0.0, None)}
    from rdkit import Chem

    counts = [fper.bitvect(Chem.MolFromSmiles(line.split("\t")[0])).GetNumOnBits()
              for line in source.read_text().splitlines()
              if line.split("\t")[1] in stored]
    assert len(counts) == len(stored) == int(m.group(2).replace(",", ""))
    reach = 0
    for q in (ASPIRIN, "c1ccccc1O"):
        qc = fper.bitvect(Chem.MolFromSmiles(q)).GetNumOnBits()
        reach += sum(1 for c in counts if np.float32(min(c, qc)) / np.float32(max(c, qc))
                     >= np.float32(0.6))
    assert 0 < int(m.group(1).replace(",", "")) == reach < 2 * len(stored)


# ------------------------------------------------------------------------------------------
# search -k, --metric, --id, --count
# ------------------------------------------------------------------------------------------
def _stored_molecule(db, i):
    with kelbrac.FPSearchEngine(db) as e:
        mol_id = e.molecule_ids()[i]
        return mol_id, e.stored_fingerprint(mol_id)


# (command line after "search DB", the API call giving the expected hit lists)
SEARCH_CASES = [
    (["ASPIRIN", "-k", "3"], lambda e, db: [e.top_k(ASPIRIN, 3)]),
    (["ASPIRIN", "-k", "2", "-t", "0.5"], lambda e, db: [e.top_k(ASPIRIN, 2, 0.5)]),
    (["ASPIRIN", "--metric", "dice", "-t", "0.4"], lambda e, db: [e.search(ASPIRIN, 0.4, None, metric="dice")]),
    (["ASPIRIN", "--metric", "cosine", "-k", "4"], lambda e, db: [e.top_k(ASPIRIN, 4, metric="cosine")]),
    (["ASPIRIN", "--metric", "tversky", "--alpha", "1", "--beta", "0", "-t", "0.6", "-n", "0"],
     lambda e, db: [e.search(ASPIRIN, 0.6, None, metric="tversky", alpha=1.0, beta=0.0)]),
    (["--id", "ID0", "-k", "5"], lambda e, db: [e.top_k(_stored_molecule(db, 0)[1], 5)]),
    (["--id", "ID0", "--id", "ID1", "-t", "0.3", "--metric", "dice"],
     lambda e, db: e.batch_search([_stored_molecule(db, 0)[1], _stored_molecule(db, 1)[1]], 0.3, None, metric="dice")),
    (["--id-file", "IDFILE", "-k", "2"], lambda e, db: e.batch_top_k([_stored_molecule(db, 0)[1], _stored_molecule(db, 1)[1]], 2)),
]


def _fill(argv, db, tmp_path):
    ids = [_stored_molecule(db, 0)[0], _stored_molecule(db, 1)[0]]
    idfile = tmp_path / "ids.txt"
    idfile.write_text(f"# two stored molecules\n{ids[0]}\n\n{ids[1]}\n")
    names = {"ASPIRIN": ASPIRIN, "ID0": ids[0], "ID1": ids[1], "IDFILE": str(idfile)}
    return [names.get(a, a) for a in argv]


@pytest.mark.parametrize("argv, expected", SEARCH_CASES, ids=lambda x: " ".join(x) if isinstance(x, list) else "")
def test_search_k_metric_and_ids(db, tmp_path, capfd, argv, expected):
    code, out, err = _run(capfd, ["search", str(db)] + _fill(argv, db, tmp_path) + ["--format", "json"])
    assert code == 0, err
    doc = json.loads(out)
    with kelbrac.FPSearchEngine(db) as e:
        lists = expected(e, db)
    if "-n" not in argv:  # the default limit, or -k
        from kelbrac._defaults import DEFAULT_SEARCH_LIMIT

        lists = [hits[:DEFAULT_SEARCH_LIMIT] for hits in lists]
    assert [[h["id"] for h in q["hits"]] for q in doc] == [[h[0] for h in hits] for hits in lists]
    for q, hits in zip(doc, lists):
        assert [h["score"] for h in q["hits"]] == pytest.approx([h[1] for h in hits], abs=1e-6)
        assert q["truncated"] is False or "-k" not in argv
    if "--id" in argv or "--id-file" in argv:
        assert [q["query_id"] for q in doc] == [_stored_molecule(db, i)[0] for i in range(len(doc))]
        assert all(q["query"] for q in doc)  # the stored SMILES


def test_search_count(db, tmp_path, capfd):
    with kelbrac.FPSearchEngine(db) as e:
        n_aspirin = len(e.search(ASPIRIN, 0.25, None))
        n_dice = len(e.search(ASPIRIN, 0.25, None, metric="dice"))
    code, out, _ = _run(capfd, ["search", str(db), ASPIRIN, "-t", "0.25", "--count", "--format", "json"])
    assert code == 0 and json.loads(out) == [{"query": ASPIRIN, "query_id": None, "count": n_aspirin,
                                              "status": "ok"}]
    code, out, _ = _run(capfd, ["search", str(db), ASPIRIN, "-t", "0.25", "--count", "--metric", "dice"])
    assert code == 0 and out == f"# query 1: {ASPIRIN}  [{n_dice} hits]\n"
    code, out, _ = _run(capfd, ["search", str(db), ASPIRIN, "-t", "0.25", "--count", "--format", "csv"])
    assert list(csv.reader(io.StringIO(out))) == [["query_index", "query_id", "query", "count", "status"],
                                                   ["1", "", ASPIRIN, str(n_aspirin), "ok"]]


@pytest.mark.parametrize("argv, code, message", [
    (["--id", "no-such-id"], 1, "no molecule with id 'no-such-id'"),
    (["--id-file", "missing-ids.txt"], 1, "id file not found"),
    (["CCO", "-k", "3", "-n", "4"], 2, "takes no -n/--limit"),
    (["CCO", "-k", "3", "--count"], 2, "takes no -k"),
    (["CCO", "-k", "0"], 2, "must be at least 1"),
    (["CCO", "--alpha", "1", "--beta", "0"], 2, "with --metric tversky"),
    (["CCO", "--metric", "tversky", "--alpha", "1"], 2, "go together"),
    (["CCO", "--metric", "tversky"], 2, "needs its weights"),
    (["CCO", "--metric", "tversky", "--alpha", "-1", "--beta", "0"], 2, "must be a number >= 0"),
    (["CCO", "--metric", "jaccard"], 2, "invalid choice"),
    (["CCO", "--id", "x"], 2, "exactly one of"),
])
def test_search_option_mistakes(db, tmp_path, capfd, argv, code, message):
    argv = [a if a != "missing-ids.txt" else str(tmp_path / a) for a in argv]
    try:
        got = main(["search", str(db)] + argv)
    except SystemExit as exc:
        got = exc.code
    assert got == code
    assert message in capfd.readouterr().err
