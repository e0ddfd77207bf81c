"""Similarity search against an independent brute-force Tanimoto, and the engine's life."""

import os
import shutil

import numpy as np
import pytest

import fpgen
import kelbracLib as kl

THRESHOLDS = [0.0, 0.15, 0.5, 0.7, 1.0, -0.5, 1.5]
BIG = 10**6
LIMITS = [0, 1, 10, BIG]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    """3000 fingerprints (1024 bits, popcounts 20..120, families of near duplicates) plus a
    few chosen ones, clustered at 0.15; queries covering exact copies, near and far ones,
    the rounding case and the empty fingerprint."""
    rng = np.random.default_rng(2024)
    mat = fpgen.family_matrix(rng, 3000, pop_range=(20, 120))
    q27 = fpgen.random_fp(rng, 27)
    holder = q27.copy()                                  # popcount 180 holding all 27 query bits
    holder[rng.choice(np.flatnonzero(~q27), size=153, replace=False)] = True
    ident41 = fpgen.random_fp(rng, 41)
    extra = np.array([holder, ident41, fpgen.mutate(rng, ident41, 1, 1)])
    mat = np.concatenate([mat, extra])
    ids = [f"m{i:05d}" for i in range(3000)] + ["round180", "ident41", "near41"]
    path = fpgen.build_db(kl, tmp_path_factory.mktemp("search") / "db.h5", fpgen.molecules(ids, mat))
    queries = [
        mat[0],                                          # stored
        fpgen.mutate(rng, mat[1], 2, 2),                 # near a family
        fpgen.random_fp(rng, 60),
        ident41,                                         # c * (1/c) would be 0.99999994; c / c is 1
        q27,
        np.zeros(1024, dtype=bool),
        fpgen.mutate(rng, mat[2], 10, 30),
        fpgen.random_fp(rng, 200),
    ]
    return {"path": path, "mat": mat, "ids": ids, "queries": queries}


def exact(db, query, threshold):
    return fpgen.exact_hits(query, db["mat"], db["ids"], threshold)


@pytest.mark.parametrize("threshold", THRESHOLDS)
def test_single_search_is_exact(engine, db, threshold):
    for qi, q in enumerate(db["queries"]):
        truth = exact(db, q, threshold)
        qs = fpgen.to_str(q)
        for limit in LIMITS:
            got = engine._search(qs, threshold, limit)
            assert all(type(i) is str and type(s) is float for i, s in got)
            fpgen.assert_hits(got, truth, limit, cut=True, what=f"query {qi}, t={threshold}, limit={limit}")
        assert engine._search(qs, threshold, -1) == []


@pytest.mark.parametrize("threshold", THRESHOLDS)
def test_batch_search_is_exact(engine, db, threshold):
    queries = [fpgen.to_str(q) for q in db["queries"]]
    batch = queries + [queries[1], queries[4]]           # repeated queries get equal lists
    truths = [exact(db, q, threshold) for q in db["queries"]]
    for limit in LIMITS + [-3]:
        res = engine._batch_search(batch, threshold, limit)
        assert len(res) == len(batch)
        for qi, truth in enumerate(truths):
            fpgen.assert_hits(res[qi], truth, limit, cut=limit > 0, what=f"query {qi}, t={threshold}, limit={limit}")
        assert res[-2] == res[1] and res[-1] == res[4]
        if limit > 0:
            singles = [engine._search(q, threshold, limit) for q in queries]
            assert res[:len(queries)] == singles


@pytest.mark.parametrize("threshold", [0.3, 0.6, 0.85])
def test_batch_groups_of_equal_popcount(engine, db, threshold):
    """Many queries of one popcount form one group that shares its scans."""
    rng = np.random.default_rng(int(threshold * 100))
    mat = db["mat"]
    rows = np.flatnonzero(mat.sum(axis=1) == 50)[:10]
    queries = [fpgen.mutate(rng, mat[r], k, k) for r, k in zip(rows, [0, 1, 2, 3, 5, 8, 1, 2, 4, 6])]
    queries += [fpgen.random_fp(rng, 50) for _ in range(3)]
    assert all(q.sum() == 50 for q in queries)
    strs = [fpgen.to_str(q) for q in queries]
    truths = [exact(db, q, threshold) for q in queries]
    for limit in (1, 3, 10, BIG):
        res = engine._batch_search(strs, threshold, limit)
        for qi, (r, truth) in enumerate(zip(res, truths)):
            fpgen.assert_hits(r, truth, limit, cut=True, what=f"query {qi}, limit {limit}")
            assert r == engine._batch_search([strs[qi]], threshold, limit)[0]
            assert r == engine._search(strs[qi], threshold, limit)


