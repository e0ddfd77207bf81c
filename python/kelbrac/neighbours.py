"""All neighbours of a whole database at once: every pair of molecules whose similarity
reaches a threshold, the sparse similarity matrix, Taylor-Butina clusters and groups of near
duplicates.

Molecules are numbered in the engine's order, ``engine.molecule_ids()``: popcount bins
ascending, then the stored clusters and their members.  The metric is one of the search's,
``metric="tanimoto"`` (default), ``"dice"``, ``"cosine"`` or ``"tversky"`` with equal
weights ``alpha == beta`` (a pair has one score only under a symmetric metric).  Scores are
the search's own (for Tanimoto ``float32(common) / float32(union)``), so a pair is found
exactly when a search from either molecule would find the other.
"""

from __future__ import annotations

from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from ._native import kelbracLib
from ._progress import progress_bar
from .queries import metric_arguments

__all__ = ["neighbour_pairs", "similarity_matrix", "butina_clusters", "near_duplicates", "row_numbers"]

Block = Callable[[np.ndarray, np.ndarray, np.ndarray], None]


def check_threshold(threshold: float) -> float:
    t = float(threshold)
    if not 0.0 < t <= 1.0:
        raise ValueError(f"the all-pairs threshold must be in (0, 1], got {threshold!r}")
    return t


def check_pair_metric(metric: str = "tanimoto", alpha: Optional[float] = None,
                      beta: Optional[float] = None) -> Tuple[str, float, float]:
    """The (metric, alpha, beta) of a scan over every pair, checked: a metric of the search
    that scores both molecules of a pair alike (Tversky with equal weights)."""
    name, a, b = metric_arguments(metric, alpha, beta)
    if a != b:
        raise ValueError(f"the scan over every pair needs a symmetric metric: Tversky with equal weights, "
                         f"got alpha {alpha!r} and beta {beta!r}")
    return name, a, b


def for_each_pair_block(engine, threshold: float, on_block: Block, progress: bool = False, *,
                        metric: str = "tanimoto", alpha: Optional[float] = None,
                        beta: Optional[float] = None) -> None:
    """Call ``on_block(first, second, score)`` for blocks of the pairs scoring at least
    ``threshold`` (``first < second``, molecule numbers; blocks in no particular order)."""
    t = check_threshold(threshold)
    name, a, b = check_pair_metric(metric, alpha, beta)
    with progress_bar(progress, total=engine.num_mols, desc="all pairs", unit="mol") as bar:
        def on_progress(done: int, total: int) -> None:
            bar.total = total
            if bar.n < done:
                bar.update(done - bar.n)

        kelbracLib._all_pairs(engine, t, on_block, on_progress, metric=name, alpha=a, beta=b)


