"""Substructure search: which stored molecules contain a query?

Two stages.  The screen (native, exact) keeps the molecules whose pattern fingerprint holds
every bit of the query's: a popcount bin below the query's popcount is skipped, and so is a
cluster whose representative (the OR of its members) lacks a query bit; the members of the
other clusters are tested.  No molecule whose bits contain the query's is screened out.  Then
RDKit matches the query against the stored SMILES of the candidates, on several threads, in
row order, until every candidate is checked, ``max_hits`` matches are found or ``timeout``
seconds have passed.

A query is a SMARTS string (text that is no valid SMARTS is read as SMILES) or an RDKit
``Mol`` (for a query with the meaning of a molecule: ``Chem.MolFromSmiles(text)``).  The match is RDKit's ``HasSubstructMatch`` with its defaults (no
chirality); the candidates are parsed with full sanitisation, so stored SMILES in any form
(Kekulé or aromatic) match alike.
"""

from __future__ import annotations

import json
import os
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
from rdkit import Chem
from rdkit.Chem import rdSubstructLibrary

from ._native import kelbracLib
from .fingerprints import pattern_fingerprint

__all__ = ["SubstructureResult", "parse_query", "substructure_search", "check_limits",
           "check_pattern_database", "preload_rows"]

Query = Union[str, "Chem.Mol"]

# Candidates checked per step while the time per candidate is unknown; steps then aim at
# _STEP_SECONDS, so that max_hits and timeout stop the check soon after they are reached.
_FIRST_STEP = 256
_MAX_STEP = 65536
_STEP_SECONDS = 0.2
# Rows of "MoleculeDataTable" read at a time when the SMILES are loaded.
_TABLE_CHUNK = 65536


@dataclass
class SubstructureResult:
    """The molecules containing a query, in row order (the order they were stored in).

    ``candidates``: molecules the screen passed; ``checked``: those RDKit matched against the
    query before the search ended.  ``truncated``: it stopped at ``max_hits`` with candidates
    left unchecked; ``timed_out``: it stopped at ``timeout`` (then ``checked < candidates``).
    """

    query: str
    ids: List[str] = field(default_factory=list)
    smiles: List[str] = field(default_factory=list)
    candidates: int = 0
    checked: int = 0
    truncated: bool = False
    timed_out: bool = False
    screen_seconds: float = 0.0
    seconds: float = 0.0

    @property
    def hits(self) -> List[Tuple[str, str]]:
        """``(id, smiles)`` of every match."""
        return list(zip(self.ids, self.smiles))

    def to_dataframe(self):
        """The matches as a pandas DataFrame with the columns of ``kelbrac substructure
        --format csv``: ``query``, ``rank`` (from 1, in row order), ``id`` and ``smiles``."""
        from .results import require_pandas

        pd = require_pandas()
        return pd.DataFrame({"query": [self.query] * len(self.ids), "rank": range(1, len(self.ids) + 1),
                             "id": self.ids, "smiles": self.smiles},
                            columns=["query", "rank", "id", "smiles"]).astype({"rank": "int64"})

    def as_dict(self) -> Dict[str, Any]:
        return {"query": self.query, "hits": [{"id": i, "smiles": s} for i, s in self.hits],
                "candidates": self.candidates, "checked": self.checked, "truncated": self.truncated,
                "timed_out": self.timed_out, "seconds": self.seconds}


def check_pattern_database(fp_params: Dict[str, Any], path: str) -> int:
    """The fingerprint size of a database of pattern fingerprints; ``ValueError`` saying how to
    build one for any other database."""
    fp_type = fp_params.get("type")
    if fp_type != "pattern":
        held = f"{fp_type} fingerprints" if fp_type else "no known fingerprint type"
        raise ValueError(
            f"substructure search needs a database of pattern fingerprints, and {path!r} holds "
            f"{held}: build one with 'kelbrac build SOURCE... DB --fp-type pattern' "
            "(or kelbrac.build_database(source, path, fp_type='pattern'))"
        )
    return int(fp_params.get("fp_size", 2048))