@pytest.mark.parametrize("threshold", [0.3, 0.6, 0.9])
def test_batch_groups_at_every_limit(engine, db, threshold):
    """One group of queries at limits of both signs. With a limit each list is the single
    search's. Without one a query stops once its best score reaches the bound of the bin being
    scanned: its list holds genuine hits only, the best score among them, and does not depend on
    the other queries of its group: every hit lies in a bin whose bound reaches the best score,
    and at most one hit reaches the bound of its own bin (the last one scored)."""
    rng = np.random.default_rng(7)
    mat = db["mat"]
    pop = dict(zip(db["ids"], mat.sum(axis=1)))
    rows = np.flatnonzero(mat.sum(axis=1) == 50)[:12]
    queries = [fpgen.mutate(rng, mat[r], k % 4, k % 4) for k, r in enumerate(rows)]
    queries += [fpgen.random_fp(rng, 50) for _ in range(2)]
    _, first, copies = np.unique(mat, axis=0, return_index=True, return_counts=True)
    repeated = first[copies > 1][:4]                     # stored twice: the second copy is past the stop
    assert len(repeated) > 0
    queries += [mat[r] for r in repeated]
    strs = [fpgen.to_str(q) for q in queries]
    truths = [exact(db, q, threshold) for q in queries]
    for limit in (-1, 0, 1, 3, 1000):
        res = engine._batch_search(strs, threshold, limit)
        for qi, (got, truth) in enumerate(zip(res, truths)):
            what = f"query {qi}, limit {limit}"
            if limit > 0:
                assert got == engine._search(strs[qi], threshold, limit), what
                continue
            fpgen.assert_hits(got, truth, 0, cut=False, what=what)
            assert [h[1] for h in got[:1]] == [h[1] for h in truth[:1]], f"{what}: best score"
            P = queries[qi].sum()
            bounds = [fpgen.F32(min(pop[i], P)) / fpgen.F32(max(pop[i], P)) for i, _ in got]
            assert all(b >= fpgen.F32(got[0][1]) for b in bounds), f"{what}: a bin past the best score"
            assert sum(fpgen.F32(s) >= b for (_, s), b in zip(got, bounds)) <= 1, f"{what}: hits past the stop"
            assert got == engine._batch_search([strs[qi]], threshold, limit)[0], what


@pytest.mark.parametrize("threshold", [float("nan"), float("inf"), float("-inf"), 1e-30, 0.9999999])
def test_unusual_thresholds(engine, db, threshold):
    for q in db["queries"][:4]:
        truth = exact(db, q, threshold)
        qs = fpgen.to_str(q)
        for limit in (1, BIG):
            fpgen.assert_hits(engine._search(qs, threshold, limit), truth, limit, cut=True)
            fpgen.assert_hits(engine._batch_search([qs], threshold, limit)[0], truth, limit, cut=True)


def test_rounding_case(engine, db):
    q = fpgen.to_str(db["queries"][4])
    assert db["queries"][4].sum() == 27
    t = np.float32(0.15)
    assert np.float32(27) / np.float32(180) == t                         # the score equals the threshold
    single = dict(engine._search(q, 0.15, BIG))
    (batch,) = engine._batch_search([q], 0.15, BIG)
    assert single["round180"] == float(t)
    assert dict(batch)["round180"] == float(t)
    assert ("round180", float(t)) in engine._search(q, 0.15, 1000)


def test_identical_fingerprint_scores_one(engine, db):
    q = fpgen.to_str(db["queries"][3])
    assert engine._search(q, 1.0, 10) == [("ident41", 1.0)]
    assert engine._batch_search([q], 1.0, 10) == [[("ident41", 1.0)]]
    assert engine._search(q, 0.95, 1) == [("ident41", 1.0)]