def neighbour_pairs(engine, threshold: float, progress: bool = False, **metric
                    ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Every pair once: arrays ``first < second`` (uint32 molecule numbers) and ``score``
    (float32), sorted by ``first`` then ``second``.  ``metric``: the keywords ``metric``,
    ``alpha``, ``beta`` of :func:`for_each_pair_block`."""
    parts: List[Tuple[np.ndarray, np.ndarray, np.ndarray]] = []
    for_each_pair_block(engine, threshold, lambda a, b, s: parts.append((a, b, s)), progress, **metric)
    if not parts:
        return np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32)
    first, second, score = (np.concatenate(p) for p in zip(*parts))
    order = np.lexsort((second, first))
    return first[order], second[order], score[order]


def similarity_matrix(engine, threshold: float, progress: bool = False, **metric):
    """The symmetric ``scipy.sparse`` CSR matrix (float32) of the scores at least
    ``threshold`` between different molecules; the diagonal is empty.  Row and column i
    belong to ``engine.molecule_ids()[i]``."""
    from scipy import sparse

    first, second, score = neighbour_pairs(engine, threshold, progress, **metric)
    n = len(engine.molecule_ids())
    rows = np.concatenate((first, second))
    cols = np.concatenate((second, first))
    matrix = sparse.csr_matrix((np.concatenate((score, score)), (rows, cols)), shape=(n, n), dtype=np.float32)
    matrix.sort_indices()
    return matrix


def row_numbers(engine) -> np.ndarray:
    """The row of "MoleculeDataTable" of each molecule, in the numbering of
    ``engine.molecule_ids()``: the order in which the molecules were added to the file.

    A molecule is matched to its row through its compact fingerprint (id and fingerprint
    words) in the slot the row points at, so repeated ids are told apart by their
    fingerprints; copies alike in both take their rows in row order.
    """
    import h5py

    words = kelbracLib._molecule_words(engine)
    total, n = words.shape
    rows_of: Dict[bytes, List[int]] = {}
    with h5py.File(engine.path, "r") as h5:
        if total and "MoleculeDataTable" in h5:
            table = h5["MoleculeDataTable"]
            popcounts = table.fields("popcount")[()]
            offsets = table.fields("fpIndex")[()]
            for p in np.unique(popcounts).tolist():
                rows = np.flatnonzero(popcounts == p)
                data = h5[f"popCountBins/popCountBin_{p}/cfpData"][()].reshape(-1, n)
                for row, slot in zip(rows.tolist(), data[offsets[rows] // n]):
                    rows_of.setdefault(slot.tobytes(), []).append(row)
    for held in rows_of.values():
        held.reverse()  # popped from the end: the first row first
    out = np.empty(total, dtype=np.int64)
    ids = None
    for i in range(total):
        held = rows_of.get(words[i].tobytes())
        if not held:
            ids = ids or engine.molecule_ids()
            raise RuntimeError(f"{engine.path!r}: molecule {ids[i]!r} of the clusters has no row")
        out[i] = held.pop() if len(held) > 1 else held[0]
    return out


def butina_order(matrix) -> List[np.ndarray]:
    """Taylor-Butina clusters of a symmetric neighbour matrix, as arrays of its row numbers.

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


def butina_numbers(engine, threshold: float, progress: bool = False, **metric) -> List[np.ndarray]:
    """Taylor-Butina clusters as arrays of molecule numbers (as in ``engine.molecule_ids()``),
    with :func:`butina_order`'s rule applied in the order the molecules were added to the
    file (:func:`row_numbers`): equal neighbour counts, the molecule added last goes first,
    and a cluster lists its members in the order they were added."""
    matrix = similarity_matrix(engine, threshold, progress, **metric)
    by_row = np.argsort(row_numbers(engine), kind="stable")
    in_rows = matrix[by_row][:, by_row].tocsr()
    in_rows.sort_indices()
    return [by_row[c] for c in butina_order(in_rows)]


def butina_clusters(engine, threshold: float, progress: bool = False, **metric) -> List[List[str]]:
    """Taylor-Butina clusters at similarity ``threshold``: lists of ids, centroid first,
    in the order they were made (see :func:`butina_numbers` for the rule and its tie-break,
    the order in which the molecules were added: what RDKit's ``Butina.ClusterData`` gives on
    the molecules in that order)."""
    ids = engine.molecule_ids()
    return [[ids[i] for i in c] for c in butina_numbers(engine, threshold, progress, **metric)]


def near_duplicates(engine, threshold: float, progress: bool = False, **metric) -> List[List[str]]:
    """Groups of two or more molecules linked by chains of pairs scoring at least
    ``threshold``: lists of ids in the engine's order, largest group first."""
    from scipy.sparse.csgraph import connected_components

    matrix = similarity_matrix(engine, threshold, progress, **metric)
    ids = engine.molecule_ids()
    _, labels = connected_components(matrix, directed=False)
    sizes = np.bincount(labels)
    members = np.flatnonzero(sizes[labels] > 1)
    groups: dict = {}
    for i in members:
        groups.setdefault(labels[i], []).append(ids[i])
    return sorted(groups.values(), key=len, reverse=True)
