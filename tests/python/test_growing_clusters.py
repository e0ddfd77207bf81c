"""Clusters that grow with the molecules appended to a clustered file, follow updates member
by member, and are made whole again past a share of grown members, by redo_clustering_write,
or when a file records nothing of what its clusters cover."""

import re

import h5py
import numpy as np
import pytest

import fpgen
import kelbracLib as kl

F32 = np.float32
GROWN_SHARE = 0.05          # kGrownShareLimit
WHOLE_RE = re.compile(r"^PopCount: (\d+); No\. of FPs:")
GROW_RE = re.compile(r"^PopCount: (\d+); No\. of new FPs:")


def passes(out):
    """({popcounts clustered whole}, {popcounts grown}) of the progress lines."""
    lines = out.splitlines()
    return ({int(m.group(1)) for m in map(WHOLE_RE.match, lines) if m},
            {int(m.group(1)) for m in map(GROW_RE.match, lines) if m})


def first_fit(rows, m, t):
    """Brute-force first-fit clustering of compact fingerprints (one per row) in order:
    a row joins the first cluster whose representative it scores at least t with (single
    precision, as the library scores), else starts one. Returns [(representative bits, members)]."""
    clusters = []
    for row in rows:
        bits = row[m:-1]
        pop = fpgen.popcount_words(bits)
        for c in clusters:
            common = fpgen.popcount_words(bits & c[0])
            union = pop + fpgen.popcount_words(c[0]) - common
            score = F32(common) / F32(union) if union else F32(0)
            if score >= F32(t):
                c[0] = c[0] | bits
                c[1].append(row)
                break
        else:
            clusters.append([bits.copy(), [row]])
    return clusters


def bins_of(path):
    """{popcount: (cfpData rows, clusters rows by name, clusters attributes)}."""
    out = {}
    with h5py.File(path, "r") as f:
        n = int(f.attrs["CFPSize"])
        for p in f["popCountArray"][()]:
            g = f[f"popCountBins/popCountBin_{p}"]
            c = g.get("clusters")
            data = {k: c[k][()] for k in c} if c is not None else {}
            attrs = dict(c.attrs) if c is not None else {}
            out[int(p)] = (g["cfpData"][()].reshape(-1, n), data, attrs)
    return out


def search_matches_brute_force(path, current, queries, thresholds=(0.0, 0.4, 0.7, 0.9)):
    ids = list(current)
    mat = np.array([current[i] for i in ids])
    for mode in ("memory", "disk"):
        e = kl.FPSearchEngineBase(path, mode)
        for t in thresholds:
            truths = [fpgen.exact_hits(q, mat, ids, t) for q in queries]
            batch = e._batch_search([fpgen.to_str(q) for q in queries], t, 0)
            for q, truth, b in zip(queries, truths, batch):
                fpgen.assert_hits(e._search(fpgen.to_str(q), t, 10**6), truth, 10**6, cut=True, what=f"{mode} {t}")
                fpgen.assert_hits(b, truth, 0, cut=False, what=f"{mode} batch {t}")
        e.close()


@pytest.fixture
def library(tmp_h5):
    """A clustered file of 1,200 molecules in families, and 300 more to append."""
    rng = np.random.default_rng(21)
    mat = fpgen.family_matrix(rng, 1500, pop_range=(30, 40))
    ids = [f"g{i:04d}" for i in range(len(mat))]
    return tmp_h5, ids, mat, rng


