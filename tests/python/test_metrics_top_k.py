"""Dice, cosine and Tversky searches, k nearest neighbours, counting and stored fingerprints,
against an independent brute force over the same bit strings."""

import numpy as np
import pytest

import fpgen
import kelbracLib as kl

BIG = 10**6
METRICS = [("tanimoto", 1.0, 1.0), ("dice", 1.0, 1.0), ("cosine", 1.0, 1.0), ("tversky", 0.7, 0.3),
           ("tversky", 1.0, 0.0), ("tversky", 0.0, 1.0), ("tversky", 0.5, 0.5)]
METRIC_IDS = [f"{m}-{a}-{b}" for m, a, b in METRICS]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    """1500 fingerprints in families of near duplicates, plus 12 copies of one fingerprint
    under ids in scrambled order (ties that only the id can order); queries: stored, near,
    far, sparse and dense ones."""
    rng = np.random.default_rng(23)
    mat = fpgen.family_matrix(rng, 1500, pop_range=(15, 110))
    twin = fpgen.random_fp(rng, 44)
    mat = np.concatenate([mat, np.array([twin] * 12)])
    ids = [f"m{i:05d}" for i in range(1500)] + [f"twin{k:02d}" for k in rng.permutation(12)]
    path = fpgen.build_db(kl, tmp_path_factory.mktemp("metrics") / "db.h5", fpgen.molecules(ids, mat))
    queries = [mat[0], fpgen.mutate(rng, mat[1], 3, 2), fpgen.random_fp(rng, 60), twin,
               fpgen.mutate(rng, twin, 2, 0), fpgen.random_fp(rng, 8), fpgen.random_fp(rng, 180)]
    return {"path": path, "mat": mat, "ids": ids, "queries": queries}


@pytest.mark.parametrize("metric", METRICS, ids=METRIC_IDS)
def test_threshold_search_and_count_are_exact(engine, db, metric):
    name, a, b = metric
    queries = [fpgen.to_str(q) for q in db["queries"]]
    for t in [0.0, 0.3, 0.55, 0.8, 1.0]:
        batch = kl._batch_search_metric(engine, queries, t, 10, name, a, b)
        for qi, q in enumerate(db["queries"]):
            truth = fpgen.exact_hits(q, db["mat"], db["ids"], t, name, a, b)
            what = f"{metric} t={t} query #{qi}"
            fpgen.assert_hits(kl._search_metric(engine, queries[qi], t, BIG, name, a, b), truth, BIG, cut=True, what=what)
            fpgen.assert_hits(kl._search_metric(engine, queries[qi], t, 10, name, a, b), truth, 10, cut=True, what=what)
            fpgen.assert_hits(batch[qi], truth, 10, cut=True, what=what + " (batch)")
            assert kl._count(engine, queries[qi], t, name, a, b) == len(truth), what


@pytest.mark.parametrize("metric", METRICS, ids=METRIC_IDS)
def test_top_k_is_the_head_of_a_full_scan(engine, db, metric):
    name, a, b = metric
    queries = [fpgen.to_str(q) for q in db["queries"]]
    for t in [0.0, 0.5]:
        truths = [fpgen.exact_hits(q, db["mat"], db["ids"], t, name, a, b) for q in db["queries"]]
        for k in [1, 5, 11, 60, len(db["ids"]) + 5]:
            batch = kl._batch_top_k(engine, queries, k, t, name, a, b)
            for qi, truth in enumerate(truths):
                what = f"{metric} t={t} k={k} query #{qi}"
                assert kl._top_k(engine, queries[qi], k, t, name, a, b) == truth[:k], what
                assert batch[qi] == truth[:k], what + " (batch)"


def test_top_k_breaks_ties_by_id(engine, db):
    twin = fpgen.to_str(db["queries"][3])
    hits = kl._top_k(engine, twin, 5)
    assert hits == [(f"twin{k:02d}", 1.0) for k in range(5)]
    # The same list as the threshold search cut at k, and the same in a batch with others.
    assert hits == engine._search(twin, 0.0, 5)
    assert kl._batch_top_k(engine, [fpgen.to_str(db["queries"][0]), twin], 5)[1] == hits


def test_tanimoto_through_the_metric_calls_is_the_plain_search(engine, db):
    for q in db["queries"]:
        qs = fpgen.to_str(q)
        assert kl._search_metric(engine, qs, 0.4, 20) == engine._search(qs, 0.4, 20)
        assert kl._batch_search_metric(engine, [qs], 0.4, 20) == engine._batch_search([qs], 0.4, 20)
        # Tversky with equal weights 1 scores exactly as Tanimoto, 1/2 exactly as Dice.
        assert kl._search_metric(engine, qs, 0.4, BIG, "tversky", 1, 1) == engine._search(qs, 0.4, BIG)
        assert (kl._search_metric(engine, qs, 0.4, BIG, "tversky", 0.5, 0.5)
                == kl._search_metric(engine, qs, 0.4, BIG, "dice"))


@pytest.mark.parametrize("call, error", [
    (lambda e, q: kl._top_k(e, q, -1), "k must be >= 0"),
    (lambda e, q: kl._top_k(e, q, 3, 0.0, "jaccard"), "unknown similarity metric 'jaccard'"),
    (lambda e, q: kl._search_metric(e, q, 0.5, 3, "tversky", -1, 0), "Tversky weights"),
    (lambda e, q: kl._count(e, q[:-1], 0.5), "characters"),
    (lambda e, q: kl._batch_top_k(e, [q, "01"], 3), "characters"),
])
def test_bad_arguments_are_refused(engine, db, call, error):
    with pytest.raises(ValueError, match=error):
        call(engine, fpgen.to_str(db["queries"][0]))


def test_top_k_of_zero_and_of_nothing(engine, db):
    q = fpgen.to_str(db["queries"][0])
    assert kl._top_k(engine, q, 0) == []
    assert len(kl._top_k(engine, q, 2**31 - 1)) == len(db["ids"])  # k far beyond the database
    assert kl._batch_top_k(engine, [], 3) == []
    assert kl._top_k(engine, q, 3, 1.5) == []
    assert kl._count(engine, q, 1.5) == 0


def test_stored_fingerprint_by_id(engine, db):
    for i in [0, 7, 1499, 1500]:
        assert kl._stored_fingerprint(engine, db["ids"][i]) == fpgen.to_str(db["mat"][i])
    with pytest.raises(ValueError, match="no molecule with id 'nope' in '.*db.h5'"):
        kl._stored_fingerprint(engine, "nope")


def test_closed_engine_refuses_the_new_calls(db):
    e = kl.FPSearchEngineBase(db["path"])
    e.close()
    q = fpgen.to_str(db["queries"][0])
    for call in (lambda: kl._top_k(e, q, 3), lambda: kl._count(e, q, 0.5), lambda: kl._stored_fingerprint(e, "m00001"),
                 lambda: kl._batch_top_k(e, [q], 3), lambda: kl._search_metric(e, q, 0.5, 3, "dice")):
        with pytest.raises(RuntimeError, match="closed"):
            call()


def test_long_batches_run_in_parallel_with_the_same_lists(db):
    engine = kl.FPSearchEngineBase(db["path"])
    queries = [fpgen.to_str(q) for q in db["queries"]] * 40  # 280 queries: the parallel path
    singles = {q: kl._top_k(engine, q, 7, 0.0, "cosine") for q in set(queries)}
    assert kl._batch_top_k(engine, queries, 7, 0.0, "cosine") == [singles[q] for q in queries]
    with pytest.raises(ValueError, match="characters"):
        kl._batch_top_k(engine, queries + ["01"], 7)
    engine.close()
