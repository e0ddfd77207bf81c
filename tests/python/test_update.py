"""update_fingerprints: moves between bins, rewrites in place, new molecules, re-clustering."""

import re

import h5py
import numpy as np
import pytest

import fpgen
import kelbracLib as kl

N = 19
POP_RE = re.compile(r"^PopCount: (\d+);")


def fp(*ranges):
    bits = set()
    for r in ranges:
        bits |= set(r)
    return fpgen.fp_str(bits)


START = {"p5": fp(range(5)), "a12": fp(range(100, 112)), "b12": fp(range(200, 212)),
         "c12": fp(range(300, 312))}


@pytest.fixture
def small(tmp_h5, capfd):
    fpgen.build_db(kl, tmp_h5, [(k, v, f"S-{k}") for k, v in START.items()], threshold=0.3)
    capfd.readouterr()
    return tmp_h5


def rows_by_id(path):
    """{id: (row, popcount, SMILES)}; where a row's fingerprint lies in its bin is the store's
    business (fpgen.check_rows checks that every row points at its own fingerprint)."""
    with h5py.File(path, "r") as f:
        rows = f["MoleculeDataTable"][()]
    return {r["ID"].decode(): (i, int(r["popcount"]), r["SMILES"].decode()) for i, r in enumerate(rows)}


def stored_cfp(path, mol_id):
    """The compact fingerprint the molecule's row points at."""
    with h5py.File(path, "r") as f:
        for r in f["MoleculeDataTable"][()]:
            if r["ID"].decode() == mol_id:
                o = int(r["fpIndex"])
                return f[f"popCountBins/popCountBin_{int(r['popcount'])}/cfpData"][o:o + N].tolist()
    raise KeyError(mol_id)


def bin_words(path, p):
    with h5py.File(path, "r") as f:
        return f[f"popCountBins/popCountBin_{p}/cfpData"][()]


def popcounts(path):
    with h5py.File(path, "r") as f:
        return f["popCountArray"][()].tolist()


def clustered_bins(out):
    """Popcounts of the "PopCount: " lines of one update, checking the frame lines."""
    ls = [ln for ln in out.splitlines() if ln and not ln.startswith(" Building map") and "finished building" not in ln
          and not ln.startswith("Update: ")]  # the batch's summary line
    assert ls[0] == "Performing inner clustering ..." and ls[-1].startswith(" ... inner clustering done."), ls
    return [int(POP_RE.match(ln).group(1)) for ln in ls[1:-1]]


def update(path, batch, cluster_mode="memory"):
    s = kl.FingerprintStore(path, mode="a", cluster_mode=cluster_mode)
    s.update_fingerprints(batch)
    s.close()


def check_all(path, threshold=0.3):
    fpgen.check_rows(path)
    # Members that an update changes or removes leave their bits in the representatives.
    return fpgen.check_clusters(path, threshold, exact_representatives=False)


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_move_to_a_new_bin(small, capfd, cluster_mode):
    before = rows_by_id(small)
    idx = before["c12"][0]
    new = fp(range(300, 315))
    update(small, [("c12", new, "new")], cluster_mode)
    out, err = capfd.readouterr()
    assert clustered_bins(out) == [15]                        # bin 12's clusters follow the move
    assert stored_cfp(small, "c12") == fpgen.cfp("c12", new).tolist()
    assert fpgen.cfp("c12", START["c12"]).tolist() not in bin_words(small, 12).reshape(-1, N).tolist()
    after = rows_by_id(small)
    assert after["c12"] == (idx, 15, "new")
    assert {k: v for k, v in after.items() if k != "c12"} == {k: v for k, v in before.items() if k != "c12"}
    assert popcounts(small) == [5, 12, 15]
    counts = check_all(small)
    assert counts[12] >= 1 and counts[15] == 1
    s = kl.FingerprintStore(small, mode="r")
    assert s.num_mols == 4 and s.get_smiles_for_id("c12") == "new"
    s.close()
    e = kl.FPSearchEngineBase(small, cluster_mode)
    assert e._search(new, 0.99, 5) == [("c12", 1.0)]
    assert e._search(START["c12"], 0.99, 5) == []
    e.close()


