"""A write, sync or close that fails during a writing call fails the call with the operating
system's reason and leaves the file as it was; the store takes the next call."""

import hashlib
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import fpgen
import kelbracLib as kl

REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(kl.__file__).resolve().parent

# In a process of its own: the file size limit is per process. Python ignores SIGXFSZ, so a
# write past the limit fails with EFBIG ("file size limit exceeded").
CHILD = r"""
import hashlib, os, resource, sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import kelbracLib as kl
from test_crash_consistency import molecules
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
path, op, extra = sys.argv[3], sys.argv[4], int(sys.argv[5])
s = kl.FingerprintStore(path, mode="a")
calls = {
    "append": lambda: s.append_fingerprints(molecules(600, 99, prefix="n")),
    "cluster": lambda: s.perform_clustering_write(),
    "update": lambda: s.update_fingerprints(molecules(300, 5, version="u")),
    "set_info": lambda: s.set_info("x" * 200000),
    "recluster": lambda: s.redo_clustering_write(0.4),
}
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + extra, resource.RLIM_INFINITY))
try:
    calls[op]()
    outcome = "ok"
except RuntimeError as e:
    outcome = "error " + str(e).replace("\n", " ")
digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
s.append_fingerprints(molecules(5, 98, prefix="late"))
s.close()
sys.stderr.write(outcome + "\n" + digest + "\n")
"""


@pytest.mark.parametrize("op", ["append", "cluster", "update", "set_info", "recluster"])
def test_a_file_size_limit_fails_the_call_and_leaves_the_file_as_it_was(tmp_path, op):
    base = fpgen.molecules([f"m{i}" for i in range(2000)], fpgen.family_matrix(np.random.default_rng(5), 2000))
    failures = 0
    for extra in (0, 512, 2048, 4096, 65536, 262144, 1 << 20):
        path = str(tmp_path / f"{op}{extra}.h5")
        fpgen.build_db(kl, path, base, threshold=0.3, cluster=op != "cluster")
        if op == "cluster":
            s = kl.FingerprintStore(path, mode="a")
            s.perform_clustering_write()
            s.append_fingerprints(fpgen.molecules([f"u{i}" for i in range(3000)],
                                                  fpgen.family_matrix(np.random.default_rng(9), 3000)))
            s.close()
        before = hashlib.sha256(Path(path).read_bytes()).hexdigest()
        child = subprocess.run([sys.executable, "-c", CHILD, str(BUILD_DIR), str(REPO_ROOT / "tests/python"),
                                path, op, str(extra)], stderr=subprocess.PIPE, text=True, timeout=300)
        assert child.returncode == 0, child.stderr[-2000:]
        outcome, digest = child.stderr.strip().splitlines()[-2:]
        if outcome != "ok":
            failures += 1
            assert "file size limit exceeded" in outcome and "as it was before" in outcome, outcome
            assert digest == before  # byte for byte
        store = kl.FingerprintStore(path, mode="r")
        assert store.get_smiles_for_id("late0") == "C0"
        assert store.get_smiles_for_id("m7") in {"C7", "Cu7"}  # as before, or as the update left it
        store.close()
        assert [f.name for f in tmp_path.iterdir() if "journal" in f.name] == []
    assert failures >= 2  # the limit was hit at several points of the call
