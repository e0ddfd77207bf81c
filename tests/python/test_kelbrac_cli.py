"""Tests of the kelbrac command line (in-process calls of kelbrac.cli.main)."""

import csv
import io
import json
import os
import subprocess
import sys
from pathlib import Path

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
    assert [q["query_id"] for q in doc] == ["aspirin", "ethanol"]
    assert "cannot parse query molecule" in err and "broken" not in out
    code, out, _ = _run(capfd, ["search", str(db), "C#C", "-t", "1.0"])
    assert code == 0 and "[0 hits]" in out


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