def check_grown(before, after, threshold):
    """Each bin that grew kept its clusters and added, after them, the first-fit clusters of the
    molecules appended since (brute force); returns the popcounts of the bins that grew."""
    m, _, _, n = fpgen.layout()
    grew = set()
    for p, (rows, data, attrs) in after.items():
        if p not in before or not before[p][1] or int(attrs["grownMembers"]) == 0:
            continue
        if int(attrs["grownMembers"]) == int(before[p][2].get("grownMembers", 0)):
            continue
        old, covered = before[p][1], int(before[p][2]["clusteredWords"]) // n
        k0, w0 = len(old["clusterIDs"]), len(old["fpArrayInCluster"])
        assert (data["clusterFP"][:k0 * n] == old["clusterFP"]).all(), f"bin {p}: old representatives changed"
        assert (data["fpArrayInCluster"][:w0] == old["fpArrayInCluster"]).all(), f"bin {p}: old members changed"
        new = rows[covered:]
        expect = first_fit(new[new[:, n - 1] != 0], m, threshold)
        reps = data["clusterFP"].reshape(-1, n)[k0:]
        members = data["fpArrayInCluster"][w0:].reshape(-1, n)
        assert len(reps) == len(expect), f"bin {p}: grown clusters"
        at = 0
        for r, (bits, mems) in enumerate(expect):
            assert (reps[r, m:n - 1] == bits).all(), f"bin {p}: grown representative {r}"
            assert (members[at:at + len(mems)] == np.array(mems)).all(), f"bin {p}: members of grown cluster {r}"
            at += len(mems)
        assert int(attrs["clusteredWords"]) == rows.size
        grew.add(p)
    return grew


@pytest.mark.parametrize("threshold", [0.0, 0.2, 0.5, 0.8, 1.0])
def test_grown_clusters_are_first_fit_among_the_new_molecules(library, capfd, threshold):
    path, ids, mat, _ = library
    mols = fpgen.molecules(ids, mat)
    fpgen.build_db(kl, path, mols[:1200], threshold=threshold)
    s = kl.FingerprintStore(path, mode="a")
    grew_any = False
    for a in range(1200, 1500, 20):       # 20 at a time: mostly below the share of grown members
        before = bins_of(path)
        s.append_fingerprints(mols[a:a + 20])
        capfd.readouterr()
        s.perform_clustering_write()
        whole, grown = passes(capfd.readouterr().out)
        after = bins_of(path)
        assert check_grown(before, after, threshold) == grown
        assert whole.isdisjoint(grown)
        for p in whole:
            assert int(after[p][2]["grownMembers"]) == 0 and int(after[p][2]["clusteredWords"]) == after[p][0].size
        grew_any = grew_any or bool(grown)
        fpgen.check_clusters(path, threshold)
    s.close()
    assert grew_any
    current = dict(zip(ids, mat))
    rng = np.random.default_rng(1)
    search_matches_brute_force(path, current, [mat[3], mat[1250], mat[1499], fpgen.mutate(rng, mat[1300], 2, 2)])


def test_a_bin_is_clustered_whole_once_its_grown_part_passes_the_share(tmp_h5, capfd):
    rng = np.random.default_rng(4)
    mat = fpgen.fixed_pop_family_matrix(rng, 400, 30)          # one bin
    mols = fpgen.molecules([f"s{i:03d}" for i in range(400)], mat)
    fpgen.build_db(kl, tmp_h5, mols[:200], threshold=0.3)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    grown = 0
    for a in range(200, 400):
        s.append_fingerprints([mols[a]])
        capfd.readouterr()
        s.perform_clustering_write()
        whole, grew = passes(capfd.readouterr().out)
        with h5py.File(tmp_h5, "r") as f:
            c = f["popCountBins/popCountBin_30/clusters"]
            members = len(c["memberSlots"])
            recorded = int(c.attrs["grownMembers"])
        if grown + 1 <= GROWN_SHARE * members:
            assert (whole, grew, recorded) == (set(), {30}, grown + 1)
            grown += 1
        else:                                                    # past the share: whole again
            assert (whole, grew, recorded) == ({30}, set(), 0)
            grown = 0
    s.close()
    fpgen.check_clusters(tmp_h5, 0.3)


