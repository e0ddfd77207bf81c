"""Queries given to the search calls as packed 64-bit words: the same answers as their "0"/"1"
strings, and clear errors for arrays that are no queries of the database."""

import sys
from pathlib import Path

import numpy as np
import pytest

import fpgen
import kelbracLib as kl


def words_of(bits: np.ndarray) -> np.ndarray:
    """Bit i of a fingerprint as bit i % 64 of word i // 64 (least significant first)."""
    return np.packbits(bits.astype(np.uint8).reshape(-1, 8), axis=1, bitorder="little").reshape(
        bits.shape[:-1] + (-1,)).view("<u8").astype(np.uint64)


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    rng = np.random.default_rng(31)
    mat = fpgen.family_matrix(rng, 600, pop_range=(15, 110))
    ids = [f"m{i:04d}" for i in range(len(mat))]
    path = fpgen.build_db(kl, tmp_path_factory.mktemp("words") / "db.h5", fpgen.molecules(ids, mat))
    queries = np.array([mat[0], fpgen.mutate(rng, mat[7], 3, 2), fpgen.random_fp(rng, 60),
                        fpgen.random_fp(rng, 8), fpgen.random_fp(rng, 170)])
    return {"path": path, "queries": queries}


@pytest.fixture(scope="module")
def engine(db):
    e = kl.FPSearchEngineBase(db["path"], "memory")
    yield e
    e.close()


def test_words_and_strings_give_the_same_answers(engine, db):
    texts = [fpgen.to_str(q) for q in db["queries"]]
    words = words_of(db["queries"])
    assert words.shape == (len(texts), fpgen.NBITS // 64)
    for metric in (("tanimoto", 1.0, 1.0), ("tversky", 0.7, 0.3)):
        for t in (0.0, 0.4, 0.8):
            assert (kl._batch_search_metric(engine, words, t, 9, *metric)
                    == kl._batch_search_metric(engine, texts, t, 9, *metric))
            assert kl._batch_top_k(engine, words, 4, t, *metric) == kl._batch_top_k(engine, texts, 4, t, *metric)
            for w, s in zip(words, texts):
                assert kl._search_metric(engine, w, t, 9, *metric) == kl._search_metric(engine, s, t, 9, *metric)
                assert kl._top_k(engine, w, 4, t, *metric) == kl._top_k(engine, s, 4, t, *metric)
                assert kl._count(engine, w, t, *metric) == kl._count(engine, s, t, *metric)
        assert engine._batch_search(words, 0.3, 50) == engine._batch_search(texts, 0.3, 50)
        assert engine._search(words[1], 0.3, 50) == engine._search(texts[1], 0.3, 50)
    assert engine._batch_search(np.zeros((0, words.shape[1]), np.uint64), 0.3, 5) == []
    # Words unpickled from another process (a worker of a sharded search) may lie at any
    # address: an array one byte off its alignment gives the same answers.
    raw = np.zeros(words.nbytes + 1, np.uint8)
    unaligned = np.frombuffer(raw.data, np.uint64, words.size, offset=1).reshape(words.shape)
    unaligned[...] = words
    assert not unaligned.flags.aligned
    assert engine._batch_search(unaligned, 0.3, 50) == engine._batch_search(texts, 0.3, 50)
    assert engine._search(unaligned[1], 0.3, 50) == engine._search(texts[1], 0.3, 50)


def test_bad_word_arrays_are_refused_with_what_is_wrong(engine, db):
    words = words_of(db["queries"])
    n = words.shape[1]
    single = [
        (words[0][:-1], ValueError, rf"has {n - 1} words; .* have {fpgen.NBITS} bits, {n} words"),
        (np.append(words[0], np.uint64(0)), ValueError, rf"has {n + 1} words"),
        (words[0].astype(np.int64), TypeError, "must be a numpy array of uint64, got dtype int64"),
        (words[0].astype(np.float64), TypeError, "got dtype float64"),
        (words[0].astype(">u8"), TypeError, "uint64"),
        (np.repeat(words[0], 2)[::2], ValueError, "must be C-contiguous"),
        (words[:1], ValueError, r"must have 1 dimension \(words,\), got 2"),
    ]
    for bad, error, message in single:
        for call in (lambda q: engine._search(q, 0.5, 5), lambda q: kl._count(engine, q, 0.5),
                     lambda q: kl._top_k(engine, q, 3), lambda q: kl._search_metric(engine, q, 0.5, 5)):
            with pytest.raises(error, match=message):
                call(bad)
    batch = [
        (words[0], ValueError, r"must have 2 dimensions \(queries, words\), got 1"),
        (words[:, :-1], ValueError, "must be C-contiguous"),
        (np.ascontiguousarray(words[:, :-1]), ValueError, rf"has {n - 1} words"),
        (words.astype(np.uint32), TypeError, "got dtype uint32"),
    ]
    for bad, error, message in batch:
        for call in (lambda q: engine._batch_search(q, 0.5, 5), lambda q: kl._batch_top_k(engine, q, 3),
                     lambda q: kl._batch_search_metric(engine, q, 0.5, 5)):
            with pytest.raises(error, match=message):
                call(bad)


def test_a_batch_of_bit_strings_gives_the_words_of_each_string(db):
    """Bit strings packed all at once; a batch holding anything else is converted (or
    refused, naming the query) one query at a time."""
    pytest.importorskip("rdkit")
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
    from kelbrac.queries import batch_query_words, query_words

    texts = [fpgen.to_str(q) for q in db["queries"]]
    expected = words_of(db["queries"])
    width = expected.shape[1]

    def one(q):
        return query_words(q, fpgen.NBITS, None, "no fingerprinter")

    cases = [texts, tuple(texts), texts[:1] + [f" {texts[1]}\n"] + texts[2:]]
    for batch in cases:
        assert np.array_equal(batch_query_words(batch, one, width), expected)
    assert batch_query_words([], one, width).shape == (0, width)
    refused = [(texts[:2] + [texts[2][:-1]], f"query #2: bit-string query has {fpgen.NBITS - 1} bits"),
               ([texts[0], "no molecule"], "query #1: cannot parse SMILES")]
    for batch, message in refused:
        with pytest.raises(ValueError, match=message):
            batch_query_words(batch, one, width)
