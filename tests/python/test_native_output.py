"""Routing of native progress lines: per calling thread, warnings untouched."""

import sys
import threading
from pathlib import Path

import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

import fpgen  # noqa: E402
import kelbrac  # noqa: E402
import kelbracLib as kl  # noqa: E402

START = "Performing inner clustering ..."


@pytest.fixture(scope="module")
def mols():
    return fpgen.molecules([f"m{i}" for i in range(60)], fpgen.family_matrix(np.random.default_rng(7), 60))


def unclustered(path, mols):
    store = kl.FingerprintStore(str(path), 15, "w", fpgen.NBITS, "{}", "test", 0.3, "memory", False)
    store.append_fingerprints(mols)
    return store


@pytest.mark.parametrize("target, on_out, on_err", [("silent", False, False), ("stderr", False, True),
                                                    ("stdout", True, False)])
def test_progress_goes_to_the_target_then_back_to_stdout(tmp_path, capfd, mols, target, on_out, on_err):
    store = unclustered(tmp_path / "a.h5", mols)
    capfd.readouterr()
    with kelbrac.native_output(target):
        store.perform_clustering_write()
        store.append_fingerprints([])   # a warning, whatever the target
    out, err = capfd.readouterr()
    assert (START in out, START in err) == (on_out, on_err)
    assert "Warning: No fingerprints to append!\n" in err
    store.redo_clustering_write(0.5)
    out, err = capfd.readouterr()
    assert out.startswith(START) and START not in err
    store.close()


def test_routing_is_per_thread(tmp_path, capfd, mols):
    """A thread routing its own lines leaves another thread's lines, written meanwhile, alone."""
    stores = [unclustered(tmp_path / f"{name}.h5", mols) for name in ("quiet", "loud")]
    capfd.readouterr()
    both_started, both_done = threading.Barrier(2), threading.Barrier(2)
    errors = []

    def cluster(store, target):
        try:
            with kelbrac.native_output(target):
                both_started.wait()
                store.perform_clustering_write()
                both_done.wait()
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)
            both_started.abort()
            both_done.abort()

    threads = [threading.Thread(target=cluster, args=(s, t)) for s, t in zip(stores, ("silent", "stdout"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    out, err = capfd.readouterr()
    lines = out.splitlines()
    assert lines[0] == START and lines.count(START) == 1, lines
    assert all(ln == START or ln.startswith(("PopCount: ", " ... inner clustering done.")) for ln in lines)
    assert START not in err
    for s in stores:
        s.close()
