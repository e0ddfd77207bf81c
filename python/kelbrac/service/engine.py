"""What the service needs from a database, and opening one read-only.

The application only talks to an object with the four methods of
:class:`ServedEngine`; any engine offering them (one file, or several files
searched together) can be served without changing the application.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Protocol, Sequence

from ..search import FPSearchEngine
from ..sharded import ShardedSearchEngine
from ..sharded.manifest import is_sharded

__all__ = ["ServedEngine", "ServedFile", "ServedShards", "open_engine"]


class ServedEngine(Protocol):
    """The interface the service uses (the search methods are those of :class:`FPSearchEngine`)."""

    def search(self, query: str, threshold: float, limit: Optional[int], **metric) -> List[tuple]:
        """Hits ``(id, score)`` best first; ``ValueError`` for a query it cannot use.
        ``metric``: the keyword arguments metric, alpha and beta."""

    def batch_search(self, queries: Sequence[str], threshold: float,
                     limit: Optional[int], **metric) -> List[List[tuple]]:
        """One hit list per query; ``ValueError`` naming the first query it cannot use."""

    def top_k(self, query: str, k: int, threshold: float, **metric) -> List[tuple]:
        """The ``k`` nearest ``(id, score)``, best first, equal scores by id."""

    def batch_top_k(self, queries: Sequence[str], k: int, threshold: float, **metric) -> List[List[tuple]]:
        """:meth:`top_k` per query."""

    def count(self, query: str, threshold: float, **metric) -> int:
        """How many molecules reach ``threshold``."""

    def stored_fingerprint(self, mol_id: str) -> str:
        """The stored fingerprint of a molecule; ``KeyError`` for an unknown id."""

    def get_smiles(self, mol_id: str) -> str:
        """The stored SMILES of a molecule, "" for an unknown id."""

    def info(self) -> Dict[str, Any]:
        """A JSON-ready description: ``name``, ``mode``, ``molecules``, ``fingerprint``,
        ``fp_bits``, ``fp_params`` (shown by the page and /api/info), and any other keys."""


class ServedFile(FPSearchEngine):
    """One database file, opened read-only, with a description for the service."""

    def __init__(self, path, mode: str = "memory"):
        super().__init__(path, mode)
        from ..info import database_info

        details = database_info(self.path, bins=False)
        # The service names its database without giving away where the file lives.
        details.pop("path", None)
        self._info = dict(details, name=os.path.basename(self.path), mode=mode)
        # Seconds for a large database: paid at start, not by the first request for SMILES.
        self._load_id_map()

    def info(self) -> Dict[str, Any]:
        return dict(self._info)


class ServedShards(ShardedSearchEngine):
    """A sharded database (a folder of database files and its manifest), opened read-only;
    its shards are searched on threads of the service's process."""

    def __init__(self, path, mode: str = "memory"):
        super().__init__(path, mode)
        from ..sharded.info import sharded_info

        details = sharded_info(self.path, verify=False)  # the engine has just checked the shards
        details.pop("path", None)
        name = os.path.basename(os.path.normpath(self.path))
        self._info = dict(details, name=name, mode=mode)

    def info(self) -> Dict[str, Any]:
        return dict(self._info)


def open_engine(path, mode: str = "memory") -> ServedEngine:
    """The engine serving the database at ``path``, a file or the folder of a sharded
    database (read-only; ``mode`` memory or disk)."""
    return ServedShards(path, mode) if is_sharded(path) else ServedFile(path, mode)