def test_redo_clusters_everything_anew(tmp_path, capfd):
    rng = np.random.default_rng(8)
    mat = fpgen.family_matrix(rng, 1000, pop_range=(25, 35))
    mols = fpgen.molecules([f"r{i:04d}" for i in range(1000)], mat)
    grown = fpgen.build_db(kl, tmp_path / "grown.h5", mols[:900], threshold=0.3)
    s = kl.FingerprintStore(grown, mode="a")
    for a in range(900, 1000, 10):
        s.append_fingerprints(mols[a:a + 10])
        s.perform_clustering_write()
    assert any(int(attrs["grownMembers"]) for _, _, attrs in bins_of(grown).values())
    s.redo_clustering_write(0.3)                                 # the same threshold
    s.close()
    scratch = fpgen.build_db(kl, tmp_path / "scratch.h5", mols, threshold=0.3, chunk=900)
    a, b = bins_of(grown), bins_of(scratch)
    assert a.keys() == b.keys()
    for p in a:
        for name in ("clusterFP", "fpArrayInCluster", "clusterIDs", "memberSlots"):
            assert (a[p][1][name] == b[p][1][name]).all(), f"bin {p}: {name}"
        assert int(a[p][2]["grownMembers"]) == 0


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_updates_move_molecules_in_and_out_of_grown_bins(tmp_h5, capfd, cluster_mode):
    rng = np.random.default_rng(13)
    mat = fpgen.family_matrix(rng, 1400, pop_range=(30, 36))
    ids = [f"u{i:04d}" for i in range(len(mat))]
    mols = fpgen.molecules(ids, mat)
    fpgen.build_db(kl, tmp_h5, mols[:1300], threshold=0.25, cluster_mode=cluster_mode)
    current = dict(zip(ids[:1300], mat[:1300]))
    s = kl.FingerprintStore(tmp_h5, mode="a", cluster_mode=cluster_mode)
    for a in range(1300, 1400, 25):                              # grown clusters in every bin
        s.append_fingerprints(mols[a:a + 25])
        s.perform_clustering_write()
        current.update(zip(ids[a:a + 25], mat[a:a + 25]))
    for round_ in range(3):
        batch = []
        picks = rng.choice(len(ids), 40, replace=False)
        arrivals = set()                                         # bins that molecules move into
        for k, i in enumerate(picks):
            v = current[ids[i]]
            if k % 4 == 0:
                new = fpgen.mutate(rng, v, 0, 2)                 # into another (grown) bin
            elif k % 4 == 1:
                new = fpgen.mutate(rng, v, 2, 0)
            elif k % 4 == 2:
                new = fpgen.mutate(rng, v, 2, 2)                 # same bin, member replaced
            else:
                new = v
            if int(new.sum()) != int(v.sum()):
                arrivals.add(int(new.sum()))
            current[ids[i]] = new
            batch.append((ids[i], fpgen.to_str(new), f"v{round_}"))
        # Grown members (ids 1300 on) and members of the first clustering are both moved.
        assert any(int(i) >= 1300 for i in picks) and any(int(i) < 1300 for i in picks)
        capfd.readouterr()
        s.update_fingerprints(batch)
        whole, grown = passes(capfd.readouterr().out)
        # Bins that molecules only left, or whose members changed in place, are not clustered.
        assert whole | grown <= arrivals and grown
        fpgen.check_rows(tmp_h5)
        fpgen.check_clusters(tmp_h5, 0.25, exact_representatives=False)
    s.close()
    queries = [current[ids[0]], current[ids[1350]], fpgen.mutate(rng, current[ids[700]], 1, 1)]
    search_matches_brute_force(tmp_h5, current, queries)


def forget_coverage(path):
    """What a file written before clusters recorded their members looks like."""
    with h5py.File(path, "r+") as f:
        for g in f["popCountBins"].values():
            if "clusters" in g:
                c = g["clusters"]
                if "memberSlots" in c:
                    del c["memberSlots"]
                for a in ("clusteredWords", "grownMembers"):
                    if a in c.attrs:
                        del c.attrs[a]


