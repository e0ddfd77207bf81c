"""Splitting a build's input by shard in the Dask workers, one byte range of a file per task.

The client only cuts the input files into ranges (a seek and a line read per cut, whatever
the size of the file) and sums what the tasks report; every record is read, routed and
written to its shard's input files by a worker.  Plain SMILES files are cut at line ends;
SDF, CSV and TSV files and compressed or UTF-16/32 files cannot be entered at a byte offset
and are one range each.  Standard input and molecules given as Python data are split by the
client (:func:`kelbrac.sharded.routing.split_sources`): workers could not read them.

A record without an id gets the id a one-file build gives it, numbered over all sources,
which needs the number of records before its range: a range that holds such a record is
counted first and split again once the client knows how many records come before it.
Files of ids only (the usual case) are read once.
"""

from __future__ import annotations

import codecs
import io
import os
from dataclasses import dataclass
from typing import Iterator, List, Optional, Sequence, Tuple

from ..readers import detect_format, generated_id, iter_records, smiles_line_records, source_files
from .routing import ShardInputs

__all__ = ["InputRange", "check_sources", "files_only", "plan_ranges", "split_range", "split_in_workers"]

#: A range is at least this long (smaller files are one range) ...
MIN_RANGE_BYTES = 1 << 20
#: ... and at most this long, as a task holds its range in memory while it splits it.
MAX_RANGE_BYTES = 64 << 20
#: Ranges per worker, so that a worker that finishes early takes another.
RANGES_PER_WORKER = 2

_WHOLE_FILE_BOMS = (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)  # UTF-32's marks begin with these


@dataclass(frozen=True)
class InputRange:
    """Bytes ``start`` to ``end`` of a SMILES file (both at line starts), or a whole file
    (``end`` None) read by the readers of :mod:`kelbrac.readers`."""

    path: str
    fmt: Optional[str]
    id_field: Optional[str]
    start: int = 0
    end: Optional[int] = None
    smiles_column: Optional[str] = None
    id_column: Optional[str] = None


def _splittable(path: str, fmt: Optional[str]) -> bool:
    if detect_format(path, fmt) != "smi":
        return False
    with open(path, "rb") as fh:
        head = fh.read(4)
    return not head.startswith(b"\x1f\x8b") and not head.startswith(_WHOLE_FILE_BOMS)


