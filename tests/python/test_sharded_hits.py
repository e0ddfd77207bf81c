"""Merging the shards' hits as numpy arrays gives what one sort of all hits gives: score
descending, then id, the best ``limit`` per query."""

import random
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

from kelbrac.sharded.hits import merge_arrays, to_arrays, to_lists  # noqa: E402


def _oracle(parts, limit):
    return [sorted((h for part in parts for h in part[q]), key=lambda h: (-h[1], h[0]))[:limit]
            for q in range(len(parts[0]))]


@pytest.mark.parametrize("seed,shards,queries,limit", [
    (0, 1, 5, 3), (1, 4, 30, 1), (2, 4, 30, 10), (3, 3, 1, 5), (4, 7, 12, 2**31 - 1)])
def test_merge_is_one_sort_of_every_hit(seed, shards, queries, limit):
    rnd = random.Random(seed)
    # Few distinct scores and ids of several lengths: ties decided by id, across shards.
    scores = [1.0, 0.875, 0.75, 2 / 3, 0.5]
    parts = []
    for s in range(shards):
        part = []
        for q in range(queries):
            hits = [(f"m{rnd.randrange(1000)}" + "x" * rnd.randrange(3) + f"-{s}", rnd.choice(scores))
                    for _ in range(rnd.randrange(0, 2 * min(limit, 20) + 1))]
            part.append(sorted(hits, key=lambda h: (-h[1], h[0]))[:limit])
        parts.append(part)
    merged = to_lists(merge_arrays([to_arrays(p) for p in parts], limit))
    assert merged == _oracle(parts, limit)
    assert all(isinstance(h[1], float) and isinstance(h[0], str) for r in merged for h in r)


def test_queries_without_hits_keep_their_place():
    parts = [[[], [("b", 0.5)], []], [[], [("a", 0.5)], [("c", 1.0)]]]
    merged = to_lists(merge_arrays([to_arrays(p) for p in parts], 10))
    assert merged == [[], [("a", 0.5), ("b", 0.5)], [("c", 1.0)]]
    assert to_lists(merge_arrays([to_arrays([[], []])] * 3, 10)) == [[], []]
