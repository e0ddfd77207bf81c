"""Search over a sharded database: fan a query out to the shards, merge the hits."""

from __future__ import annotations

import concurrent.futures
import os
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from .._defaults import DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_THRESHOLD
from .._native import check_native_output
from ..fingerprints import Fingerprinter, silence_rdkit
from ..queries import Query, QueryConversion, check_k, check_threshold_limit, metric_arguments
from ..results import BatchHits, SearchHits
from ..search import FPSearchEngine
from ..substructure import (SubstructureResult, check_limits, check_pattern_database, parse_query,
                             substructure_search)
from . import tasks
from .hits import merge_arrays, to_lists
from .info import sharded_info
from .manifest import Manifest
from .routing import shard_of

__all__ = ["ShardedSearchEngine", "merge_hits"]

def merge_hits(parts: Sequence[List[Tuple[str, float]]], limit: int) -> List[Tuple[str, float]]:
    """The best ``limit`` hits of the shards' lists, by score, then id (as one file orders
    them).  Each shard list holds its own best ``limit``, so the best of all are among them."""
    hits = [h for part in parts for h in part]
    hits.sort(key=lambda h: (-h[1], h[0]))
    return hits[:limit]


class ShardedSearchEngine(QueryConversion):
    """Tanimoto similarity search on a sharded database, with the interface of
    :class:`kelbrac.FPSearchEngine` and exactly its results on one file holding the same
    molecules.

    Without ``client`` or ``scheduler``, the shards are opened in this process and searched
    on local threads (the native searches release the interpreter lock).  With a Dask
    ``client`` (or the address of a running ``scheduler``), each shard is placed on a
    worker, which opens it on the first call and keeps it open.  A batch is one task per
    worker: the worker searches its shards one after another and sends back their merged
    hits as numpy arrays, merged here with numpy.  A single query goes straight to an actor
    on each worker, without the scheduler.  A worker lost during a call: Dask runs its
    searches again on another worker (a single query falls back to tasks for that), or the
    call raises; the merged answer is only ever built from every shard's complete result.  ``timeout``
    (seconds, Dask only) bounds a call: when it passes, the call raises ``TimeoutError``.

    The manifest is read and every shard file checked against its checksum when the
    engine opens (``verify=False`` skips the checksums): a missing or changed shard
    raises :class:`~kelbrac.sharded.manifest.ShardMismatchError` naming it.

    :meth:`close` closes the shards on the workers too, unless ``keep_open``: then they stay
    open there for the next engine (the command line keeps them open on a running
    scheduler, so successive commands do not load them again).
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"], mode: str = "memory", *,
                 client=None, scheduler: Optional[str] = None, timeout: Optional[float] = None,
                 verify: bool = True, keep_open: bool = False, native_output: str = "silent"):
        if mode not in ("memory", "disk"):
            raise ValueError(f"mode must be 'memory' or 'disk', got {mode!r}")
        if client is not None and scheduler is not None:
            raise ValueError("give a Dask client or a scheduler address, not both")
        self.path = os.fspath(path)
        self.mode = mode
        self.timeout = timeout
        self._keep_open = keep_open
        self._native_output = check_native_output(native_output)
        self.manifest = Manifest.read(self.path)
        if verify:
            self.manifest.verify(self.path)
        self.fp_bits_size: int = self.manifest.fp_bits
        self._fper: Optional[Fingerprinter] = None
        self._fper_error = ""
        try:
            self._fper = Fingerprinter.from_params(self.manifest.fp_params)
        except (ValueError, TypeError) as exc:
            self._fper_error = str(exc)
        silence_rdkit()
        self._paths = self.manifest.shard_paths(self.path)
        self._checksums = [s.checksum for s in self.manifest.shards]
        self._own_client = None
        self._client = client
        self._engines: List[FPSearchEngine] = []
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._placement: Dict[int, str] = {}
        self._searchers: Optional[dict] = None  # worker -> future of its ShardSearcher
        try:
            if scheduler is not None:
                from distributed import Client

                self._client = self._own_client = Client(scheduler, timeout=timeout or 30)
            if self._client is None:
                self._engines = [FPSearchEngine(p, mode, native_output=native_output)
                                 for p in self._paths]
                self._pool = concurrent.futures.ThreadPoolExecutor(
                    len(self._paths), thread_name_prefix="kelbrac-shard")
            else:
                self._place()
                self._on_shards(tasks.load_shard, lambda i: (
                    self._paths[i], mode, self._checksums[i], native_output))
        except BaseException:
            self.close()
            raise

    # -- properties ------------------------------------------------------------------------
    @property
    def num_mols(self) -> int:
        return self.manifest.molecules

    @property
    def num_shards(self) -> int:
        return len(self._paths)

    @property
    def fingerprinter(self) -> Optional[Fingerprinter]:
        return self._fper

    @property
    def fp_params(self) -> dict:
        return dict(self.manifest.fp_params)

    def placement(self) -> Dict[str, str]:
        """Shard file -> address of the Dask worker it is placed on ({} without Dask)."""
        return {self.manifest.shards[i].file: addr for i, addr in sorted(self._placement.items())}

    def __repr__(self) -> str:
        where = "local threads" if self._client is None else f"Dask, {len(self._workers())} workers"
        return (f"<ShardedSearchEngine {self.path!r} ({self.mode}, {self.num_shards} shards, "
                f"{self.num_mols} molecules, {where})>")

    # -- lifetime --------------------------------------------------------------------------
    def close(self) -> None:
        """Close the shards (here, or on the workers) and a client this engine made."""
        for engine in self._engines:
            engine.close()
        self._engines = []
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None
        self._searchers = None
        if self._client is not None and not self._keep_open:
            try:
                self._client.run(tasks.close_shards, self._paths)
            except Exception:  # noqa: BLE001 - workers gone: nothing left to close
                pass
        if self._own_client is not None:
            self._own_client.close()
            self._own_client = None
        self._client = None

    def __enter__(self) -> "ShardedSearchEngine":
        return self

    def __exit__(self, *exc) -> bool:
        self.close()
        return False

    # -- placement and fan-out ---------------------------------------------------------------
    def _workers(self) -> List[str]:
        return sorted(self._client.scheduler_info()["workers"])

    def _place(self) -> None:
        """Shard i on worker i mod W (workers by address); placed again when a worker left."""
        workers = self._workers()
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        if not self._placement or not set(self._placement.values()) <= set(workers):
            self._placement = {i: workers[i % len(workers)] for i in range(self.num_shards)}
            self._searchers = None

    def _shards_by_worker(self) -> Dict[str, list]:
        """(path, checksum) of the shards placed on each worker."""
        groups: Dict[str, list] = {}
        for i, addr in sorted(self._placement.items()):
            groups.setdefault(addr, []).append((self._paths[i], self._checksums[i]))
        return groups

    def _on_shards(self, fn, args_of, shards: Optional[Sequence[int]] = None) -> list:
        """``fn(*args_of(i))`` for every shard ``i``: on its thread or its worker.
        Returns the results in shard order, or raises; never a part of them."""
        shards = range(self.num_shards) if shards is None else shards
        if self._client is None:
            if self._pool is None:
                raise RuntimeError(f"the search engine of {self.path!r} is closed")
            futures = [self._pool.submit(fn, *args_of(i)) for i in shards]
            return [f.result() for f in futures]
        self._place()
        return self._on_workers(fn, [(self._placement[i], args_of(i)) for i in shards])

    def _on_workers(self, fn, calls: Sequence[Tuple[str, tuple]]) -> list:
        """``fn(*args)`` for every (worker, args) of ``calls`` as a Dask task, preferably on
        that worker; the results in order, or raises."""
        from distributed import wait

        futures = [self._client.submit(fn, *args, workers=[addr], allow_other_workers=True,
                                       pure=False) for addr, args in calls]
        try:
            if self.timeout is not None:
                wait(futures, timeout=self.timeout)
            return self._client.gather(futures)
        except Exception:
            self._client.cancel(futures)
            raise

    # -- queries ----------------------------------------------------------------------------
    def _search_words(self, words: np.ndarray, threshold: float,
                      limit: int) -> List[List[Tuple[str, float]]]:
        if self._client is None:
            if len(words) == 1:
                def in_shard(i):
                    return [self._engines[i]._search(words[0], threshold, limit)]
            else:
                def in_shard(i):
                    return self._engines[i]._batch_search(words, threshold, limit)
            parts = self._on_shards(in_shard, lambda i: (i,))
            return [merge_hits([part[q] for part in parts], limit) for q in range(len(words))]
        # A batch runs in the actor's thread, leaving the worker's event loop free; a single
        # query runs on the loop itself, without the hand-over to a thread and back.
        parts = self._ask_searchers("search" if len(words) == 1 else "search_batch",
                                    words, threshold, limit)
        if parts is None:
            self._place()
            parts = self._on_workers(tasks.search_shards, [
                (addr, (shards, self.mode, words, threshold, limit))
                for addr, shards in self._shards_by_worker().items()])
        return to_lists(merge_arrays(parts, limit))

    def _ask_searchers(self, method: str, words: np.ndarray, threshold: float,
                       limit: int) -> Optional[list]:
        """``ShardSearcher.<method>`` on every worker's actor (made on first use), the calls
        sent straight to the workers all at once, without the scheduler; None when a worker
        or its actor is gone, for the caller to run the tasks instead."""
        if self._searchers is None:
            self._place()  # asks the scheduler: once, not for every call
            futures = {addr: self._client.submit(
                tasks.ShardSearcher, shards, self.mode, self._native_output, actor=True,
                workers=[addr], allow_other_workers=False, pure=False)
                for addr, shards in self._shards_by_worker().items()}
            try:  # the futures keep the actors alive: held with them
                for future in futures.values():
                    future.result(timeout=self.timeout or 30)
            except Exception:  # noqa: BLE001 - a worker gone before its actor started
                self._client.cancel(list(futures.values()))
                return None
            self._searchers = futures
        try:
            # The queries travel as plain bytes, which the messages carry as they are.
            args = [words.tobytes(), words.shape[1], threshold, limit]
            return self._client.sync(self._call_searchers, self._searchers, method, args,
                                     callback_timeout=self.timeout)
        except TimeoutError:
            raise
        except Exception:  # noqa: BLE001 - a lost worker, its actor with it
            self._searchers = None
            return None

    async def _call_searchers(self, searchers: dict, method: str, args: list) -> list:
        """The replies of every worker's actor to one call (on the client's event loop)."""
        import asyncio

        def call(addr, key):
            msg = dict(actor=key, function=method, args=args, kwargs={})
            if self._client.direct_to_workers is False:  # the client may not reach workers
                return self._client.scheduler.proxy(worker=addr, msg=dict(op="actor_execute", **msg))
            return self._client.rpc(addr).actor_execute(**msg)

        replies = await asyncio.gather(*(call(addr, f.key) for addr, f in searchers.items()))
        for reply in replies:
            if reply["status"] != "OK":
                raise reply["exception"]
        return [reply["result"] for reply in replies]

    def _fan_out(self, kind: str, words: np.ndarray, *args) -> list:
        """Every shard's part of a call of :func:`tasks.run_on_engine`, in shard order."""
        if self._client is None:
            return self._on_shards(lambda i: tasks.run_on_engine(self._engines[i], kind, words, *args),
                                   lambda i: (i,))
        shipped = self._client.scatter(words, broadcast=True, hash=False) if len(words) > 1 else words
        return self._on_shards(tasks.call_shard, lambda i: (
            self._paths[i], self.mode, self._checksums[i], kind, shipped, *args))

    def _merged(self, kind: str, words: np.ndarray, keep: int, *args) -> List[List[Tuple[str, float]]]:
        parts = self._fan_out(kind, words, *args)
        return [merge_hits([part[q] for part in parts], keep) for q in range(len(words))]

    def search(self, query: Query, threshold: float = DEFAULT_SEARCH_THRESHOLD,
               limit: Optional[int] = DEFAULT_SEARCH_LIMIT, with_smiles: bool = False,
               **metric) -> SearchHits:
        """:meth:`kelbrac.FPSearchEngine.search` over every shard."""
        threshold, limit = check_threshold_limit(threshold, limit)
        return self._search_many(self.query_words(query)[None, :], threshold, limit, with_smiles, metric)[0]

    def batch_search(self, queries: Sequence[Query], threshold: float = DEFAULT_SEARCH_THRESHOLD,
                     limit: Optional[int] = DEFAULT_SEARCH_LIMIT,
                     with_smiles: bool = False, **metric) -> BatchHits:
        """:meth:`kelbrac.FPSearchEngine.batch_search` over every shard."""
        threshold, limit = check_threshold_limit(threshold, limit)
        return self._search_many(self.batch_query_words(queries), threshold, limit, with_smiles,
                                 metric, queries)

    def _search_many(self, words: np.ndarray, threshold: float, limit: int, with_smiles: bool,
                     metric: dict, queries: Optional[Sequence[Query]] = None) -> BatchHits:
        name, a, b = metric_arguments(**metric)
        if not len(words):
            return BatchHits((), with_smiles, queries)
        if name == "tanimoto":
            results = self._search_words(words, threshold, limit)
        else:
            results = self._merged("search", words, limit, threshold, limit, name, a, b)
        return BatchHits(self._with_smiles(results) if with_smiles else results, with_smiles,
                         queries)

    def top_k(self, query: Query, k: int, threshold: float = 0.0, with_smiles: bool = False,
              **metric) -> SearchHits:
        """:meth:`kelbrac.FPSearchEngine.top_k` over every shard: each shard's k best,
        merged by score, then id, are exactly the k best of all."""
        threshold, _ = check_threshold_limit(threshold, None)
        k = check_k(k)
        return self._top_k_many(self.query_words(query)[None, :], k, threshold, with_smiles, metric)[0]

    def batch_top_k(self, queries: Sequence[Query], k: int, threshold: float = 0.0,
                    with_smiles: bool = False, **metric) -> BatchHits:
        """:meth:`kelbrac.FPSearchEngine.batch_top_k` over every shard."""
        threshold, _ = check_threshold_limit(threshold, None)
        k = check_k(k)
        return self._top_k_many(self.batch_query_words(queries), k, threshold, with_smiles, metric,
                                queries)

    def _top_k_many(self, words: np.ndarray, k: int, threshold: float, with_smiles: bool,
                    metric: dict, queries: Optional[Sequence[Query]] = None) -> BatchHits:
        name, a, b = metric_arguments(**metric)
        if not len(words):
            return BatchHits((), with_smiles, queries)
        results = self._merged("top_k", words, k, k, threshold, name, a, b)
        return BatchHits(self._with_smiles(results) if with_smiles else results, with_smiles,
                         queries)

    def count(self, query: Query, threshold: float = DEFAULT_SEARCH_THRESHOLD, **metric) -> int:
        """:meth:`kelbrac.FPSearchEngine.count`: the sum over the shards."""
        threshold, _ = check_threshold_limit(threshold, None)
        name, a, b = metric_arguments(**metric)
        parts = self._fan_out("count", self.query_words(query)[None, :], threshold, name, a, b)
        return sum(part[0] for part in parts)

    def stored_fingerprint(self, mol_id: str) -> str:
        """The stored fingerprint of ``mol_id``, from the shard of its id; ``KeyError``
        naming an unknown ID."""
        i = shard_of(mol_id, self.num_shards)
        if self._client is None:
            return self._on_shards(lambda j: self._engines[j].stored_fingerprint(mol_id), lambda j: (j,), [i])[0]
        return self._on_shards(tasks.shard_fingerprint, lambda j: (
            self._paths[j], self.mode, self._checksums[j], mol_id), [i])[0]

    def search_by_id(self, mol_id: str, threshold: float = DEFAULT_SEARCH_THRESHOLD,
                     limit: Optional[int] = DEFAULT_SEARCH_LIMIT, with_smiles: bool = False,
                     **metric) -> SearchHits:
        """:meth:`kelbrac.FPSearchEngine.search_by_id` over every shard."""
        return self.search(self.stored_fingerprint(mol_id), threshold, limit, with_smiles, **metric)
    def substructure(self, query: Query, max_hits: Optional[int] = None,
                     timeout: Optional[float] = None) -> SubstructureResult:
        """:meth:`kelbrac.FPSearchEngine.substructure` over every shard: the shards' matches,
        shard after shard, each in row order; the same molecules as one file holding them all.

        Local shards are searched one after the other (each check uses every core), with what
        is left of ``max_hits`` and of the time; on Dask they are searched at once and the
        merged list is cut at ``max_hits``.
        """
        began = time.monotonic()
        check_limits(max_hits, timeout)
        fp_size = check_pattern_database(self.fp_params, self.path)
        mol, text, _bits = parse_query(query, fp_size)  # refuse a bad query before any shard works
        if self._client is None:
            if not self._engines:
                raise RuntimeError(f"the search engine of {self.path!r} is closed")
            deadline = None if timeout is None else began + float(timeout)
            parts: List[SubstructureResult] = []
            for shard in self._engines:
                left = None if max_hits is None else max_hits - sum(len(p.ids) for p in parts)
                if left == 0 or (parts and (parts[-1].timed_out or parts[-1].truncated)):
                    parts.append(SubstructureResult(query=text, truncated=True))
                    continue
                parts.append(substructure_search(shard, mol, left, deadline=deadline))
        else:
            parts = self._on_shards(tasks.substructure_shard, lambda i: (
                self._paths[i], self.mode, self._checksums[i], mol, max_hits, timeout))
        result = SubstructureResult(query=text)
        for part in parts:
            result.ids += part.ids
            result.smiles += part.smiles
            result.candidates += part.candidates
            result.checked += part.checked
            result.truncated |= part.truncated
            result.timed_out |= part.timed_out
            result.screen_seconds += part.screen_seconds
        if max_hits is not None and len(result.ids) > max_hits:
            result.ids, result.smiles, result.truncated = result.ids[:max_hits], result.smiles[:max_hits], True
        result.seconds = time.monotonic() - began
        return result

    # -- description ---------------------------------------------------------------------------
    def info(self) -> Dict[str, Any]:
        """:func:`kelbrac.sharded.sharded_info` of the database (the shards were checked when
        the engine opened)."""
        return sharded_info(self.path, verify=False)

    def bin_sizes(self) -> Optional[Dict[int, int]]:
        """``None``: the popcount bins of the shards are not summed."""
        return None

    def preload(self) -> None:
        """:meth:`kelbrac.FPSearchEngine.preload` of the local shards (on Dask, workers load
        what they need at the first call)."""
        for engine in self._engines:
            engine.preload()

    # -- all neighbours ------------------------------------------------------------------------
    def _one_file_only(self, *_args, **_kwargs):
        raise ValueError(f"the scan over every pair of molecules (neighbours, Taylor-Butina clusters) "
                         f"works on one database file; {self.path!r} is a sharded database")

    molecule_ids = for_each_pair_block = neighbour_pairs = _one_file_only
    similarity_matrix = butina_clusters = near_duplicates = _one_file_only

    # -- SMILES -----------------------------------------------------------------------------
    def get_smiles(self, mol_id: str) -> str:
        """The stored SMILES of a molecule ("" for an unknown ID), from the shard of its id."""
        return self._smiles_of([mol_id])[mol_id]

    def get_smiles_list(self, mol_ids: Sequence[str]) -> List[str]:
        """The stored SMILES of many molecules, in the order given ("" for an unknown ID): one
        lookup per shard."""
        smiles = self._smiles_of(mol_ids)
        return [smiles[m] for m in mol_ids]

    def _smiles_of(self, ids: Sequence[str]) -> Dict[str, str]:
        by_shard: Dict[int, List[str]] = {}
        for mol_id in dict.fromkeys(ids):
            by_shard.setdefault(shard_of(mol_id, self.num_shards), []).append(mol_id)
        shards = sorted(by_shard)
        if self._client is None:
            found = self._on_shards(lambda i: self._engines[i].get_smiles_list(by_shard[i]),
                                    lambda i: (i,), shards)
        else:
            found = self._on_shards(tasks.shard_smiles, lambda i: (
                self._paths[i], self.mode, self._checksums[i], by_shard[i]), shards)
        return {m: s for i, smiles in zip(shards, found) for m, s in zip(by_shard[i], smiles)}

    def _with_smiles(self, results: List[List[Tuple[str, float]]]) -> List[list]:
        smiles = self._smiles_of([h[0] for hits in results for h in hits]) if any(results) else {}
        return [[(m, score, smiles[m]) for m, score in hits] for hits in results]