# Popcounts c for which c * (1/c) rounds below 1 in single precision.
SHY_POPCOUNTS = [41, 47, 55, 61, 82, 83, 94, 97, 107, 109, 110, 115]


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_every_identical_fingerprint_is_found_at_one(tmp_h5, mode):
    rng = np.random.default_rng(41)
    mat = np.array([fpgen.random_fp(rng, c) for c in SHY_POPCOUNTS])
    ids = [f"p{c}" for c in SHY_POPCOUNTS]
    fpgen.build_db(kl, tmp_h5, fpgen.molecules(ids, mat))
    e = kl.FPSearchEngineBase(tmp_h5, mode)
    queries = [fpgen.to_str(v) for v in mat]
    assert [e._search(q, 1.0, 10) for q in queries] == [[(i, 1.0)] for i in ids]
    assert e._batch_search(queries, 1.0, 10) == [[(i, 1.0)] for i in ids]
    e.close()


@pytest.mark.parametrize("mode", ["", "Disk", "MEMORY", "memory ", "anything"])
def test_other_mode_strings_search_in_memory(db, mode):
    e = kl.FPSearchEngineBase(db["path"], mode)
    for q in db["queries"][:3]:
        fpgen.assert_hits(e._search(fpgen.to_str(q), 0.3, BIG), exact(db, q, 0.3), BIG, cut=True)
    e.close()


@pytest.mark.parametrize("mode, reps_only", [("memory", True), ("disk", False)])
def test_search_follows_a_reload_of_the_engines_store(db, mode, reps_only):
    # Reloading through fp_store switches where members come from (file or memory) under
    # the engine: searches must follow, not read arrays that are gone.
    e = kl.FPSearchEngineBase(db["path"], mode)
    e.fp_store.load_data_in_memory(reps_only)
    for q in db["queries"][:3]:
        query = fpgen.to_str(q)
        fpgen.assert_hits(e._search(query, 0.3, BIG), exact(db, q, 0.3), BIG, cut=True)
        assert e._batch_search([query], 0.3, BIG) == [e._search(query, 0.3, BIG)]
    e.close()


def test_engine_properties(engine, db):
    assert engine.num_mols == len(db["ids"])
    s = engine.fp_store
    assert isinstance(s, kl.FingerprintStore)
    assert (s.num_mols, s.mol_id_max_chars, s.fp_bits_size, s.fp_params_json, s.info) == \
        (len(db["ids"]), 15, 1024, "{}", "test")
    assert s.inner_clustering_threshold == np.float32(0.15)
    assert s.get_smiles_for_id("m00007") == "C7"
    assert engine.fp_store is not None


@pytest.mark.parametrize("query", [
    "1" * 1023, "0" * 1025, "", "0" * 512,
    "2" + "0" * 1023, "0" * 1023 + "x", " " + "1" * 1023, "0" * 500 + "+" + "0" * 523,
])
def test_invalid_queries(engine, query):
    good = "0" * 1024
    with pytest.raises(ValueError):
        engine._search(query, 0.5, 10)
    with pytest.raises(ValueError):
        engine._batch_search([good, query, good], 0.5, 10)


def test_argument_conversion(engine, db):
    q = fpgen.to_str(db["queries"][0])
    assert engine._search(q, 1, 5) == engine._search(q, 1.0, 5)
    assert engine._batch_search([], 0.5, 10) == []
    assert engine._batch_search((q,), 0.5, 10) == [engine._search(q, 0.5, BIG)]
    for bad in [lambda: engine._search(q, 0.5, 2**31), lambda: engine._search(q, "0.5", 1),
                lambda: engine._search(q, 0.5, 1.5), lambda: engine._batch_search(q, 0.5, 1),
                lambda: engine._search(None, 0.5, 1), lambda: engine._search(q, 0.5)]:
        with pytest.raises(TypeError):
            bad()


