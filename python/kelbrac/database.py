"""A database: one file, or the folder of a sharded database (shard files and a manifest).

:class:`Database` is what the command line, the service and the library functions ask of an
open database; :class:`kelbrac.FPSearchEngine` (a file) and
:class:`kelbrac.sharded.ShardedSearchEngine` (a folder of shards) both offer it.  The functions
here take a path and do the right thing for either kind; this module is the one place that
tells them apart.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Protocol, Sequence, Union

import numpy as np

from .build import LoadSummary, Sources, build_database, update_database
from .info import file_info
from .queries import Query
from .search import FPSearchEngine
from .sharded import (ShardedSearchEngine, build_sharded_database, dask_client, is_sharded,
                      sharded_info, update_sharded_database)

__all__ = ["Database", "SchedulerNotApplicable", "is_database", "open_database", "database_info", "build",
           "update"]

PathLike = Union[str, "os.PathLike[str]"]


class SchedulerNotApplicable(ValueError):
    """A Dask scheduler was given for a database file (only shards are placed on workers)."""

    def __init__(self, path: str):
        super().__init__(f"a Dask scheduler applies to a sharded database, not to the file {path!r}")


class Database(Protocol):
    """An open database.  Queries are SMILES, RDKit molecules or bit vectors, "0"/"1" strings
    or numpy arrays (:mod:`kelbrac.queries`); ``metric``: the keyword arguments metric,
    alpha and beta."""

    path: str
    mode: str
    fp_bits_size: int

    @property
    def num_mols(self) -> int:
        """Molecules stored."""

    def search(self, query: Query, threshold: float, limit: Optional[int], with_smiles: bool = False,
               **metric) -> List[tuple]:
        """Hits ``(id, score)`` best first; ``ValueError`` for a query it cannot use."""

    def batch_search(self, queries: Sequence[Query], threshold: float, limit: Optional[int],
                     with_smiles: bool = False, **metric) -> List[List[tuple]]:
        """One hit list per query; ``ValueError`` naming the first query it cannot use."""

    def top_k(self, query: Query, k: int, threshold: float, with_smiles: bool = False,
              **metric) -> List[tuple]:
        """The ``k`` nearest ``(id, score)``, best first, equal scores by id."""

    def batch_top_k(self, queries: Sequence[Query], k: int, threshold: float,
                    with_smiles: bool = False, **metric) -> List[List[tuple]]:
        """:meth:`top_k` per query."""

    def count(self, query: Query, threshold: float, **metric) -> int:
        """How many molecules reach ``threshold``."""

    def query_words(self, query: Query) -> np.ndarray:
        """The fingerprint of a query as the database's number of 64-bit words."""

    def query_bits(self, query: Query) -> str:
        """The fingerprint of a query as a "0"/"1" string."""

    def stored_fingerprint(self, mol_id: str) -> str:
        """The stored fingerprint of a molecule; ``KeyError`` for an unknown id."""

    def search_by_id(self, mol_id: str, threshold: float, limit: Optional[int],
                     with_smiles: bool = False, **metric) -> List[tuple]:
        """:meth:`search` with the stored fingerprint of ``mol_id``."""

    def get_smiles(self, mol_id: str) -> str:
        """The stored SMILES of a molecule, "" for an unknown id."""

    def get_smiles_list(self, mol_ids: Sequence[str]) -> List[str]:
        """The stored SMILES of many molecules in the order given, "" for an unknown id: each
        stored chunk of rows is read once."""

    def substructure(self, query, max_hits: Optional[int] = None, timeout: Optional[float] = None):
        """The stored molecules containing ``query`` (:mod:`kelbrac.substructure`)."""

    def info(self) -> Dict[str, Any]:
        """:func:`database_info` of the database (no popcount bins)."""

    def bin_sizes(self) -> Optional[Dict[int, int]]:
        """Popcount -> molecules a search can score, when cheap to know (else ``None``)."""

    def close(self) -> None:
        """Close the database; searches raise afterwards."""


def is_database(path: PathLike) -> bool:
    """Whether ``path`` holds a database: an HDF5 file, or the folder of a sharded database."""
    import h5py

    return (os.path.isfile(path) and h5py.is_hdf5(path)) or is_sharded(path)


def open_database(path: PathLike, mode: str = "memory", *, scheduler: Optional[str] = None,
                  keep_open: bool = False, native_output: str = "silent",
                  allow_unclustered: bool = False) -> Database:
    """The database at ``path`` opened read-only for searching (``mode`` memory or disk).

    A sharded database is searched on the Dask ``scheduler`` (its workers keep the shards
    open after :meth:`close` with ``keep_open``), else on local threads; a file opens with
    the molecules no cluster holds only with ``allow_unclustered`` (the engine warns).
    """
    if is_sharded(path):
        return ShardedSearchEngine(path, mode, scheduler=scheduler, keep_open=keep_open,
                                   native_output=native_output)
    if scheduler is not None:
        raise SchedulerNotApplicable(os.fspath(path))
    return FPSearchEngine(path, mode, native_output=native_output, allow_unclustered=allow_unclustered)


def database_info(path: PathLike, bins: bool = True, *, scheduler: Optional[str] = None) -> Dict[str, Any]:
    """A dict describing the database at ``path``.

    For a file: :func:`kelbrac.info.file_info` (with the popcount bins when ``bins``).  For
    the folder of a sharded database: :func:`kelbrac.sharded.sharded_info`, with the workers
    holding each shard when a Dask ``scheduler`` is given.
    """
    if not is_sharded(path):
        return file_info(path, bins=bins)
    if scheduler is None:
        return sharded_info(path)
    with dask_client(scheduler) as client:
        return sharded_info(path, client=client)


def build(source: Sources, path: PathLike, *, shards: Optional[int] = None,
          scheduler: Optional[str] = None, **options: Any) -> LoadSummary:
    """:func:`kelbrac.build_database`, or with ``shards`` :func:`kelbrac.build_sharded_database`
    (on the Dask ``scheduler``, else on a local cluster)."""
    if shards is not None:
        return build_sharded_database(source, path, shards, scheduler=scheduler, **options)
    if scheduler is not None:
        raise SchedulerNotApplicable(os.fspath(path))
    return build_database(source, path, **options)


def update(path: PathLike, source: Sources, *, scheduler: Optional[str] = None,
           workers: Optional[int] = None, **options: Any) -> LoadSummary:
    """:func:`kelbrac.update_database` of a file, or :func:`update_sharded_database` of a
    sharded database (on the Dask ``scheduler``, else on a local cluster of ``workers``)."""
    if is_sharded(path):
        return update_sharded_database(path, source, scheduler=scheduler,
                                       workers=None if scheduler else workers, **options)
    if scheduler is not None:
        raise SchedulerNotApplicable(os.fspath(path))
    return update_database(path, source, workers=workers, **options)
