"""Inner clustering: cluster invariants, modes, re-clustering rules, loading clustered files."""

import re

import h5py
import numpy as np
import pytest

import fpgen
import kelbracLib as kl

N = 19
CUDA = "CUDA mode requested but binary is built without USE_CUDA"
DONE_RE = re.compile(r"^ \.\.\. inner clustering done\. Time taken: [-+0-9.e]+ mins\.$")
POP_RE = re.compile(r"^PopCount: (\d+); No\. of FPs: (\d+); No\. of clusters: (\d+)$")


def pass_lines(out):
    """[(popcount, fps, clusters)] of one clustering pass, checking its frame lines."""
    ls = [ln for ln in out.splitlines() if ln]
    assert ls[0] == "Performing inner clustering ..." and DONE_RE.match(ls[-1]), ls
    rows = []
    for ln in ls[1:-1]:
        m = POP_RE.match(ln)
        assert m, ln
        rows.append(tuple(int(x) for x in m.groups()))
    return rows


def bin_sizes(path):
    with h5py.File(path, "r") as f:
        return {int(p): len(f[f"popCountBins/popCountBin_{p}/cfpData"]) // N for p in f["popCountArray"][()]}


@pytest.fixture(scope="module")
def big_bin_mols():
    """2500 fingerprints of popcount 40 (families: clusters of very different sizes, so the
    periodic sort reorders the clusters between batches) and 1000 of mixed popcounts."""
    rng = np.random.default_rng(20)
    mat = np.concatenate([fpgen.fixed_pop_family_matrix(rng, 2500, 40, family_size=(1, 12)),
                          fpgen.family_matrix(rng, 1000)])
    return fpgen.molecules([f"b{i}" for i in range(len(mat))], mat)


@pytest.fixture(scope="module")
def many_clusters_mols():
    """1700 fingerprints of popcount 40 giving more than 1000 clusters at threshold 0.5, with
    family members arriving after the 1000th cluster (parallel cluster search)."""
    rng = np.random.default_rng(21)
    mat = fpgen.fixed_pop_family_matrix(rng, 1700, 40, family_size=(1, 2))
    return fpgen.molecules([f"p{i}" for i in range(len(mat))], mat)


@pytest.fixture(scope="module")
def small_mols():
    rng = np.random.default_rng(22)
    mat = fpgen.family_matrix(rng, 300, pop_range=(5, 40))
    mat = np.concatenate([mat, mat[:20]])                   # exact duplicates (other ids)
    return fpgen.molecules([f"s{i}" for i in range(len(mat))], mat)


# ---------------------------------------------------------------------------
# Modes give the same clusters
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("threshold", [0.15, 0.5])
def test_memory_and_disk_modes_write_identical_clusters(tmp_path, big_bin_mols, capfd, threshold):
    files = {}
    for mode in ("memory", "disk"):
        files[mode] = fpgen.build_db(kl, tmp_path / f"{mode}.h5", big_bin_mols, threshold=threshold,
                                     cluster_mode=mode)
        counts = fpgen.check_clusters(files[mode], threshold)
        assert counts[40] > 100
    assert fpgen.cluster_datasets(files["memory"]) == fpgen.cluster_datasets(files["disk"])
    lines = [ln for ln in capfd.readouterr().out.splitlines() if ln.startswith("PopCount: 40;")]
    assert len(lines) == 2 and lines[0] == lines[1]
    with h5py.File(files["disk"], "r") as f:
        c = f["popCountBins/popCountBin_40/clusters"]
        for name in ("clusterFP", "fpArrayInCluster"):
            assert c[name].dtype == np.dtype("<u8") and c[name].maxshape == (None,)
            assert c[name].chunks[0] % N == 0 and 8 <= c[name].chunks[0] // N <= 1000
            assert c[name].compression is None
        ids = c["clusterIDs"]
        assert ids.dtype == np.dtype("<i4") and ids.chunks is None and ids.maxshape == ids.shape
        assert f["popCountBins/popCountBin_40"].attrs.get_id("innerClusteringThreshold").dtype == np.float32


def test_memory_and_disk_modes_over_eleven_batches(tmp_path):
    """11000 fingerprints in one bin: the cluster list is sorted after batches 1 and 11."""
    rng = np.random.default_rng(23)
    mat = fpgen.fixed_pop_family_matrix(rng, 11000, 12, nbits=64, family_size=(1, 30), swaps=2)
    mols = fpgen.molecules([f"e{i}" for i in range(len(mat))], mat)
    files = [fpgen.build_db(kl, tmp_path / f"{mode}.h5", mols, threshold=0.5, fp_bits=64, cluster_mode=mode)
             for mode in ("memory", "disk")]
    assert fpgen.check_clusters(files[1], 0.5)[12] > 1000
    assert fpgen.cluster_datasets(files[0]) == fpgen.cluster_datasets(files[1])


def test_parallel_clustering_is_reproducible(tmp_path, many_clusters_mols):
    ref = fpgen.build_db(kl, tmp_path / "seq.h5", many_clusters_mols, threshold=0.5)
    counts = fpgen.check_clusters(ref, 0.5)
    assert counts[40] > 1000
    for mode in ("memory", "disk"):
        par = fpgen.build_db(kl, tmp_path / f"par_{mode}.h5", many_clusters_mols, threshold=0.5,
                             cluster_mode=mode, parallel=True)
        fpgen.check_clusters(par, 0.5)
        assert fpgen.cluster_datasets(par) == fpgen.cluster_datasets(ref), mode


# ---------------------------------------------------------------------------
# Invariants through a life of passes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_invariants_after_every_pass(tmp_h5, capfd, small_mols, cluster_mode):
    path = fpgen.build_db(kl, tmp_h5, small_mols[:250], threshold=0.3, cluster_mode=cluster_mode)
    sizes = bin_sizes(path)
    counts = fpgen.check_clusters(path, 0.3)
    assert sorted(pass_lines(capfd.readouterr().out)) == sorted((p, sizes[p], counts[p]) for p in sizes)

    s = kl.FingerprintStore(path, mode="a", cluster_mode=cluster_mode)
    s.redo_clustering_write(0.6)
    assert s.inner_clustering_threshold == np.float32(0.6)
    counts = fpgen.check_clusters(path, 0.6)
    assert sorted(pass_lines(capfd.readouterr().out)) == sorted((p, sizes[p], counts[p]) for p in sizes)

    # Appended to clustered bins and to new ones: the next pass clusters exactly the bins that grew.
    added = small_mols[250:] + [("new77", fpgen.fp_str(range(77)), "X")]
    s.append_fingerprints(added)
    s.perform_clustering_write()
    grown = bin_sizes(path)
    touched = sorted({bits.count("1") for _, bits, _ in added})
    new_bins = sorted(set(grown) - set(sizes))
    assert 77 in new_bins and len(new_bins) < len(touched) / 2
    assert [r[:2] for r in pass_lines(capfd.readouterr().out)] == [(p, grown[p]) for p in touched]
    fpgen.check_clusters(path, 0.6)
    s.perform_clustering_write()                # every bin complete: nothing to do
    assert pass_lines(capfd.readouterr().out) == []
    s.redo_clustering_write(0.45)
    sizes = bin_sizes(path)
    counts = fpgen.check_clusters(path, 0.45)
    assert sorted(pass_lines(capfd.readouterr().out)) == sorted((p, sizes[p], counts[p]) for p in sizes)
    s.close()
    with h5py.File(path, "r") as f:
        assert f.attrs["innerClusteringThreshold"] == np.float32(0.45)
    s = kl.FingerprintStore(path, mode="r")
    assert s.inner_clustering_threshold == np.float32(0.45)
    s.close()


def _all_found(path, mols, mode):
    """Every molecule is found with its own fingerprint at 1.0, by single and batch search."""
    e = kl.FPSearchEngineBase(path, mode)
    queries = [bits for _, bits, _ in mols]
    singles = [e._search(q, 1.0, 10**6) for q in queries]
    assert e._batch_search(queries, 1.0, 10**6) == singles
    e.close()
    for (mol_id, _, _), hits in zip(mols, singles):
        assert (mol_id, 1.0) in hits, f"{mol_id} not found ({mode})"


def test_molecules_appended_after_clustering_are_found(tmp_h5, capfd, small_mols):
    """Appends to clustered bins and to new bins are found once clustered again; until then
    an engine says on standard error how many molecules of which bins it cannot find."""
    fpgen.build_db(kl, tmp_h5, small_mols[:200], threshold=0.3)
    stored = small_mols[:200]
    for added in (small_mols[200:300], small_mols[300:] + [("new77", fpgen.fp_str(range(77)), "X")]):
        s = kl.FingerprintStore(tmp_h5, mode="a")
        s.append_fingerprints(added)
        s.close()
        stored = stored + added
        bins = sorted({bits.count("1") for _, bits, _ in added})
        capfd.readouterr()
        kl.FPSearchEngineBase(tmp_h5).close()
        (line,) = capfd.readouterr().err.splitlines()
        assert line.startswith(f"Warning: {len(added)} molecules of '{tmp_h5}' are in no cluster")
        assert line.endswith(", ".join(f"{p} ({sum(b.count('1') == p for _, b, _ in added)})" for p in bins))
        s = kl.FingerprintStore(tmp_h5, mode="a")
        s.perform_clustering_write()
        s.close()
        fpgen.check_clusters(tmp_h5, 0.3)
        capfd.readouterr()
        for mode in ("memory", "disk"):
            _all_found(tmp_h5, stored, mode)
        assert capfd.readouterr().err == ""


def test_nan_threshold_clusters_nothing_together(tmp_h5, small_mols):
    """A NaN threshold from Python never matches: every molecule is its own cluster (the other
    extreme thresholds are in the C++ clustering tests)."""
    path = fpgen.build_db(kl, tmp_h5, small_mols, threshold=float("nan"))
    counts = fpgen.check_clusters(path, None)
    by_pop = {}
    for _, bits, _ in small_mols:
        by_pop[bits.count("1")] = by_pop.get(bits.count("1"), 0) + 1
    assert counts == by_pop


def test_redo_to_extremes_from_a_clustered_file(tmp_h5, small_mols):
    path = fpgen.build_db(kl, tmp_h5, small_mols, threshold=0.3)
    s = kl.FingerprintStore(path, mode="a")
    s.redo_clustering_write(0.0)
    assert set(fpgen.check_clusters(path, 0.0).values()) == {1}
    s.redo_clustering_write(2.0)
    assert sum(fpgen.check_clusters(path, 2.0).values()) == len(small_mols)
    s.close()


# ---------------------------------------------------------------------------
# Skip rules
# ---------------------------------------------------------------------------

def test_unchanged_threshold_skips_every_bin(tmp_h5, capfd, small_mols):
    path = fpgen.build_db(kl, tmp_h5, small_mols, threshold=0.3)
    capfd.readouterr()
    before = fpgen.cluster_datasets(path)
    s = kl.FingerprintStore(path, mode="a")
    s.perform_clustering_write()
    assert pass_lines(capfd.readouterr().out) == []
    s.redo_clustering_write(0.3)
    assert pass_lines(capfd.readouterr().out) == []
    s.close()
    assert fpgen.cluster_datasets(path) == before
    s = kl.FingerprintStore(path, mode="a", cluster_threshold=0.9)   # constructor value not used in "a"
    s.perform_clustering_write()
    s.close()
    assert pass_lines(capfd.readouterr().out) == []


def test_threshold_attribute_written_even_without_work(tmp_h5, capfd, small_mols):
    path = fpgen.build_db(kl, tmp_h5, small_mols, threshold=0.3)
    with h5py.File(path, "a") as f:               # root attribute out of step with the bins
        f.attrs.modify("innerClusteringThreshold", np.float32(0.8))
    capfd.readouterr()
    s = kl.FingerprintStore(path, mode="a")
    assert s.inner_clustering_threshold == np.float32(0.8)
    s.redo_clustering_write(0.3)
    s.close()
    assert pass_lines(capfd.readouterr().out) == []
    with h5py.File(path, "r") as f:
        assert f.attrs["innerClusteringThreshold"] == np.float32(0.3)


# ---------------------------------------------------------------------------
# Bins without clusters
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_bin_without_clusterable_fingerprints(tmp_h5, capfd, cluster_mode):
    one = fpgen.fp_str(range(10))
    path = fpgen.build_db(kl, tmp_h5, [("z1", "0" * 1024, ""), ("z2", "0" * 1024, ""), ("a", one, "")],
                          threshold=0.3, cluster_mode=cluster_mode)
    assert sorted(pass_lines(capfd.readouterr().out)) == [(0, 2, 0), (10, 1, 1)]
    with h5py.File(path, "r") as f:
        g = f["popCountBins/popCountBin_0"]
        c = g["clusters"]
        assert c["clusterIDs"].shape == (0,) and c["clusterIDs"].dtype == np.int32
        assert "clusterFP" not in c
        if cluster_mode == "disk":
            assert c["fpArrayInCluster"].shape == (0,)
        else:
            assert "fpArrayInCluster" not in c
        assert g.attrs["innerClusteringThreshold"] == np.float32(0.3)
    fpgen.check_clusters(path, None)

    s = kl.FingerprintStore(path, mode="a", cluster_mode=cluster_mode)
    s.redo_clustering_write(0.5)                   # empty list and a "clusters" group: group removed
    assert sorted(pass_lines(capfd.readouterr().out)) == [(0, 2, 0), (10, 1, 1)]
    with h5py.File(path, "r") as f:
        g = f["popCountBins/popCountBin_0"]
        assert "clusters" not in g
        assert g.attrs["innerClusteringThreshold"] == np.float32(0.3)   # old value kept
    s.perform_clustering_write()                   # so bin 0 is looked at again
    assert pass_lines(capfd.readouterr().out) == [(0, 2, 0)]
    with h5py.File(path, "r") as f:
        g = f["popCountBins/popCountBin_0"]
        assert len(g["clusters/clusterIDs"]) == 0
        assert g.attrs["innerClusteringThreshold"] == np.float32(0.5)
    s.close()
    e = kl.FPSearchEngineBase(path, "disk" if cluster_mode == "disk" else "memory")
    assert e._search("0" * 1024, -1.0, 10) == [("a", 0.0)]          # popcount 0 is never found
    assert [h[0] for h in e._search(one, 0.0, 10)] == ["a"]
    e.close()


# ---------------------------------------------------------------------------
# cuda mode
# ---------------------------------------------------------------------------

def test_cuda_mode(tmp_h5, capfd, small_mols):
    s = kl.FingerprintStore(tmp_h5, mode="w", cluster_mode="cuda")
    s.append_fingerprints(small_mols[:20])
    with pytest.raises(RuntimeError, match=f"^{CUDA}$"):
        s.perform_clustering_write()
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        assert not any("clusters" in g for g in f["popCountBins"].values())

    fpgen.build_db(kl, tmp_h5, small_mols[:20], threshold=0.3)
    s = kl.FingerprintStore(tmp_h5, mode="a", cluster_mode="cuda")
    s.perform_clustering_write()                   # every bin clustered at the threshold: no work
    s.redo_clustering_write(0.3)
    with pytest.raises(RuntimeError, match=f"^{CUDA}$"):
        s.redo_clustering_write(0.4)
    with pytest.raises(RuntimeError, match=f"^{CUDA}$"):
        s.update_fingerprints([("s0", fpgen.fp_str(range(3)), "")])
    s.close()


# ---------------------------------------------------------------------------
# Loading clustered files
# ---------------------------------------------------------------------------

@pytest.fixture
def clustered(tmp_h5, small_mols):
    return fpgen.build_db(kl, tmp_h5, small_mols, threshold=0.3)


def test_load_data_in_memory(clustered, small_mols):
    """Loading in mode "r" may be repeated, representatives only or everything, and leaves the
    store answering; in the writing modes it reads nothing (the damaged-file table checks what
    a load of a damaged file raises)."""
    s = kl.FingerprintStore(clustered, mode="r")
    for reps_only in (True, False, True):
        s.load_data_in_memory(reps_only)
        assert s.num_mols == len(small_mols)
        assert s.get_smiles_for_id(small_mols[3][0]) == small_mols[3][2]
    s.close()
    with h5py.File(clustered, "a") as f:
        p = f["popCountArray"][3]
        del f[f"popCountBins/popCountBin_{p}/clusters/clusterIDs"]
    s = kl.FingerprintStore(clustered, mode="a")
    s.load_data_in_memory(False)
    s.close()
    s = kl.FingerprintStore(clustered, mode="r")
    with pytest.raises(RuntimeError, match="clusterIDs"):
        s.load_data_in_memory(False)
    s.close()