def test_move_into_an_existing_bin_and_empty_the_old_one(small, capfd):
    update(small, [("p5", fp(range(50, 62)), "x")])          # bin 5 loses its only molecule
    assert clustered_bins(capfd.readouterr().out) == [5, 12]
    assert rows_by_id(small)["p5"][1] == 12
    assert stored_cfp(small, "p5") == fpgen.cfp("p5", fp(range(50, 62))).tolist()
    assert popcounts(small) == [5, 12]                        # bins are never removed
    with h5py.File(small, "r") as f:
        g = f["popCountBins/popCountBin_5"]
        assert "clusters" not in g                            # no clusters left: group removed
        assert g.attrs["innerClusteringThreshold"] == np.float32(0.3)
    counts = check_all(small)
    assert counts[5] == 0 and counts[12] >= 1
    e = kl.FPSearchEngineBase(small, "disk")
    assert e._search(fp(range(50, 62)), 0.9, 5) == [("p5", 1.0)]
    assert e._search(fp(range(5)), 0.5, 10) == []             # the old fingerprint is gone
    e.close()


def test_rewrite_in_place(small, capfd):
    before = rows_by_id(small)
    new = fp(range(150, 162))
    update(small, [("a12", new, "S-a12")])
    assert clustered_bins(capfd.readouterr().out) == []           # the member is replaced in place
    assert stored_cfp(small, "a12") == fpgen.cfp("a12", new).tolist()
    assert rows_by_id(small) == before
    check_all(small)
    e = kl.FPSearchEngineBase(small)
    assert e._search(new, 0.99, 5) == [("a12", 1.0)]
    e.close()


def test_new_smiles_with_unchanged_popcount_is_stored(small, capfd):
    before = rows_by_id(small)
    update(small, [("b12", fp(range(200, 212)), "CHANGED"), ("a12", fp(range(101, 113)), "ALSO")])
    after = rows_by_id(small)
    assert after["b12"] == before["b12"][:2] + ("CHANGED",)
    assert after["a12"] == before["a12"][:2] + ("ALSO",)
    assert stored_cfp(small, "b12") == fpgen.cfp("b12", START["b12"]).tolist()
    assert stored_cfp(small, "a12") == fpgen.cfp("a12", fp(range(101, 113))).tolist()
    s = kl.FingerprintStore(small, mode="r")
    assert (s.get_smiles_for_id("b12"), s.get_smiles_for_id("a12")) == ("CHANGED", "ALSO")
    s.close()


def test_identical_fingerprint_changes_nothing(small, capfd):
    snap = fpgen.snapshot(small)
    update(small, [("b12", START["b12"], "S-b12")])
    assert clustered_bins(capfd.readouterr().out) == []
    after = fpgen.snapshot(small)
    def data(sn):   # the lookup may leave a stored id map behind
        return {k: v.get("data") for k, v in sn.items() if k != "MolIdIndexTable"}
    assert data(after) == data(snap)
    check_all(small)


def test_mixed_stored_and_new(small, capfd):
    update(small, [("n7", fp(range(7)), "NEW"), ("a12", fp(range(100, 113)), "A13"),
                   ("n13", fp(range(500, 513)), "N13")])
    out, err = capfd.readouterr()
    assert clustered_bins(out) == [7, 13]
    assert "Update: 2 new molecule(s), 1 replaced" in out.splitlines()  # one line, not one per id
    assert "not found" not in out + err
    rows = rows_by_id(small)
    assert rows["a12"][1:] == (13, "A13")
    assert (rows["n7"], rows["n13"]) == ((4, 7, "NEW"), (5, 13, "N13"))  # new rows after the stored ones
    assert popcounts(small) == [5, 7, 12, 13]
    check_all(small)


