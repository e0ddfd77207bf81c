"""Building and updating sharded databases, one Dask task per shard file.

The input is read once and split by the routing hash into input files per shard: for a
build by the workers, a byte range of the input per task (:mod:`.input_split`); for an
update, here.  Every shard is then built (fingerprinted, written and clustered) or updated
by its own task, so each shard file has exactly one writer.  A build goes to a temporary folder
renamed into place when complete; an update or append changes copies of the shards it
touches and commits them with the manifest in one step, or not at all (:mod:`.journal`).
"""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
import time
from typing import Any, Dict, Iterator, List, Optional, Union

from .._native import check_native_output, kelbracLib, opening_database
from .._progress import progress_bar
from ..build import (MAX_EXAMPLES, BuildSettings, DatabaseExistsError, LoadSummary, Sources, auto_id_chars,
                     check_cluster_mode, check_creatable, default_info, nothing_stored)
from ..readers import molecule_sources, scan
from .input_split import check_sources, files_only, split_in_workers
from .cluster import dask_client
from .journal import commit, discard, next_copy, writer_lock
from .manifest import Manifest, ShardEntry, is_sharded
from .routing import ROUTING_HASH, split_sources
from .tasks import build_shard, update_shard

__all__ = ["build_sharded_database", "update_sharded_database", "shard_file_name"]

_COUNTS = ("read", "stored", "failed", "long_records", "long_ids", "duplicate_ids",
           "empty_fingerprints", "long_smiles", "appended", "replaced", "molecules")


def shard_file_name(index: int) -> str:
    return f"shard-{index:04d}.h5"


@contextlib.contextmanager
def _client(client, scheduler: Optional[str], workers: Optional[int]) -> Iterator[Any]:
    if client is not None:
        yield client
    else:
        with dask_client(scheduler, workers) as made:
            yield made


def _run_shard_tasks(client, fn, jobs: Dict[int, tuple], progress: bool,
                     desc: str) -> Dict[int, dict]:
    """Run ``fn(*job)`` for every shard as a Dask task; the summaries by shard.

    Waits for every task, then raises the first failure (naming its shard), so that no
    task is still writing when the caller cleans up.
    """
    from distributed import as_completed

    futures = {client.submit(fn, *job, pure=False, key=f"{desc}-shard-{i}-{time.time_ns()}"): i
               for i, job in jobs.items()}
    results: Dict[int, dict] = {}
    errors: Dict[int, BaseException] = {}
    with progress_bar(progress, total=len(futures), desc=desc, unit="shard") as bar:
        for future in as_completed(futures):
            i = futures[future]
            try:
                results[i] = future.result()
            except Exception as exc:  # noqa: BLE001 - reported below with the shard named
                errors[i] = exc
            bar.update(1)
    if errors:
        i = min(errors)
        exc = errors[i]
        if type(exc) in (ValueError, RuntimeError, OSError, FileNotFoundError, PermissionError):
            raise type(exc)(f"shard {i} ({shard_file_name(i)}): {exc}") from exc
        raise exc
    return results


def _merge(summaries: List[dict], summary: LoadSummary) -> LoadSummary:
    for s in summaries:
        for key in _COUNTS:
            setattr(summary, key, getattr(summary, key) + s[key])
        room = MAX_EXAMPLES - len(summary.examples)
        summary.examples.extend(s["examples"][:max(0, room)])
        summary.clustering_seconds = max(summary.clustering_seconds, s["clustering_seconds"])
    return summary


def _check_target(path: str, overwrite: bool) -> None:
    if os.path.isfile(path):
        raise FileExistsError(f"{path!r} is a file; a sharded database is a folder")
    check_creatable(path)
    if os.path.isdir(path):
        if is_sharded(path):
            if not overwrite:
                raise DatabaseExistsError("sharded database", path)
        elif os.listdir(path):
            raise FileExistsError(f"{path!r} is a folder that holds other files, not a sharded "
                                  "database; choose another name")


