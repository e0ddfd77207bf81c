"""All neighbours of a whole database at once: every pair of molecules whose Tanimoto
score reaches a threshold, the sparse similarity matrix, Taylor-Butina clusters and groups
of near duplicates.

Molecules are numbered in the engine's order, ``engine.molecule_ids()``: popcount bins
ascending, then the stored clusters and their members.  Scores are the engine's own,
``float32(common) / float32(union)``, so a pair is found exactly when a search from either
molecule would find the other.
"""

from __future__ import annotations

from typing import Callable, List, Tuple

import numpy as np

from ._native import kelbracLib
from ._progress import progress_bar

__all__ = ["neighbour_pairs", "similarity_matrix", "butina_clusters", "near_duplicates"]

Block = Callable[[np.ndarray, np.ndarray, np.ndarray], None]


def check_threshold(threshold: float) -> float:
    t = float(threshold)
    if not 0.0 < t <= 1.0:
        raise ValueError(f"the all-pairs threshold must be in (0, 1], got {threshold!r}")
    return t


def for_each_pair_block(engine, threshold: float, on_block: Block, progress: bool = False) -> None:
    """Call ``on_block(first, second, score)`` for blocks of the pairs scoring at least
    ``threshold`` (``first < second``, molecule numbers; blocks in no particular order)."""
    t = check_threshold(threshold)
    with progress_bar(progress, total=engine.num_mols, desc="all pairs", unit="mol") as bar:
        def on_progress(done: int, total: int) -> None:
            bar.total = total
            if bar.n < done:
                bar.update(done - bar.n)

        kelbracLib._all_pairs(engine, t, on_block, on_progress)


def neighbour_pairs(engine, threshold: float, progress: bool = False
                    ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Every pair once: arrays ``first < second`` (uint32 molecule numbers) and ``score``
    (float32), sorted by ``first`` then ``second``."""
    parts: List[Tuple[np.ndarray, np.ndarray, np.ndarray]] = []
    for_each_pair_block(engine, threshold, lambda a, b, s: parts.append((a, b, s)), progress)
    if not parts:
        return np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32)
    first, second, score = (np.concatenate(p) for p in zip(*parts))
    order = np.lexsort((second, first))
    return first[order], second[order], score[order]


def similarity_matrix(engine, threshold: float, progress: bool = False):
    """The symmetric ``scipy.sparse`` CSR matrix (float32) of the scores at least
    ``threshold`` between different molecules; the diagonal is empty.  Row and column i
    belong to ``engine.molecule_ids()[i]``."""
    from scipy import sparse

    first, second, score = neighbour_pairs(engine, threshold, progress)
    n = len(engine.molecule_ids())
    rows = np.concatenate((first, second))
    cols = np.concatenate((second, first))
    matrix = sparse.csr_matrix((np.concatenate((score, score)), (rows, cols)), shape=(n, n), dtype=np.float32)
    matrix.sort_indices()
    return matrix


def butina_order(matrix) -> List[np.ndarray]:
    """Taylor-Butina clusters of a symmetric neighbour matrix, as arrays of molecule numbers.

    The molecule with the most neighbours not yet taken becomes a centroid, with all its
    neighbours not yet taken as its cluster; neighbour counts are those of the whole matrix
    (they are not recounted as clusters are taken).  Equal counts: the molecule numbered
    last goes first.  A cluster lists its centroid, then its members by number; clusters
    come in the order they were made.
    """
    indptr, indices = matrix.indptr, matrix.indices
    n = matrix.shape[0]
    degree = np.diff(indptr)
    order = np.lexsort((-np.arange(n), -degree))
    seen = np.zeros(n, dtype=bool)
    clusters: List[np.ndarray] = []
    for pos, idx in enumerate(order):
        if degree[idx] == 0:
            # Only lonely molecules remain: each unseen one is a cluster of its own.
            rest = order[pos:]
            clusters.extend(rest[~seen[rest]].reshape(-1, 1))
            break
        if seen[idx]:
            continue
        seen[idx] = True
        nbrs = indices[indptr[idx]:indptr[idx + 1]]
        nbrs = nbrs[~seen[nbrs]]
        seen[nbrs] = True
        clusters.append(np.concatenate(([idx], nbrs)))
    return clusters


def butina_clusters(engine, threshold: float, progress: bool = False) -> List[List[str]]:
    """Taylor-Butina clusters at similarity ``threshold``: lists of ids, centroid first,
    in the order they were made (see :func:`butina_order` for the rule and its tie-break)."""
    matrix = similarity_matrix(engine, threshold, progress)
    ids = engine.molecule_ids()
    return [[ids[i] for i in c] for c in butina_order(matrix)]


def near_duplicates(engine, threshold: float, progress: bool = False) -> List[List[str]]:
    """Groups of two or more molecules linked by chains of pairs scoring at least
    ``threshold``: lists of ids in the engine's order, largest group first."""
    from scipy.sparse.csgraph import connected_components

    matrix = similarity_matrix(engine, threshold, progress)
    ids = engine.molecule_ids()
    _, labels = connected_components(matrix, directed=False)
    sizes = np.bincount(labels)
    members = np.flatnonzero(sizes[labels] > 1)
    groups: dict = {}
    for i in members:
        groups.setdefault(labels[i], []).append(ids[i])
    return sorted(groups.values(), key=len, reverse=True)