def test_new_molecules_are_stored_in_the_order_given(small, capfd):
    # Popcounts descending, a stored molecule and a repeated new id among them: the new rows
    # follow the stored ones in the order of the ids' last occurrences.
    update(small, [("z40", fp(range(40)), "Z"), ("y30", fp(range(30)), "Y1"), ("p5", fp(range(6)), "P"),
                   ("x20", fp(range(20)), "X"), ("y30", fp(range(31)), "Y2"), ("w1", fp(range(1)), "W")])
    rows = rows_by_id(small)
    assert sorted(rows, key=lambda k: rows[k][0]) == ["p5", "a12", "b12", "c12", "z40", "x20", "y30", "w1"]
    assert rows["y30"][1:] == (31, "Y2")
    check_all(small)


def test_molecules_swapping_bins(small, capfd):
    before = rows_by_id(small)
    update(small, [("a12", fp(range(100, 105)), "a5"), ("p5", fp(range(0, 12)), "p12"),
                   ("b12", fp(range(200, 205)), "b5")])
    assert clustered_bins(capfd.readouterr().out) == [5, 12]
    rows = rows_by_id(small)
    assert rows["p5"] == (before["p5"][0], 12, "p12")
    assert (rows["a12"][1], rows["b12"][1]) == (5, 5)
    counts = check_all(small)
    assert set(counts) == {5, 12} and counts[5] >= 1 and counts[12] >= 1
    e = kl.FPSearchEngineBase(small)
    assert e._search(fp(range(100, 105)), 0.99, 5) == [("a12", 1.0)]
    assert e._search(fp(range(0, 12)), 0.99, 5) == [("p5", 1.0)]
    assert e._search(START["a12"], 0.99, 5) == []
    e.close()


def test_empty_update(small, capfd):
    snap = fpgen.snapshot(small)
    update(small, [])
    out, err = capfd.readouterr()
    assert clustered_bins(out) == []
    assert [ln for ln in out.splitlines() if ln][0] == "Performing inner clustering ..."
    assert len([ln for ln in out.splitlines() if ln]) == 2
    assert fpgen.snapshot(small) == snap


def test_popcount_zero_counts_as_not_stored(small, capfd):
    update(small, [("a12", "0" * 1024, "gone")])
    assert clustered_bins(capfd.readouterr().out) == [0]
    rows = rows_by_id(small)
    assert rows["a12"][1] == 0
    assert popcounts(small) == [0, 5, 12]
    check_all(small)
    s = kl.FingerprintStore(small, mode="a")
    assert s.get_smiles_for_id("a12") == ""
    s.update_fingerprints([("a12", fp(range(9)), "back")])   # appended as a further row
    assert s.num_mols == 5
    assert s.get_smiles_for_id("a12") == "back"
    s.close()
    rows = rows_by_id(small)
    assert rows["a12"] == (4, 9, "back")
    with h5py.File(small, "r") as f:
        ids = [x.decode() for x in f["MoleculeDataTable"]["ID"]]
    assert ids.count("a12") == 2
    check_all(small)
    e = kl.FPSearchEngineBase(small)
    assert [h[0] for h in e._search(fp(range(9)), -1.0, 100)].count("a12") == 1
    e.close()


def test_repeated_ids_last_occurrence_wins(small, capfd):
    update(small, [("b12", fp(range(200, 214)), "first"), ("c12", fp(range(300, 311)), "c"),
                   ("b12", fp(range(200, 216)), "second")])
    assert clustered_bins(capfd.readouterr().out) == [11, 16]
    rows = rows_by_id(small)
    assert rows["b12"][1:] == (16, "second")
    assert len(rows) == 4
    assert popcounts(small) == [5, 11, 12, 16]
    with h5py.File(small, "r") as f:
        assert "popCountBin_14" not in f["popCountBins"]
    check_all(small)