def _cuts(path: str, pieces: int, min_bytes: int, max_bytes: int) -> List[int]:
    """Offsets of line starts that cut ``path`` into about ``pieces`` ranges of ``min_bytes``
    to ``max_bytes``, with 0 and the size at the ends."""
    size = os.path.getsize(path)
    n = max(-(-size // max_bytes), min(pieces, size // max(1, min_bytes)), 1)
    cuts = [0]
    with open(path, "rb") as fh:
        for k in range(1, n):
            fh.seek(k * size // n)
            fh.readline()  # to the start of the next line
            at = fh.tell()
            if cuts[-1] < at < size:
                cuts.append(at)
    return cuts + [size]


def files_only(sources) -> bool:
    """Whether every source is a named file, which workers can read."""
    paths = [sources] if isinstance(sources, (str, bytes, os.PathLike)) else sources
    return isinstance(paths, (list, tuple)) and len(source_files(paths)) == len(paths)


def check_sources(sources, fmt: Optional[str], id_field: Optional[str], smiles_column: Optional[str] = None,
                  id_column: Optional[str] = None) -> List[str]:
    """The paths of ``sources``, each checked as a one-file build checks it (exists, is a
    molecule file of a known format, has its columns) by reading its first record."""
    paths = [sources] if isinstance(sources, (str, bytes, os.PathLike)) else list(sources)
    if not paths:
        next(iter_records(paths, fmt, id_field), None)  # no input files at all: the readers' error
    for path in paths:
        next(iter_records(path, fmt, id_field, smiles_column, id_column), None)
    return [os.fspath(p) for p in paths]


def plan_ranges(sources, fmt: Optional[str], id_field: Optional[str], pieces: int,
                min_bytes: Optional[int] = None, max_bytes: Optional[int] = None,
                smiles_column: Optional[str] = None, id_column: Optional[str] = None) -> List[InputRange]:
    """The ranges of every source (checked by :func:`check_sources`), in input order
    (``min_bytes``, ``max_bytes``: by default ``MIN_RANGE_BYTES``, ``MAX_RANGE_BYTES``)."""
    min_bytes = MIN_RANGE_BYTES if min_bytes is None else min_bytes
    max_bytes = MAX_RANGE_BYTES if max_bytes is None else max_bytes
    ranges: List[InputRange] = []
    for path in check_sources(sources, fmt, id_field, smiles_column, id_column):
        if not _splittable(path, fmt):
            ranges.append(InputRange(path, fmt, id_field, smiles_column=smiles_column, id_column=id_column))
            continue
        cuts = _cuts(path, pieces, min_bytes, max_bytes)
        ranges += [InputRange(path, fmt, id_field, a, b) for a, b in zip(cuts, cuts[1:])]
    return ranges


def _records(r: InputRange) -> Iterator[Tuple[str, str, bool]]:
    """(id or "", SMILES or mol block, is SDF) of every record of the range, in order."""
    if r.end is None:
        for rec in iter_records(r.path, r.fmt, r.id_field, r.smiles_column, r.id_column):
            yield rec.id, rec.text, rec.is_sdf
        return
    with open(r.path, "rb") as fh:
        fh.seek(r.start)
        data = fh.read(r.end - r.start)
    # Decoded as the readers decode a whole file: the same line ends, the same replacements.
    encoding = "utf-8-sig" if r.start == 0 else "utf-8"
    with io.TextIOWrapper(io.BytesIO(data), encoding=encoding, errors="replace") as text:
        for rec in smiles_line_records(text, r.path, file_start=r.start == 0):
            yield rec.id, rec.text, False


def split_range(r: InputRange, index: int, shards: int, folder: str,
                first_number: Optional[int]) -> dict:
    """Write the records of ``r`` to per-shard input files in ``folder`` (named with
    ``index``, the range's place in the input).

    ``first_number``: the number (1-based, over all sources) of the range's first record, or
    None when not known yet; then a range holding a record without id writes nothing and only
    counts its records.  Returns ``records``, ``longest`` (the longest id in UTF-8 bytes) and
    ``inputs`` (the files of each shard, or None when nothing was written).
    """
    out = ShardInputs(shards, folder, f".{index:06d}")
    records = longest = 0
    routed = True
    try:
        for mol_id, text, is_sdf in _records(r):
            records += 1
            if not mol_id:
                if first_number is None:
                    if routed:
                        out.discard()
                        routed = False
                    continue
                mol_id = generated_id(first_number + records - 1)
            if routed:
                out.write(mol_id, text, is_sdf)
                longest = max(longest, len(mol_id.encode("utf-8")))
    finally:
        out.close()
    return {"records": records, "longest": longest, "inputs": out.paths if routed else None}


def _run_all(client, calls: Sequence[tuple]) -> List[dict]:
    """``split_range(*call)`` for every call as a Dask task; waits for every task before it
    raises the first failure, so that none is still writing when the caller cleans up."""
    from distributed import wait

    futures = [client.submit(split_range, *call, pure=False) for call in calls]
    wait(futures)
    return client.gather(futures)


def split_in_workers(client, sources, fmt: Optional[str], id_field: Optional[str], shards: int,
                     folder: str, smiles_column: Optional[str] = None,
                     id_column: Optional[str] = None) -> Tuple[List[List[str]], int, int]:
    """Split ``sources`` into per-shard input files in ``folder`` on the workers of
    ``client``.  Returns the input files of each shard (in input order), the number of
    records and the longest id (in UTF-8 bytes, generated ids included)."""
    workers = max(1, len(client.scheduler_info()["workers"]))
    ranges = plan_ranges(sources, fmt, id_field, RANGES_PER_WORKER * workers,
                         smiles_column=smiles_column, id_column=id_column)
    results = _run_all(client, [(r, i, shards, folder, None) for i, r in enumerate(ranges)])
    firsts = [1]
    for res in results:
        firsts.append(firsts[-1] + res["records"])
    again = [i for i, res in enumerate(results) if res["inputs"] is None]
    for i, res in zip(again, _run_all(client, [(ranges[i], i, shards, folder, firsts[i]) for i in again])):
        results[i] = res
    inputs: List[List[str]] = [[] for _ in range(shards)]
    for res in results:
        for shard, files in enumerate(res["inputs"]):
            inputs[shard] += files
    return inputs, firsts[-1] - 1, max((res["longest"] for res in results), default=0)
