"""Similarity search over a database file."""

from __future__ import annotations

import json
import os
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from rdkit import Chem

from ._defaults import DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_THRESHOLD
from ._native import check_native_output, kelbracLib, opening_database
from ._native import native_output as _redirect
from .fingerprints import Fingerprinter, silence_rdkit
from .info import clustered_per_bin, file_info, unclustered_per_bin
from .queries import (METRICS, Query, QueryConversion, check_k, check_threshold_limit, metric_arguments,
                      query_to_bits)
from .results import BatchHits, Hit, SearchHits

__all__ = ["FPSearchEngine", "Query", "METRICS", "metric_arguments", "query_to_bits", "molecules_in_reach",
           "Hit", "SearchHits", "BatchHits"]


class FPSearchEngine(QueryConversion, kelbracLib.FPSearchEngineBase):
    """Tanimoto similarity search on a database built by :func:`kelbrac.build_database`.

    Queries may be SMILES strings, RDKit molecules, RDKit ``ExplicitBitVect``
    fingerprints (of the database's size; 167-bit MACCS keys for a MACCS
    database) or strings of "0"/"1" of exactly the database's fingerprint size.
    SMILES and molecules are fingerprinted with the parameters stored in the
    database, so they match the stored fingerprints.  Every call takes every
    form of query: numpy arrays too (see :func:`kelbrac.queries.query_words`).

    Searches answer :class:`~kelbrac.results.SearchHits` (one list of hits) or
    :class:`~kelbrac.results.BatchHits` (one per query): lists that also make a
    pandas DataFrame with ``to_dataframe()``.  The default ``limit`` is
    ``kelbrac._defaults.DEFAULT_SEARCH_LIMIT`` (20), the command line's and the
    service's too.

    >>> with FPSearchEngine("nci.h5") as engine:            # doctest: +SKIP
    ...     engine.search("CC(=O)Oc1ccccc1C(=O)O", threshold=0.6, limit=5)
    [('123', 0.73...), ...]

    ``mode`` is ``"memory"`` (all clusters loaded, fastest) or ``"disk"``
    (cluster representatives in memory, members read from the file).
    Searching from several threads at once is safe.

    A file holding molecules that no cluster covers (appended after the last
    clustering) raises ``RuntimeError`` naming them, since searches cannot find
    them; ``allow_unclustered=True`` opens it all the same.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"], mode: str = "memory", *,
                 native_output: str = "silent", allow_unclustered: bool = False):
        if mode not in ("memory", "disk"):
            raise ValueError(f"mode must be 'memory' or 'disk', got {mode!r}")
        self._native_output = check_native_output(native_output)
        self.path = os.fspath(path)
        with opening_database(self.path):
            super().__init__(self.path, mode)
        if not allow_unclustered:
            missing = unclustered_per_bin(self.path)
            if missing:
                self.close()
                bins = ", ".join(f"{p} ({n})" for p, n in sorted(missing.items()))
                raise RuntimeError(
                    f"{sum(missing.values())} molecules of {self.path!r} are in no cluster, so no "
                    f"search can find them (popcount bins: {bins}); cluster the file first "
                    "('kelbrac recluster', or perform_clustering_write() on a FingerprintStore "
                    "opened in mode 'a'), or pass allow_unclustered=True"
                )
        self.mode = mode
        store = self.fp_store
        self.fp_bits_size: int = store.fp_bits_size
        self.fp_params_json: str = store.fp_params_json
        self._fper: Optional[Fingerprinter] = None
        self._fper_error: Optional[str] = None
        try:
            self._fper = Fingerprinter.from_json(self.fp_params_json)
            if self._fper.fp_size != self.fp_bits_size:
                self._fper_error = (
                    f"its fingerprint parameters say {self._fper.fp_size} bits but it stores "
                    f"{self.fp_bits_size}-bit fingerprints"
                )
                self._fper = None
        except ValueError as exc:
            self._fper_error = str(exc)
        self._map_lock = threading.Lock()
        self._map_ready = False
        silence_rdkit()

    # -- properties -----------------------------------------------------------------------
    @property
    def fingerprinter(self) -> Optional[Fingerprinter]:
        """The database's :class:`Fingerprinter`, or ``None`` without usable parameters."""
        return self._fper

    @property
    def fp_params(self) -> Dict[str, Any]:
        """The fingerprint parameters stored in the database (``{}`` when there are none)."""
        try:
            value = json.loads(self.fp_params_json) if self.fp_params_json else {}
        except json.JSONDecodeError:
            return {}
        return value if isinstance(value, dict) else {}

    def __repr__(self) -> str:
        state = "closed" if self.fp_store is None else f"{self.num_mols} molecules"
        return f"<FPSearchEngine {self.path!r} ({self.mode}, {state})>"

    # -- context manager --------------------------------------------------------------------
    def __enter__(self) -> "FPSearchEngine":
        return self

    def __exit__(self, *exc) -> bool:
        self.close()
        return False

    # -- search -------------------------------------------------------------------------------
    def search(self, query: Query, threshold: float = DEFAULT_SEARCH_THRESHOLD, limit: Optional[int] = DEFAULT_SEARCH_LIMIT,
               with_smiles: bool = False, *, metric: str = "tanimoto", alpha: Optional[float] = None,
               beta: Optional[float] = None) -> SearchHits:
        """Molecules with similarity >= ``threshold`` to ``query``, best first.

        Returns at most ``limit`` (``None``: no limit) tuples ``(id, score)``, or
        ``(id, score, smiles)`` with ``with_smiles``.  Ties are ordered by ID.
        ``metric``: "tanimoto" (default), "dice", "cosine" or "tversky" with the
        weights ``alpha`` (the query's bits missing from the molecule) and
        ``beta`` (the molecule's bits missing from the query).
        Raises ``ValueError`` for an unparsable SMILES (naming it) or a bit
        string of the wrong size.
        """
        threshold, limit = check_threshold_limit(threshold, limit)
        name, a, b = metric_arguments(metric, alpha, beta)
        words = self.query_words(query)
        if name == "tanimoto":
            hits = self._search(words, threshold, limit)
        else:
            hits = kelbracLib._search_metric(self, words, threshold, limit, name, a, b)
        return SearchHits(self._with_smiles([hits])[0] if with_smiles else hits, with_smiles)

    def batch_search(self, queries: Sequence[Query], threshold: float = DEFAULT_SEARCH_THRESHOLD,
                     limit: Optional[int] = DEFAULT_SEARCH_LIMIT, with_smiles: bool = False, *,
                     metric: str = "tanimoto", alpha: Optional[float] = None,
                     beta: Optional[float] = None) -> BatchHits:
        """:meth:`search` for many queries at once (one result list per query, same order).

        All queries are converted first: one unparsable SMILES raises
        ``ValueError`` naming it (and its position) before anything is searched.
        ``to_dataframe()`` of the answer gives a query without hits a row of status "no hits".
        """
        threshold, limit = check_threshold_limit(threshold, limit)
        name, a, b = metric_arguments(metric, alpha, beta)
        words = self.batch_query_words(queries)
        if not len(words):
            return BatchHits((), with_smiles, queries)
        if name == "tanimoto":
            results = self._batch_search(words, threshold, limit)
        else:
            results = kelbracLib._batch_search_metric(self, words, threshold, limit, name, a, b)
        results = [r[:limit] for r in results]
        return BatchHits(self._with_smiles(results) if with_smiles else results, with_smiles, queries)

    def top_k(self, query: Query, k: int, threshold: float = 0.0, with_smiles: bool = False, *,
              metric: str = "tanimoto", alpha: Optional[float] = None,
              beta: Optional[float] = None) -> SearchHits:
        """The ``k`` molecules most similar to ``query`` (scoring at least ``threshold``,
        0 by default), best first, equal scores by ID: exactly the first ``k`` of a full
        scan, without choosing a threshold."""
        threshold, _ = check_threshold_limit(threshold, None)
        k = check_k(k)
        name, a, b = metric_arguments(metric, alpha, beta)
        hits = kelbracLib._top_k(self, self.query_words(query), k, threshold, name, a, b)
        return SearchHits(self._with_smiles([hits])[0] if with_smiles else hits, with_smiles)

    def batch_top_k(self, queries: Sequence[Query], k: int, threshold: float = 0.0, with_smiles: bool = False,
                    *, metric: str = "tanimoto", alpha: Optional[float] = None,
                    beta: Optional[float] = None) -> BatchHits:
        """:meth:`top_k` for many queries at once (one list per query, same order; the
        queries run in parallel)."""
        threshold, _ = check_threshold_limit(threshold, None)
        k = check_k(k)
        name, a, b = metric_arguments(metric, alpha, beta)
        words = self.batch_query_words(queries)
        if not len(words):
            return BatchHits((), with_smiles, queries)
        results = kelbracLib._batch_top_k(self, words, k, threshold, name, a, b)
        return BatchHits(self._with_smiles(results) if with_smiles else results, with_smiles, queries)

    def count(self, query: Query, threshold: float = DEFAULT_SEARCH_THRESHOLD, *, metric: str = "tanimoto",
              alpha: Optional[float] = None, beta: Optional[float] = None) -> int:
        """How many molecules score at least ``threshold`` against ``query`` (the length
        of :meth:`search` without a limit, without listing them)."""
        threshold, _ = check_threshold_limit(threshold, None)
        name, a, b = metric_arguments(metric, alpha, beta)
        return kelbracLib._count(self, self.query_words(query), threshold, name, a, b)

    def stored_fingerprint(self, mol_id: str) -> str:
        """The stored fingerprint of molecule ``mol_id`` as a "0"/"1" string, usable as a
        query; ``KeyError`` naming an unknown ID."""
        self._store_with_id_map()
        try:
            return kelbracLib._stored_fingerprint(self, mol_id)
        except ValueError as exc:
            raise KeyError(str(exc)) from None

    def search_by_id(self, mol_id: str, threshold: float = DEFAULT_SEARCH_THRESHOLD,
                     limit: Optional[int] = DEFAULT_SEARCH_LIMIT, with_smiles: bool = False,
                     **metric: Any) -> SearchHits:
        """:meth:`search` with the stored fingerprint of molecule ``mol_id`` as the query
        (the molecule itself is among the hits); ``KeyError`` naming an unknown ID."""
        return self.search(self.stored_fingerprint(mol_id), threshold, limit, with_smiles, **metric)
    # -- substructure -----------------------------------------------------------------------
    def substructure(self, query: Union[str, "Chem.Mol"], max_hits: Optional[int] = None,
                     timeout: Optional[float] = None):
        """Stored molecules that contain ``query`` (SMILES, SMARTS or RDKit ``Mol``), in row
        order, as a :class:`kelbrac.substructure.SubstructureResult` (ids, SMILES, how many
        candidates the screen passed and how many were checked).  Needs a database of pattern
        fingerprints.  Stops after ``max_hits`` matches or ``timeout`` seconds, and says so.
        """
        from .substructure import substructure_search
        return substructure_search(self, query, max_hits, timeout)

    # -- all neighbours ------------------------------------------------------------------------
    def molecule_ids(self) -> List[str]:
        """Ids of the searchable molecules in the order used by :meth:`similarity_matrix`:
        popcount bins ascending, then the stored clusters and their members."""
        return kelbracLib._molecule_ids(self)

    # The scans over every pair take the search's metric keywords: ``metric`` ("tanimoto",
    # "dice", "cosine" or "tversky"), and for Tversky equal weights ``alpha`` and ``beta``.
    def for_each_pair_block(self, threshold: float, on_block, progress: bool = False, **metric: Any) -> None:
        """Call ``on_block(first, second, score)`` for blocks of the pairs scoring at least
        ``threshold`` (positions in :meth:`molecule_ids`, ``first < second``; blocks in no
        particular order).  Needs ``mode="memory"``."""
        from .neighbours import for_each_pair_block
        for_each_pair_block(self, threshold, on_block, progress, **metric)

    def neighbour_pairs(self, threshold: float, progress: bool = False, **metric: Any):
        """Every pair of molecules scoring at least ``threshold`` (in (0, 1]), once:
        arrays ``first < second`` (positions in :meth:`molecule_ids`) and ``score``.
        Needs ``mode="memory"``."""
        from .neighbours import neighbour_pairs
        return neighbour_pairs(self, threshold, progress, **metric)

    def similarity_matrix(self, threshold: float, progress: bool = False, **metric: Any):
        """Symmetric ``scipy.sparse`` CSR matrix of the scores at least ``threshold``
        between different molecules, rows and columns in :meth:`molecule_ids` order."""
        from .neighbours import similarity_matrix
        return similarity_matrix(self, threshold, progress, **metric)

    def butina_clusters(self, threshold: float, progress: bool = False, **metric: Any) -> List[List[str]]:
        """Taylor-Butina clusters at similarity ``threshold``: id lists, centroid first.
        Most neighbours first; equal counts: the molecule added to the file later first
        (what RDKit's ``Butina.ClusterData`` gives on the molecules in the order added)."""
        from .neighbours import butina_clusters
        return butina_clusters(self, threshold, progress, **metric)

    def near_duplicates(self, threshold: float, progress: bool = False, **metric: Any) -> List[List[str]]:
        """Groups of molecules linked by pairs scoring at least ``threshold``, largest first."""
        from .neighbours import near_duplicates
        return near_duplicates(self, threshold, progress, **metric)

    # -- description ---------------------------------------------------------------------------
    def info(self, bins: bool = False) -> Dict[str, Any]:
        """:func:`kelbrac.database_info` of the file (its popcount bins with ``bins``)."""
        return file_info(self.path, bins=bins)

    def bin_sizes(self) -> Optional[Dict[int, int]]:
        """Popcount -> molecules in clusters, the ones a search can score."""
        return clustered_per_bin(self.path)

    def preload(self) -> None:
        """Load now what the first lookup by id (the index of stored ids) and, in a database of
        pattern fingerprints, the first substructure search (the stored rows) would load."""
        if not self._map_ready:
            self._load_id_map()
        if self.fp_params.get("type") == "pattern":
            from .substructure import preload_rows
            preload_rows(self)

    # -- SMILES of results --------------------------------------------------------------------
    def get_smiles(self, mol_id: str) -> str:
        """The stored SMILES of a molecule ("" for an unknown ID)."""
        return self._store_with_id_map().get_smiles_for_id(mol_id)

    def get_smiles_list(self, mol_ids: Sequence[str]) -> List[str]:
        """The stored SMILES of many molecules, in the order given ("" for an unknown ID), in
        one pass over the molecule table: each compressed chunk of rows is read once."""
        store = self._store_with_id_map()
        return ["" if smiles is None else smiles for smiles in kelbracLib._smiles_for_ids(store, list(mol_ids))]

    def _store_with_id_map(self):
        """The open store, its index of stored IDs loaded; RuntimeError once the engine is closed."""
        store = self.fp_store
        if store is None:
            raise RuntimeError(f"the search engine of {self.path!r} is closed")
        if not self._map_ready:
            self._load_id_map()
        return store

    def _load_id_map(self) -> None:
        """Load the stored ID index (or build it, printing progress lines) once."""
        with self._map_lock:
            if not self._map_ready:
                with _redirect(self._native_output):
                    self.fp_store.build_mol_id_to_index_map()
                self._map_ready = True

    def _with_smiles(self, results: List[List[Tuple[str, float]]]) -> List[List[Tuple[str, float, str]]]:
        """Each hit list with the hits' SMILES, all looked up at once."""
        smiles = iter(self.get_smiles_list([mol_id for hits in results for mol_id, _ in hits]))
        return [[(mol_id, score, next(smiles)) for mol_id, score in hits] for hits in results]


def molecules_in_reach(bin_sizes: Dict[int, int], query_popcount: int, threshold: float) -> int:
    """Molecules of the popcount bins that a search at ``threshold`` scans for a query
    with ``query_popcount`` bits set (``bin_sizes``: popcount -> molecules in clusters).

    This is the engine's bin filter, min(p, q) / max(p, q) >= threshold in single
    precision.  Inside those bins the cluster scan skips clusters that cannot reach the
    threshold, so the number is an upper bound of the molecules the search scores.
    """
    t = np.float32(threshold)
    total = 0
    for p, n in bin_sizes.items():
        lo, hi = min(p, query_popcount), max(p, query_popcount)
        if hi and np.float32(lo) / np.float32(hi) >= t:
            total += n
    return total