def parse_query(query: Query, fp_size: int) -> Tuple[Chem.Mol, str, str]:
    """The query molecule, its text and its pattern fingerprint as a "0"/"1" string.

    Text is read as SMARTS, the language of substructure queries (so ``[#7]`` is any
    nitrogen and ``C`` an aliphatic carbon), and as SMILES only when it is no valid SMARTS.
    Refuses (``ValueError``) an empty query, text that is neither SMILES nor SMARTS, and a
    query whose pattern fingerprint has no bit, which the screen could not narrow down.
    """
    if isinstance(query, str):
        text = query.strip()
        if not text:
            raise ValueError("empty substructure query: give a SMILES or SMARTS")
        mol = Chem.MolFromSmarts(text)
        if mol is None:
            mol = Chem.MolFromSmiles(text)
        if mol is None:
            raise ValueError(f"cannot parse {text!r} as SMARTS or SMILES")
    elif isinstance(query, Chem.Mol):
        mol = query
        text = Chem.MolToSmarts(mol) if mol.NeedsUpdatePropertyCache() else Chem.MolToSmiles(mol)
    else:
        raise TypeError(f"a substructure query must be a SMILES or SMARTS string or an RDKit Mol, "
                        f"not {type(query).__name__}")
    if mol.GetNumAtoms() == 0:
        raise ValueError(f"the substructure query {text!r} has no atoms")
    fp = pattern_fingerprint(mol, fp_size)
    if fp.GetNumOnBits() == 0:
        raise ValueError(
            f"the substructure query {text!r} sets no bit of the pattern fingerprint, so it cannot "
            "be screened (it would check every molecule): make it more specific"
        )
    return mol, text, fp.ToBitString()


class _Rows:
    """What the check needs of an engine's file, loaded once: the row of each molecule in
    the screen's numbering, and every row's id and stored SMILES (packed bytes)."""

    def __init__(self, engine) -> None:
        import h5py

        with h5py.File(engine.path, "r") as h5:
            self.sanitised = _written_by_kelbrac(h5.attrs.get("info"))
            table = h5["MoleculeDataTable"] if "MoleculeDataTable" in h5 else None
            total = 0 if table is None else table.shape[0]
            ids: List[bytes] = []
            smiles: List[bytes] = []
            for start in range(0, total, _TABLE_CHUNK):
                part = table.fields(["ID", "SMILES"])[start:start + _TABLE_CHUNK]
                ids.extend(part["ID"].tolist())
                smiles.extend(part["SMILES"].tolist())
        self.ids, self.id_starts = _pack(ids)
        self.smiles, self.smiles_starts = _pack(smiles)
        # Ids of repeated rows are handed out in row order to the molecules that carry them.
        row_of: Dict[bytes, Any] = {}
        for row, mol_id in enumerate(ids):
            held = row_of.get(mol_id)
            if held is None:
                row_of[mol_id] = row
            elif isinstance(held, list):
                held.append(row)
            else:
                row_of[mol_id] = [held, row]
        del ids, smiles
        numbered = kelbracLib._substructure_ids(engine)
        rows = np.empty(len(numbered), dtype=np.int64)
        for k, mol_id in enumerate(numbered):
            held = row_of.get(mol_id.encode("utf-8", "surrogateescape"))
            if held is None:
                raise RuntimeError(f"{engine.path!r}: molecule {mol_id!r} of the clusters has no row")
            if isinstance(held, list):
                rows[k] = held.pop(0) if len(held) > 1 else held[0]
            else:
                rows[k] = held
        self.rows_of_numbers = rows
        self.nbytes = (len(self.ids) + len(self.smiles) + self.id_starts.nbytes
                       + self.smiles_starts.nbytes + rows.nbytes)

    def id(self, row: int) -> str:
        return self.ids[self.id_starts[row]:self.id_starts[row + 1]].decode("utf-8", "replace")

    def smiles_of(self, row: int) -> str:
        return self.smiles[self.smiles_starts[row]:self.smiles_starts[row + 1]].decode("utf-8", "replace")


def _written_by_kelbrac(info: Any) -> bool:
    """Whether the file's info says kelbrac's build wrote it: then every stored SMILES is one
    RDKit parsed and sanitised (or empty). Other writers may store SMILES RDKit refuses."""
    try:
        value = json.loads(info.decode() if isinstance(info, bytes) else info)
    except (TypeError, ValueError, AttributeError):
        return False
    return isinstance(value, dict) and str(value.get("created_by", "")).startswith("kelbrac ")


def _pack(items: List[bytes]) -> Tuple[bytes, np.ndarray]:
    starts = np.zeros(len(items) + 1, dtype=np.int64)
    np.cumsum([len(x) for x in items], out=starts[1:])
    return b"".join(items), starts


_rows_lock = threading.Lock()


def _file_state(engine) -> Tuple[int, int, int]:
    """What changes with every commit to the engine's file (each one moves its modification
    time forward): rows loaded before a commit are read again after it."""
    st = os.stat(engine.path)
    return st.st_ino, st.st_size, st.st_mtime_ns


def _rows(engine) -> _Rows:
    """The engine's rows, loaded on its first substructure search and again after the file
    took a write."""
    state = _file_state(engine)
    held = getattr(engine, "_substructure_rows", None)
    if held is None or held[0] != state:
        with _rows_lock:
            held = getattr(engine, "_substructure_rows", None)
            if held is None or held[0] != state:
                held = (state, _Rows(engine))
                engine._substructure_rows = held
    return held[1]