@pytest.mark.parametrize("stored_map", [False, True], ids=["map-built-by-update", "map-built-before"])
def test_one_map_build_per_update(small, capfd, stored_map):
    """The id map is built at most once per store: by the first update when the store has none
    yet, never again; any stored copy left in the file matches the rows."""
    moves = [("a12", fp(range(100, 120)), ""), ("b12", fp(range(200, 221)), ""), ("c12", fp(range(300, 322)), ""),
             ("p5", fp(range(6)), "")]
    with h5py.File(small, "a") as f:
        del f["MolIdIndexTable"]
    s = kl.FingerprintStore(small, mode="a")
    if stored_map:
        s.build_mol_id_index_table()                  # a stored copy that the update makes stale
    capfd.readouterr()
    s.update_fingerprints(moves)
    out = capfd.readouterr().out
    assert out.count(" Building map for molecule Id to index") == (0 if stored_map else 1)
    s.update_fingerprints([("a12", fp(range(100, 125)), "again")])
    assert " Building map" not in capfd.readouterr().out
    assert s.get_smiles_for_id("a12") == "again"
    s.close()
    rows = rows_by_id(small)
    with h5py.File(small, "r") as f:
        assert ("MolIdIndexTable" in f) == stored_map
        if stored_map:
            copy = {r["ID"].decode(): int(r["index"]) for r in f["MolIdIndexTable"][()]}
            assert copy == {k: v[0] for k, v in rows.items()}
    s = kl.FingerprintStore(small, mode="r")
    assert [s.get_smiles_for_id(k) for k in ("a12", "b12", "c12", "p5")] == ["again", "", "", ""]
    s.close()
    assert {k: v[1] for k, v in rows.items()} == {"a12": 25, "b12": 21, "c12": 22, "p5": 6}
    check_all(small)


# ---------------------------------------------------------------------------
# Search after updates
# ---------------------------------------------------------------------------

def test_search_after_update_is_exact(tmp_h5, capfd):
    rng = np.random.default_rng(77)
    mat = fpgen.family_matrix(rng, 1500, pop_range=(20, 100))
    ids = [f"u{i:04d}" for i in range(len(mat))]
    fpgen.build_db(kl, tmp_h5, fpgen.molecules(ids, mat), threshold=0.2)
    current = dict(zip(ids, mat))
    batch = []
    picks = rng.permutation(len(ids))
    for k, i in enumerate(picks[:150]):
        v = current[ids[i]]
        if k < 60:
            new = fpgen.mutate(rng, v, int(rng.integers(0, 4)), int(rng.integers(4, 9)))    # moves up
        elif k < 80:
            new = fpgen.mutate(rng, v, int(rng.integers(4, 9)), int(rng.integers(0, 3)))    # moves down
        elif k < 130:
            new = fpgen.mutate(rng, v, 3, 3)                                               # same popcount
        else:
            new = v                                                                        # identical
        batch.append((ids[i], fpgen.to_str(new), "upd"))
        current[ids[i]] = new
    for j in range(30):
        nid = f"new{j:02d}"
        current[nid] = fpgen.mutate(rng, mat[picks[200 + j]], 1, 1)
        batch.append((nid, fpgen.to_str(current[nid]), "fresh"))
    for cluster_mode in ("memory", "disk"):
        update(tmp_h5, batch[:90] if cluster_mode == "memory" else batch[90:], cluster_mode)
    check_all(tmp_h5, 0.2)
    all_ids = list(current)
    all_mat = np.array([current[i] for i in all_ids])
    queries = [current[batch[0][0]], current[batch[100][0]], current["new03"],
               fpgen.mutate(rng, current[batch[10][0]], 2, 2), fpgen.random_fp(rng, 50)]
    for mode in ("memory", "disk"):
        e = kl.FPSearchEngineBase(tmp_h5, mode)
        assert e.num_mols == 1530
        for t in (0.0, 0.3, 0.75):
            truths = [fpgen.exact_hits(q, all_mat, all_ids, t) for q in queries]
            res = e._batch_search([fpgen.to_str(q) for q in queries], t, 3)
            for q, truth, r in zip(queries, truths, res):
                for limit in (3, 10**6):
                    fpgen.assert_hits(e._search(fpgen.to_str(q), t, limit), truth, limit, cut=True,
                                      what=f"{mode} t={t} limit={limit}")
                fpgen.assert_hits(r, truth, 3, cut=False, what=f"{mode} batch t={t}")
        e.close()