@pytest.mark.parametrize("change", ["append", "update"])
def test_files_without_the_record_are_clustered_whole_where_they_change(tmp_h5, capfd, change):
    rng = np.random.default_rng(17)
    mat = fpgen.family_matrix(rng, 600, pop_range=(30, 34))
    ids = [f"o{i:03d}" for i in range(600)]
    mols = fpgen.molecules(ids, mat)
    fpgen.build_db(kl, tmp_h5, mols[:500], threshold=0.3)
    forget_coverage(tmp_h5)
    current = dict(zip(ids[:500], mat[:500]))
    s = kl.FingerprintStore(tmp_h5, mode="a")
    capfd.readouterr()
    s.perform_clustering_write()                                 # complete: nothing to do
    assert passes(capfd.readouterr().out) == (set(), set())
    if change == "append":
        s.append_fingerprints(mols[500:510])
        current.update(zip(ids[500:510], mat[500:510]))
        touched = {fpgen.popcount_words(np.packbits(v).view(np.uint64)) for v in mat[500:510]}
        s.perform_clustering_write()
    else:
        v = fpgen.mutate(rng, mat[3], 1, 1)
        current[ids[3]] = v
        touched = {int(mat[3].sum())}
        s.update_fingerprints([(ids[3], fpgen.to_str(v), "")])
    whole, grown = passes(capfd.readouterr().out)
    s.close()
    assert (whole, grown) == (touched, set())
    with h5py.File(tmp_h5, "r") as f:
        for p in f["popCountArray"][()]:
            assert ("memberSlots" in f[f"popCountBins/popCountBin_{p}/clusters"]) == (int(p) in touched)
    fpgen.check_clusters(tmp_h5, 0.3)
    search_matches_brute_force(tmp_h5, current, [current[ids[3]], mat[505]])


def _short_slots(c):
    c["memberSlots"].resize((len(c["memberSlots"]) - 1,))


def _covered_beyond(c):
    c.attrs.modify("clusteredWords", np.uint64(10**9))


def _float_grown(c):
    del c.attrs["grownMembers"]
    c.attrs.create("grownMembers", np.float32(0))


def _slots_as_floats(c):
    values = c["memberSlots"][()].astype(np.float64)
    del c["memberSlots"]
    c.create_dataset("memberSlots", data=values)


@pytest.mark.parametrize("damage", [_short_slots, _covered_beyond, _float_grown, _slots_as_floats])
def test_a_damaged_record_gets_the_bin_clustered_whole(tmp_h5, capfd, damage):
    rng = np.random.default_rng(23)
    mat = fpgen.fixed_pop_family_matrix(rng, 300, 30)
    ids = [f"d{i:03d}" for i in range(300)]
    mols = fpgen.molecules(ids, mat)
    fpgen.build_db(kl, tmp_h5, mols[:280], threshold=0.3)
    with h5py.File(tmp_h5, "r+") as f:
        damage(f["popCountBins/popCountBin_30/clusters"])
    current = dict(zip(ids[:290], mat[:290]))
    moved = fpgen.mutate(rng, mat[5], 0, 1)
    current[ids[5]] = moved
    s = kl.FingerprintStore(tmp_h5, mode="a")
    capfd.readouterr()
    s.update_fingerprints([(ids[5], fpgen.to_str(moved), "")])   # leaves the damaged bin
    assert passes(capfd.readouterr().out) == ({30, 31}, set())
    s.append_fingerprints(mols[280:290])                           # the record is whole again: grows
    s.perform_clustering_write()
    assert passes(capfd.readouterr().out) == (set(), {30})
    s.close()
    fpgen.check_clusters(tmp_h5, 0.3)
    search_matches_brute_force(tmp_h5, current, [mat[5], moved, mat[290]], thresholds=(0.0, 0.6))
