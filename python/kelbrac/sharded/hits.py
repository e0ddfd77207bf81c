"""Hits of many shards for many queries: packed into numpy arrays to ship, and merged with
numpy.

A batch's hits travel as three arrays: ``counts`` (hits per query, in query order), then
``ids`` and ``scores`` of every hit, query after query, best first.  Pickling them costs a
copy of their bytes, where a list of tuples costs an object per hit.
"""

from __future__ import annotations

from typing import List, Sequence, Tuple

import numpy as np

__all__ = ["HitArrays", "to_arrays", "to_lists", "merge_arrays", "search_each"]

HitArrays = Tuple[np.ndarray, np.ndarray, np.ndarray]  # counts, ids, scores


def to_arrays(results: Sequence[List[Tuple[str, float]]]) -> HitArrays:
    counts = np.fromiter((len(r) for r in results), dtype=np.int64, count=len(results))
    hits = [h for r in results for h in r]
    ids = np.array([h[0] for h in hits], dtype=str) if hits else np.zeros(0, dtype="U1")
    scores = np.fromiter((h[1] for h in hits), dtype=np.float64, count=len(hits))
    return counts, ids, scores


def to_lists(arrays: HitArrays) -> List[List[Tuple[str, float]]]:
    counts, ids, scores = arrays
    pairs = list(zip(ids.tolist(), scores.tolist()))
    ends = np.cumsum(counts).tolist()
    return [pairs[end - c:end] for c, end in zip(counts.tolist(), ends)]


def merge_arrays(parts: Sequence[HitArrays], limit: int) -> HitArrays:
    """The best ``limit`` hits per query of every part, by score, then id (as one file orders
    them).  Each part holds its own best ``limit`` per query, so the best of all are among
    them."""
    if len(parts) == 1:
        return parts[0]
    n = len(parts[0][0])
    query = np.concatenate([np.repeat(np.arange(n), p[0]) for p in parts])
    ids = np.concatenate([p[1] for p in parts])
    scores = np.concatenate([p[2] for p in parts])
    order = np.lexsort((ids, -scores, query))
    query, ids, scores = query[order], ids[order], scores[order]
    counts = np.bincount(query, minlength=n)
    first = np.cumsum(counts) - counts
    keep = np.arange(len(query)) - first[query] < limit
    return np.minimum(counts, limit), ids[keep], scores[keep]


def search_each(engines: Sequence["object"], queries, threshold: float, limit: int) -> HitArrays:
    """Best ``limit`` hits per query in every engine (searched one after another), merged;
    ``queries``: one row of words per query (or "0"/"1" strings)."""
    parts = []
    for engine in engines:
        if len(queries) == 1:
            found = [engine._search(queries[0], threshold, limit)]
        else:
            found = [r[:limit] for r in engine._batch_search(queries, threshold, limit)]
        parts.append(to_arrays(found))
    return merge_arrays(parts, limit)