def build_sharded_database(
    source: Sources,
    path: Union[str, "os.PathLike[str]"],
    shards: int,
    *,
    scheduler: Optional[str] = None,
    workers: Optional[int] = None,
    client=None,
    allow_empty: bool = True,
    **options: Any,
) -> LoadSummary:
    """Build a sharded database: the folder ``path`` with ``shards`` database files.

    Each molecule goes to the shard its id routes to (:func:`kelbrac.sharded.routing.shard_of`);
    the shards are fingerprinted, written and clustered in parallel as Dask tasks, on the
    running scheduler at ``scheduler``, on ``client``, or else on a local cluster of
    ``workers`` processes (default: one per core).  The shard files must be reachable by
    the workers under the same path (a local cluster, or a shared file system).

    The other arguments (``options``: ``fp_type``, ``cluster_threshold``, ``overwrite``, ...)
    are those of :func:`kelbrac.build_database`, with its defaults, and the molecules stored
    are those a one-file build of ``source`` stores (the same ids, the same duplicates
    skipped).  Returns the summed :class:`~kelbrac.build.LoadSummary`.
    """
    t0 = time.perf_counter()
    path = os.fspath(path)
    shards = int(shards)
    if shards < 1:
        raise ValueError(f"shards must be >= 1, got {shards}")
    settings = BuildSettings(**options)
    _check_target(path, settings.overwrite)
    columns = (settings.smiles_column, settings.id_column)
    source = molecule_sources(source, *columns)
    # Named files are read and split by the workers; standard input and Python data here.
    in_workers = files_only(source)
    if in_workers:
        check_sources(source, settings.fmt, settings.id_field, *columns)  # a bad input before any folder
    fper = settings.fper
    cluster_threshold = settings.cluster_threshold
    parent = os.path.dirname(os.path.abspath(path))
    tmp = tempfile.mkdtemp(prefix=f".{os.path.basename(path)}.", suffix=".building", dir=parent)
    _follow_umask(tmp)
    try:
        with _client(client, scheduler, workers) as c:
            n_workers = len(c.scheduler_info()["workers"])
            if in_workers:
                inputs, _read, longest = split_in_workers(c, source, settings.fmt, settings.id_field,
                                                          shards, tmp, *columns)
            else:
                _read, longest = scan(source, settings.fmt, settings.id_field, *columns)
                inputs, _read = split_sources(source, shards, tmp, settings.fmt, settings.id_field, *columns)
            mol_id_max_chars = settings.mol_id_max_chars
            if mol_id_max_chars is None:
                mol_id_max_chars = auto_id_chars(longest)
            shard_options = dict(
                fp_type=settings.fp_type, fp_size=fper.fp_size, fp_options=settings.fp_options,
                mol_id_max_chars=mol_id_max_chars, cluster_threshold=cluster_threshold,
                cluster_mode=settings.cluster_mode, cluster_parallel=settings.cluster_parallel,
                batch_size=settings.batch_size, native_output=settings.native_output,
                info=default_info(source) if settings.info is None else str(settings.info),
            )
            jobs = {i: (inputs[i], os.path.join(tmp, shard_file_name(i)), shard_options)
                    for i in range(shards)}
            results = _run_shard_tasks(c, build_shard, jobs, settings.progress, "build")
        for files in inputs:
            for f in files:
                os.unlink(f)
        summary = _merge([results[i] for i in range(shards)], LoadSummary(
            path=path, operation="build", mol_id_max_chars=results[0]["mol_id_max_chars"],
            fp_params=fper.params(), cluster_threshold=cluster_threshold, workers=n_workers))
        if not summary.stored and not allow_empty:
            raise ValueError(nothing_stored(summary, source))
        manifest = Manifest(
            fp_params=fper.params(), fp_bits=fper.fp_size,
            mol_id_max_chars=summary.mol_id_max_chars,
            cluster_threshold=cluster_threshold,
            routing={"hash": ROUTING_HASH, "shards": shards},
            shards=[ShardEntry(shard_file_name(i)) for i in range(shards)],
        )
        for i in range(shards):
            manifest.refresh(tmp, i, results[i]["molecules"])
        manifest.write(tmp)
        _move_into_place(tmp, path)
    finally:
        if os.path.isdir(tmp):
            shutil.rmtree(tmp, ignore_errors=True)
    summary.seconds = time.perf_counter() - t0
    return summary


def _follow_umask(folder: str) -> None:
    """Give a folder made by ``mkdtemp`` (0700) the mode of one made by ``mkdir``."""
    mask = os.umask(0)
    os.umask(mask)
    os.chmod(folder, 0o777 & ~mask)


def _move_into_place(tmp: str, path: str) -> None:
    """Rename the built folder to ``path``; an old sharded database there goes away only
    after the new one is in place, and not while another process writes it."""
    if not os.path.exists(path):
        os.rename(tmp, path)
        return
    with writer_lock(path):
        old = tempfile.mkdtemp(prefix=f".{os.path.basename(path)}.", suffix=".old",
                               dir=os.path.dirname(os.path.abspath(path)))
        os.rmdir(old)
        os.rename(path, old)
        os.rename(tmp, path)
    shutil.rmtree(old, ignore_errors=True)