# ---------------------------------------------------------------------------
# Other layouts and ids
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("max_chars, fp_bits, id_len", [(63, 512, 63), (7, 256, 7), (0, 128, 0), (15, 1024, 15)])
def test_other_layouts(tmp_h5, max_chars, fp_bits, id_len):
    rng = np.random.default_rng(max_chars + fp_bits)
    mat = fpgen.family_matrix(rng, 400, nbits=fp_bits, pop_range=(4, fp_bits // 8))
    ids = [f"{i:05d}".rjust(id_len, "x")[-id_len:] if id_len else "" for i in range(len(mat))]
    fpgen.build_db(kl, tmp_h5, fpgen.molecules(ids, mat), mol_id_max_chars=max_chars, fp_bits=fp_bits,
                   threshold=0.4)
    queries = [mat[3], fpgen.mutate(rng, mat[4], 3, 3), fpgen.random_fp(rng, fp_bits // 10, fp_bits)]
    for mode in ("memory", "disk"):
        e = kl.FPSearchEngineBase(tmp_h5, mode)
        assert e.fp_store.fp_bits_size == fp_bits
        for q in queries:
            truth = fpgen.exact_hits(q, mat, ids, 0.2)
            if id_len:
                fpgen.assert_hits(e._search(fpgen.to_str(q), 0.2, BIG), truth, BIG, cut=True)
                fpgen.assert_hits(e._batch_search([fpgen.to_str(q)], 0.2, 5)[0], truth, 5, cut=True)
            else:   # every id is "": compare the scores
                got = e._search(fpgen.to_str(q), 0.2, BIG)
                assert [s for _, s in got] == [s for _, s in truth]
        with pytest.raises(ValueError):
            e._search("1" * (fp_bits + 64), 0.2, 1)
        e.close()


def test_dense_fingerprints(tmp_h5):
    rng = np.random.default_rng(9)
    mat = np.concatenate([np.ones((2, 1024), bool), fpgen.family_matrix(rng, 200, pop_range=(900, 1023))])
    ids = [f"d{i:03d}" for i in range(len(mat))]
    fpgen.build_db(kl, tmp_h5, fpgen.molecules(ids, mat), threshold=0.9)
    queries = [mat[0], mat[5], fpgen.random_fp(rng, 1000), fpgen.random_fp(rng, 3)]
    for mode in ("memory", "disk"):
        e = kl.FPSearchEngineBase(tmp_h5, mode)
        for t in (0.0, 0.95, 1.0):
            res = e._batch_search([fpgen.to_str(q) for q in queries], t, BIG)
            for q, r in zip(queries, res):
                truth = fpgen.exact_hits(q, mat, ids, t)
                fpgen.assert_hits(e._search(fpgen.to_str(q), t, BIG), truth, BIG, cut=True)
                fpgen.assert_hits(r, truth, BIG, cut=True)
        assert e._search("1" * 1024, 1.0, 10) == [("d000", 1.0), ("d001", 1.0)]
        e.close()


def test_repeated_ids_are_all_returned(tmp_h5):
    a = fpgen.fp_str(range(20))
    b = fpgen.fp_str(range(1, 21))
    fpgen.build_db_with_repeated_ids(kl, tmp_h5, [("same", a, "1"), ("same", b, "2"),
                                                  ("other", fpgen.fp_str(range(500, 520)), "")])
    for mode in ("memory", "disk"):
        e = kl.FPSearchEngineBase(tmp_h5, mode)
        s19 = float(np.float32(19) / np.float32(21))
        assert e._search(a, 0.5, 10) == [("same", 1.0), ("same", s19)]
        assert e._batch_search([a], 0.5, 10) == [[("same", 1.0), ("same", s19)]]
        e.close()


# ---------------------------------------------------------------------------
# Empty and unclustered databases
# ---------------------------------------------------------------------------

def test_empty_database(tmp_h5):
    kl.FingerprintStore(tmp_h5, mode="w").close()
    for mode in ("memory", "disk"):
        e = kl.FPSearchEngineBase(tmp_h5, mode)
        assert e.num_mols == 0
        for t in (-1.0, 0.0, 0.5):
            assert e._search("1" * 1024, t, 10) == []
            assert e._search("0" * 1024, t, 10) == []
            assert e._batch_search(["1" * 1024, "0" * 1024], t, 10) == [[], []]
        e.close()


def test_unclustered_database_finds_nothing(tmp_h5):
    fpgen.build_db(kl, tmp_h5, [("a", fpgen.fp_str(range(10)), "")], cluster=False)
    for mode in ("memory", "disk"):
        e = kl.FPSearchEngineBase(tmp_h5, mode)
        assert e.num_mols == 1
        assert e._search(fpgen.fp_str(range(10)), 0.0, 10) == []
        assert e._batch_search([fpgen.fp_str(range(10))], 0.0, 10) == [[]]
        e.close()


# ---------------------------------------------------------------------------
# Engine life
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_engine_after_close(db, tmp_path, mode):
    path = str(tmp_path / "copy.h5")
    shutil.copyfile(db["path"], path)               # other engines hold the shared file open
    e = kl.FPSearchEngineBase(path, mode)
    store = e.fp_store
    q = fpgen.to_str(db["queries"][0])
    assert e._search(q, 0.9, 1)
    e.close()
    assert e.fp_store is None
    for call in (lambda: e.num_mols, lambda: e._search(q, 0.5, 10), lambda: e._batch_search([q], 0.5, 10),
                 lambda: e._batch_search([], 0.5, 10)):
        with pytest.raises(RuntimeError):
            call()
    e.close()
    for call in (store.magic_number_exists, lambda: store.get_smiles_for_id("m00001"),
                 store.build_mol_id_to_index_map, lambda: store.load_data_in_memory(False)):
        with pytest.raises(RuntimeError):
            call()
    e = None                                        # the store view outlives the engine variable
    with pytest.raises(RuntimeError):
        store.magic_number_exists()
    # the file is released: it can be written again
    s = kl.FingerprintStore(path, mode="a")
    s.close()


def test_engine_keeps_working_after_its_store_object_is_dropped(db):
    s = kl.FPSearchEngineBase(db["path"]).fp_store   # keeps its engine alive
    assert s.num_mols == len(db["ids"]) and s.get_smiles_for_id("m00002") == "C2"
    del s
    e = kl.FPSearchEngineBase(db["path"])
    s = e.fp_store
    del s
    q = db["queries"][1]
    fpgen.assert_hits(e._search(fpgen.to_str(q), 0.5, BIG), exact(db, q, 0.5), BIG, cut=True)
    e.close()


def test_missing_database(tmp_path):
    for path in (tmp_path / "missing.h5", tmp_path / "no" / "dir" / "x.h5"):
        with pytest.raises(kl.FileNotFoundError) as info:
            kl.FPSearchEngineBase(str(path))
        assert str(info.value) == f"Database file not found: '{path}'"
        assert isinstance(info.value, FileNotFoundError) and isinstance(info.value, OSError)
        assert not os.path.exists(path)
        with pytest.raises(FileNotFoundError):
            kl.FPSearchEngineBase(str(path), "disk")


def test_directory_is_not_a_database(tmp_path):
    with pytest.raises(RuntimeError):
        kl.FPSearchEngineBase(str(tmp_path))


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_ties_at_the_limit_go_to_the_smaller_id(tmp_h5, mode):
    """Equal scores from two bins with the same bound (0.8): the best hit by id wins, although
    the bin searched first holds the larger id."""
    q = set(range(40))
    mols = [("z", fpgen.fp_str(range(32)), ""),                   # bin 32: 32 / 40
            ("a", fpgen.fp_str(q | set(range(100, 110))), ""),    # bin 50: 40 / 50
            ("far", fpgen.fp_str(range(500, 540)), "")]
    fpgen.build_db(kl, tmp_h5, mols)
    e = kl.FPSearchEngineBase(tmp_h5, mode)
    qs = fpgen.fp_str(q)
    s8 = float(np.float32(0.8))
    for t in (0.5, 0.8):
        assert e._search(qs, t, 1) == [("a", s8)]
        assert e._search(qs, t, 2) == [("a", s8), ("z", s8)]
        assert e._batch_search([qs, fpgen.fp_str(range(500, 540)), qs], t, 1) == [[("a", s8)], [("far", 1.0)],
                                                                                 [("a", s8)]]
    e.close()