def preload_rows(engine) -> None:
    """Load the stored rows that substructure searches of a database file check, now rather
    than at its first substructure search."""
    _rows(engine)


def _threads() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def check_limits(max_hits: Optional[int], timeout: Optional[float]) -> None:
    if max_hits is not None and (isinstance(max_hits, bool) or int(max_hits) != max_hits or max_hits < 1):
        raise ValueError(f"max_hits must be a positive integer or None, got {max_hits!r}")
    if timeout is not None and not float(timeout) > 0:
        raise ValueError(f"timeout must be a positive number of seconds or None, got {timeout!r}")


def substructure_search(engine, query: Query, max_hits: Optional[int] = None,
                        timeout: Optional[float] = None, *, threads: Optional[int] = None,
                        deadline: Optional[float] = None) -> SubstructureResult:
    """:meth:`kelbrac.FPSearchEngine.substructure` (``deadline``: a ``time.monotonic()``
    instant that overrides ``timeout``, for a search spread over shards).

    The first search of an engine loads the stored ids and SMILES (a pass over the molecule
    table); ``timeout`` and the result's times count from the end of that loading.
    """
    check_limits(max_hits, timeout)
    fp_size = check_pattern_database(engine.fp_params, engine.path)
    mol, text, bits = parse_query(query, fp_size)
    if engine.fp_store is None:
        raise RuntimeError(f"the search engine of {engine.path!r} is closed")
    table = _rows(engine)  # once per engine; not part of any search's time
    began = time.monotonic()
    if deadline is None and timeout is not None:
        deadline = began + float(timeout)
    numbers, _stats = kelbracLib._substructure_screen(engine, bits)
    rows = np.sort(table.rows_of_numbers[numbers])
    result = SubstructureResult(query=text, candidates=int(rows.size))
    result.screen_seconds = time.monotonic() - began
    found, result.checked, result.truncated, result.timed_out = _check(
        mol, rows, table, max_hits, deadline, threads or _threads())
    result.ids = [table.id(r) for r in found]
    result.smiles = [table.smiles_of(r) for r in found]
    result.seconds = time.monotonic() - began
    return result


def _check(mol: Chem.Mol, rows: np.ndarray, table: _Rows, max_hits: Optional[int],
           deadline: Optional[float], threads: int) -> Tuple[List[int], int, bool, bool]:
    """RDKit's match of ``mol`` on the candidates' SMILES, step by step in row order.

    Each step hands a run of candidates to RDKit's substructure library, which parses and
    matches them on ``threads`` threads of its own (Python threads would wait for each other:
    parsing holds the interpreter lock).  RDKit's threads must not meet a SMILES it refuses
    (an exception there can stop the process), so a file that kelbrac did not build is
    checked here, one molecule after the other.  Returns the matching rows, how many rows
    were checked, and whether max_hits or the deadline ended the check early.
    """
    found: List[int] = []
    done = 0
    step = _FIRST_STEP
    while done < rows.size:
        now = time.monotonic()
        if deadline is not None and now >= deadline:
            return found, done, False, True
        part = rows[done:done + step]
        if table.sanitised:
            holder = rdSubstructLibrary.CachedSmilesMolHolder()
            for row in part.tolist():
                holder.AddSmiles(table.smiles_of(row))
            library = rdSubstructLibrary.SubstructLibrary(holder)
            matches = sorted(library.GetMatches(mol, recursionPossible=True, useChirality=False,
                                                useQueryQueryMatches=False, numThreads=threads,
                                                maxResults=-1))
        else:
            matches = _match_one_by_one(mol, part, table)
        found.extend(int(part[i]) for i in matches)
        done += part.size
        if max_hits is not None and len(found) >= max_hits:
            return found[:max_hits], done, len(found) > max_hits or done < rows.size, False
        spent = max(time.monotonic() - now, 1e-6)
        goal = _STEP_SECONDS if deadline is None else min(_STEP_SECONDS, max(deadline - time.monotonic(), 0) / 2)
        step = int(min(_MAX_STEP, max(64, part.size * goal / spent)))
    return found, done, False, False


def _match_one_by_one(mol: Chem.Mol, part: np.ndarray, table: _Rows) -> List[int]:
    """Positions in ``part`` of the rows that match, each parsed on its own: a stored SMILES
    that RDKit cannot read (a file written by other means) matches nothing."""
    out = []
    for k, row in enumerate(part.tolist()):
        target = Chem.MolFromSmiles(table.smiles_of(row))
        if target is not None and target.HasSubstructMatch(mol):
            out.append(k)
    return out