def update_sharded_database(
    path: Union[str, "os.PathLike[str]"],
    source: Sources,
    *,
    scheduler: Optional[str] = None,
    workers: Optional[int] = None,
    client=None,
    batch_size: int = 100000,
    progress: bool = True,
    fmt: Optional[str] = None,
    id_field: Optional[str] = None,
    smiles_column: Optional[str] = None,
    id_column: Optional[str] = None,
    cluster_mode: str = "memory",
    native_output: str = "silent",
) -> LoadSummary:
    """:func:`kelbrac.update_database` for a sharded database: each molecule of
    ``source`` replaces the stored one of the same id or is appended, in the shard its id
    routes to; the shards that receive molecules are updated in parallel as Dask tasks."""
    t0 = time.perf_counter()
    path = os.fspath(path)
    check_native_output(native_output)
    check_cluster_mode(cluster_mode)
    columns = (smiles_column, id_column)
    source = molecule_sources(source, *columns)
    scan(source, fmt, id_field, *columns)  # every input readable before anything is written
    with writer_lock(path):
        manifest = Manifest.read(path, finish_writes=False)
        manifest.verify(path)
        n = len(manifest.shards)
        tmp = tempfile.mkdtemp(prefix=".update.", dir=path)
        copies: Dict[int, str] = {}
        try:
            inputs, _read = split_sources(source, n, tmp, fmt, id_field, *columns)
            for i in range(n):
                if inputs[i]:
                    copies[i] = next_copy(path, manifest.shards[i].file)
            options = dict(batch_size=batch_size, cluster_mode=cluster_mode,
                           native_output=native_output)
            jobs = {i: (inputs[i], copy, options) for i, copy in copies.items()}
            with _client(client, scheduler, workers) as c:
                results = _run_shard_tasks(c, update_shard, jobs, progress, "update")
            _commit(path, manifest, copies, {i: results[i]["molecules"] for i in copies})
        finally:
            discard(copies.values())
            shutil.rmtree(tmp, ignore_errors=True)
    summary = _merge([results[i] for i in sorted(results)], LoadSummary(
        path=path, operation="update", mol_id_max_chars=manifest.mol_id_max_chars,
        fp_params=manifest.fp_params, cluster_threshold=manifest.cluster_threshold))
    summary.molecules = manifest.molecules
    summary.seconds = time.perf_counter() - t0
    return summary


def _commit(path: str, manifest: Manifest, copies: Dict[int, str],
            molecules: Dict[int, int]) -> None:
    """Put the new versions of the shards in place with the manifest that describes them."""
    for i, copy in copies.items():
        manifest.refresh(path, i, molecules[i], copy)
    replace = {copy: manifest.shards[i].file for i, copy in copies.items()}
    copies.clear()  # commit() owns them now: the caller must not discard them
    commit(path, manifest.as_dict(), replace)


def append_sharded_fingerprints(path: Union[str, "os.PathLike[str]"], batch, *,
                                native_output: str = "silent") -> int:
    """Append (id, bits, smiles) tuples to a sharded database and cluster them.

    Each molecule goes to the shard its id routes to.  An id given twice in ``batch``
    raises ``ValueError`` (naming it and both positions) before anything is written; an id
    already stored is refused by its shard with a ``ValueError`` that names it, and then no
    shard is changed: an append changes every shard it routes to, or none.  Returns the number of molecules appended.
    """
    from .._native import native_output as redirect
    from .routing import split_batch

    path = os.fspath(path)
    check_native_output(native_output)
    with writer_lock(path):
        manifest = Manifest.read(path, finish_writes=False)
        manifest.verify(path)
        parts = split_batch(list(batch), len(manifest.shards))
        copies: Dict[int, str] = {}
        molecules: Dict[int, int] = {}
        try:
            for i, part in enumerate(parts):
                if not part:
                    continue
                copies[i] = next_copy(path, manifest.shards[i].file)
                with opening_database(copies[i]):
                    store = kelbracLib.FingerprintStore(copies[i], mode="a")
                try:
                    try:
                        store.append_fingerprints(part)
                    except ValueError as exc:
                        raise ValueError(f"{manifest.shards[i].file}: {exc} (nothing was "
                                         "appended to any shard)") from None
                    with redirect(native_output):
                        store.perform_clustering_write()
                        store.build_mol_id_index_table()
                    molecules[i] = store.num_mols
                finally:
                    store.close()
            if copies:
                _commit(path, manifest, copies, molecules)
        finally:
            discard(copies.values())
    return sum(len(part) for part in parts)