# ---------------------------------------------------------------------------
# The id map across updates, and files holding repeated ids
# ---------------------------------------------------------------------------

def test_build_mol_id_index_table_after_an_update_writes_the_table(small, capfd):
    with h5py.File(small, "a") as f:
        del f["MolIdIndexTable"]
    s = kl.FingerprintStore(small, mode="a")
    s.update_fingerprints([("a12", fp(range(100, 120)), "moved"), ("new", fp(range(7)), "N")])
    s.build_mol_id_index_table()
    s.close()
    rows = rows_by_id(small)
    with h5py.File(small, "r") as f:
        copy = {r["ID"].decode(): int(r["index"]) for r in f["MolIdIndexTable"][()]}
    assert copy == {k: v[0] for k, v in rows.items()}
    capfd.readouterr()
    s = kl.FingerprintStore(small, mode="r")
    assert s.get_smiles_for_id("a12") == "moved"
    s.close()
    assert capfd.readouterr().out == ""                         # loaded, not rebuilt


def test_update_of_a_repeated_id_rewrites_its_last_row(tmp_h5, capfd):
    """A file written by other means may hold an id twice: it opens and searches, and an update
    of that id rewrites its last row only."""
    first, last, other = fp(range(20)), fp(range(1, 21)), fp(range(500, 530))
    fpgen.build_db_with_repeated_ids(kl, tmp_h5, [("same", first, "1"), ("same", last, "2"), ("x", other, "")],
                                     threshold=0.3)
    update(tmp_h5, [("same", fp(range(600, 640)), "3")])
    with h5py.File(tmp_h5, "r") as f:
        rows = f["MoleculeDataTable"][()]
    assert [(r["ID"], r["SMILES"]) for r in rows] == [(b"same", b"1"), (b"same", b"3"), (b"x", b"")]
    check_all(tmp_h5)
    for mode in ("memory", "disk"):
        e = kl.FPSearchEngineBase(tmp_h5, mode)
        assert e._search(first, 1.0, 10) == [("same", 1.0)]            # the earlier row stays
        assert e._search(last, 1.0, 10) == []
        assert e._search(fp(range(600, 640)), 1.0, 10) == [("same", 1.0)]
        e.close()


def test_rows_in_many_compressed_chunks_are_rewritten_where_they_lie(tmp_h5, capfd):
    # 2,500 rows make three deflated chunks of 1,000; the update reads and rewrites only the
    # chunks of its rows, which h5py (a reader of its own) then inflates like any other.
    rng = np.random.default_rng(7)
    n = 2500
    mols = [(f"m{i}", fpgen.to_str(fpgen.random_fp(rng, 20 + i % 40)), f"C{i}") for i in range(n)]
    fpgen.build_db(kl, tmp_h5, mols, threshold=0.3)
    before = rows_by_id(tmp_h5)
    picks = [0, 999, 1000, 1001, 1998, 2499]
    batch = [(f"m{i}", fpgen.to_str(fpgen.random_fp(rng, 70 + i % 2)), f"N{i}" if i % 2 else f"C{i}")
             for i in picks]
    capfd.readouterr()
    update(tmp_h5, batch)
    after = rows_by_id(tmp_h5)
    assert len(after) == n
    for (mol_id, bits, smiles) in batch:
        row, pop, stored_smiles = after[mol_id]
        assert (row, pop, stored_smiles) == (before[mol_id][0], bits.count("1"), smiles)
    changed = {m[0] for m in batch}
    assert {k: v for k, v in after.items() if k not in changed} == \
        {k: v for k, v in before.items() if k not in changed}
    check_all(tmp_h5)
