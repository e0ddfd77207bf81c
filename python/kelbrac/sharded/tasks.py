"""What Dask workers run for a sharded database: shard builds, updates and searches.

A worker keeps the shards it has opened in a process-wide table and reuses them from one
call to the next; a shard is reopened when its checksum in the manifest changed (it was
updated) and closed when the worker ends.
"""

from __future__ import annotations

import threading
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from .._native import kelbracLib
from .hits import HitArrays, search_each

__all__ = ["build_shard", "update_shard", "search_shards", "ShardSearcher", "shard_smiles",
           "open_shard", "load_shard", "held_shards", "close_shards", "run_on_engine",
           "call_shard", "substructure_shard", "shard_fingerprint"]

_open: Dict[Tuple[str, str], Tuple[str, "object"]] = {}  # (path, mode) -> (checksum, engine)
_lock = threading.Lock()
_allocator_tuned = False
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3  # mallopt parameters of glibc's malloc.h


def build_shard(inputs: List[str], path: str, options: dict) -> dict:
    """Build one shard file from its input files; returns the load summary as a dict.

    A shard that no id routes to yet is built from an empty file: an empty database
    with the same parameters as the others.
    """
    import os
    import tempfile

    from ..build import build_database

    empty = None
    if not inputs:
        fd, empty = tempfile.mkstemp(suffix=".smi", dir=os.path.dirname(path))
        os.close(fd)
        inputs = [empty]
    try:
        return build_database(inputs, path, workers=1, progress=False, **options).as_dict()
    finally:
        if empty is not None:
            os.unlink(empty)


def update_shard(inputs: List[str], path: str, options: dict) -> dict:
    """Update one shard file with its input files; returns the load summary as a dict."""
    from ..build import update_database

    return update_database(path, inputs, workers=1, progress=False, **options).as_dict()


def _keep_message_buffers() -> None:
    """Lets the C allocator keep up to a few MiB of freed memory in this process.

    A Dask nanny starts its worker with ``MALLOC_TRIM_THRESHOLD_=65536``, which also stops
    glibc from raising its thresholds as it goes: then the 1 MiB buffer msgpack takes for
    every message the worker sends is given back to the system and faulted in again, about
    0.3 ms a message, several times a search's own time for a single query."""
    global _allocator_tuned
    if _allocator_tuned:
        return
    _allocator_tuned = True
    try:
        import ctypes

        libc = ctypes.CDLL(None)
        libc.mallopt(_M_TRIM_THRESHOLD, 8 << 20)
        libc.mallopt(_M_MMAP_THRESHOLD, 4 << 20)
    except (OSError, AttributeError):  # not glibc: its own allocator, left as it is
        pass


def open_shard(path: str, mode: str, checksum: str, native_output: str = "silent"):
    """The engine of a shard in this process, opened on first use and kept open."""
    from ..search import FPSearchEngine

    key = (path, mode)
    with _lock:
        _keep_message_buffers()
        held = _open.get(key)
        if held is not None and held[0] == checksum:
            return held[1]
        if held is not None:
            held[1].close()
            del _open[key]
        engine = FPSearchEngine(path, mode, native_output=native_output)
        _open[key] = (checksum, engine)
        return engine


def load_shard(path: str, mode: str, checksum: str, native_output: str = "silent") -> int:
    """Open a shard in this worker ahead of the first search; its number of molecules."""
    return open_shard(path, mode, checksum, native_output).num_mols


def held_shards() -> List[str]:
    """Paths of the shards this process holds open."""
    with _lock:
        return sorted({path for path, _mode in _open})


def search_shards(shards: Sequence[Tuple[str, str]], mode: str, words: np.ndarray,
                  threshold: float, limit: int) -> HitArrays:
    """Best ``limit`` hits per query in the shards ``shards`` ((path, checksum) pairs) of
    this worker, merged: one task searches every shard a worker holds, one after another,
    and ships one set of arrays."""
    engines = [open_shard(path, mode, checksum) for path, checksum in shards]
    return search_each(engines, words, threshold, limit)


class ShardSearcher:
    """A Dask actor on a worker: searches the shards placed there when the client calls it
    straight, with no scheduler round trip.  The shards stay in the worker's table of open
    shards, shared with the tasks."""

    def __init__(self, shards: Sequence[Tuple[str, str]], mode: str, native_output: str):
        self.shards = list(shards)
        self.mode = mode
        for path, checksum in self.shards:
            open_shard(path, mode, checksum, native_output)

    async def search(self, packed: bytes, width: int, threshold: float, limit: int) -> HitArrays:
        """Best ``limit`` hits of one query (``packed``: its ``width`` words as bytes)."""
        # A coroutine runs on the worker's event loop, without a hand-over to a thread and
        # back; one query's search holds the loop for about as long as a message takes.
        return self._search(packed, width, threshold, limit)

    def search_batch(self, packed: bytes, width: int, threshold: float, limit: int) -> HitArrays:
        """Best ``limit`` hits per query of a batch (``packed``: rows of ``width`` words)."""
        # Not a coroutine: Dask runs it in the actor's thread, so that the worker's event
        # loop stays free (heartbeats, other calls) during a long batch.
        return self._search(packed, width, threshold, limit)

    def _search(self, packed: bytes, width: int, threshold: float, limit: int) -> HitArrays:
        words = np.frombuffer(packed, dtype=np.uint64).reshape(-1, width)
        return search_shards(self.shards, self.mode, words, threshold, limit)


def run_on_engine(engine, kind: str, queries: np.ndarray, *args):
    """One shard's part of a fanned-out call (``queries``: one row of words per query), one
    entry per query: "top_k" (k, threshold,
    metric, alpha, beta), "search" (threshold, limit, metric, alpha, beta; each list its best
    ``limit``) or "count" (threshold, metric, alpha, beta)."""
    if kind == "count":
        return [kelbracLib._count(engine, q, *args) for q in queries]
    if kind == "top_k":
        if len(queries) == 1:
            return [kelbracLib._top_k(engine, queries[0], *args)]
        return kelbracLib._batch_top_k(engine, queries, *args)
    if kind == "search":
        limit = args[1]
        if len(queries) == 1:
            return [kelbracLib._search_metric(engine, queries[0], *args)]
        return [r[:limit] for r in kelbracLib._batch_search_metric(engine, queries, *args)]
    raise ValueError(f"unknown shard call {kind!r}")


def call_shard(path: str, mode: str, checksum: str, kind: str, queries: np.ndarray, *args):
    """:func:`run_on_engine` on the shard held by this worker."""
    return run_on_engine(open_shard(path, mode, checksum), kind, queries, *args)


def substructure_shard(path: str, mode: str, checksum: str, query, max_hits: Optional[int],
                       timeout: Optional[float]):
    """One shard's substructure search, on the Dask worker that holds the shard open."""
    from ..substructure import substructure_search

    return substructure_search(open_shard(path, mode, checksum), query, max_hits, timeout)


def shard_fingerprint(path: str, mode: str, checksum: str, mol_id: str) -> str:
    return open_shard(path, mode, checksum).stored_fingerprint(mol_id)


def shard_smiles(path: str, mode: str, checksum: str, ids: List[str]) -> List[str]:
    return open_shard(path, mode, checksum).get_smiles_list(ids)


def close_shards(paths: Sequence[str]) -> int:
    """Close the shards of ``paths`` this process holds (returns how many it closed)."""
    wanted = set(paths)
    with _lock:
        keys = [key for key in _open if key[0] in wanted]
        for key in keys:
            _open.pop(key)[1].close()
        return len(keys)
