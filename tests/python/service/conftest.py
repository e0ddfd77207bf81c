"""Fixtures of the search-service tests: a small database, and the service running in a child
process (``python -m kelbrac serve``) on a free port of 127.0.0.1."""

import contextlib
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[3]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

import kelbrac  # noqa: E402

# A few dozen drug-like molecules in related families, so that searches find several hits.
# One id holds a slash and a space, as ids in real files do.
MOLECULES = [
    ("CC(=O)Oc1ccccc1C(=O)O", "aspirin"),
    ("OC(=O)c1ccccc1O", "salicylic-acid"),
    ("COC(=O)c1ccccc1O", "methyl-salicylate"),
    ("CC(=O)Oc1ccccc1C(=O)OC", "methyl-aspirin"),
    ("OC(=O)c1ccccc1", "benzoic-acid"),
    ("CC(=O)Nc1ccc(O)cc1", "paracetamol"),
    ("CCOc1ccc(NC(C)=O)cc1", "phenacetin"),
    ("CC(=O)Nc1ccccc1", "acetanilide"),
    ("Nc1ccc(O)cc1", "4-aminophenol"),
    ("CN1C=NC2=C1C(=O)N(C(=O)N2C)C", "caffeine"),
    ("CN1C=NC2=C1C(=O)NC(=O)N2C", "theobromine"),
    ("CN1C2=C(NC=N2)C(=O)N(C1=O)C", "theophylline"),
    ("CC(C)Cc1ccc(cc1)C(C)C(=O)O", "ibuprofen"),
    ("COc1ccc2cc(ccc2c1)C(C)C(=O)O", "naproxen"),
    ("CC(C(=O)O)c1cccc(c1)C(=O)c1ccccc1", "ketoprofen"),
    ("CC(C(=O)O)c1ccc(c(F)c1)-c1ccccc1", "flurbiprofen"),
    ("OC(=O)Cc1ccccc1Nc1c(Cl)cccc1Cl", "diclofenac"),
    ("c1ccc2ccccc2c1", "naphthalene"),
    ("c1ccccc1", "benzene"),
    ("Cc1ccccc1", "toluene"),
    ("Oc1ccccc1", "phenol"),
    ("Nc1ccccc1", "aniline"),
    ("Clc1ccccc1", "chlorobenzene"),
    ("CCO", "ethanol"),
    ("CCCO", "propanol"),
    ("CCCCO", "butanol"),
    ("CC(C)O", "isopropanol"),
    ("c1ccncc1", "pyridine"),
    ("c1ccoc1", "furan"),
    ("C1CCCCC1", "cyclohexane"),
    ("CN1CCC23C4C1CC5=C2C(=C(C=C5)O)OC3C(C=C4)O", "morphine"),
    ("COC1=C(C=C2C3CC4=CC=C(C5=C4C2(C1=O)CCN3C)O5)", "thebaine-like"),
    ("CN1CCC[C@H]1c1cccnc1", "nicotine"),
    ("CC12CCC3C(CCC4=CC(=O)CCC34C)C1CCC2O", "testosterone"),
    ("CC12CCC3C(CCC4=CC(=O)CCC34C)C1CCC2(O)C#C", "ethisterone"),
    ("OCC1OC(O)C(O)C(O)C1O", "glucose"),
    ("NC(Cc1ccccc1)C(=O)O", "phenylalanine"),
    ("NC(Cc1ccc(O)cc1)C(=O)O", "tyrosine"),
    ("NC(Cc1c[nH]c2ccccc12)C(=O)O", "tryptophan"),
    ("OC(=O)c1ccc(O)cc1", "set/7 b"),
]


@pytest.fixture(scope="session")
def molecules():
    """[(SMILES, id)] of the database."""
    return list(MOLECULES)


@pytest.fixture(scope="session")
def service_db(tmp_path_factory):
    d = tmp_path_factory.mktemp("service")
    source = d / "molecules.smi"
    source.write_text("".join(f"{s}\t{i}\n" for s, i in MOLECULES))
    path = d / "molecules.h5"
    summary = kelbrac.build_database(source, path, progress=False)
    assert summary.stored == len(MOLECULES)
    return path


@pytest.fixture(scope="session")
def sharded_db(service_db):
    """The same molecules as ``service_db``, in a sharded database of three shards."""
    path = service_db.parent / "molecules-sharded"
    from kelbrac.sharded import build_sharded_database

    summary = build_sharded_database(service_db.parent / "molecules.smi", path, 3, workers=1,
                                     progress=False)
    assert summary.stored == len(MOLECULES)
    return path


@pytest.fixture(scope="session")
def reference(service_db):
    """The library's own engine on the database: what the service must answer."""
    with kelbrac.FPSearchEngine(service_db) as engine:
        yield engine


def child_env():
    """The environment of a child interpreter that imports this source tree and build."""
    import kelbracLib

    env = dict(os.environ)
    paths = [str(REPO_ROOT / "python"), os.path.dirname(kelbracLib.__file__)]
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    return env


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_ready(proc, url, seconds):
    """True once url answers; False when the process ends first or time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return r.status == 200
        except (urllib.error.URLError, ConnectionError, TimeoutError):
            time.sleep(0.2)
    return False


def _stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=30)


@contextlib.contextmanager
def serving(db, log_dir):
    """Base URL of ``kelbrac serve`` on ``db``, in a child process (stopped on leaving)."""
    for attempt in range(3):
        port = _free_port()
        log = log_dir / f"serve-{attempt}.log"
        with open(log, "w") as out:
            proc = subprocess.Popen(
                [sys.executable, "-m", "kelbrac", "serve", str(db), "--port", str(port), "-q"],
                env=child_env(), stdout=out, stderr=subprocess.STDOUT)
        base = f"http://127.0.0.1:{port}"
        if _wait_ready(proc, base + "/api/info", seconds=120):
            try:
                yield base
            finally:
                _stop(proc)
            return
        _stop(proc)
        # Another process may have taken the port between the probe and the bind: try again.
        if "address already in use" not in log.read_text().lower():
            break
    pytest.fail(f"kelbrac serve did not start:\n{log.read_text()}")


@pytest.fixture(scope="session")
def served(service_db, tmp_path_factory):
    """Base URL of ``kelbrac serve`` on the database, in a child process (stopped at the end)."""
    with serving(service_db, tmp_path_factory.mktemp("served")) as base:
        yield base


@pytest.fixture(scope="session")
def pattern_db(service_db):
    """The same molecules in a database of pattern fingerprints (for substructure search)."""
    path = service_db.parent / "molecules-pattern.h5"
    summary = kelbrac.build_database(service_db.parent / "molecules.smi", path, fp_type="pattern",
                                     fp_size=512, progress=False)
    assert summary.stored == len(MOLECULES)
    return path


@pytest.fixture(scope="session")
def served_pattern(pattern_db, tmp_path_factory):
    """Base URL of ``kelbrac serve`` on the pattern database."""
    with serving(pattern_db, tmp_path_factory.mktemp("served-pattern")) as base:
        yield base
