"""Opening a database read-only for the service.

The application talks to an open :class:`kelbrac.database.Database`, a file or a sharded
database alike; it is given here with the description the page and /api/info show.
"""

from __future__ import annotations

import os
from typing import Any, Dict

from ..database import Database, open_database

__all__ = ["ServedEngine", "ServedDatabase", "open_engine"]

#: What the service needs of a database: :class:`kelbrac.database.Database`.
ServedEngine = Database


class ServedDatabase:
    """An open database whose :meth:`info` names it without giving away where it lives
    (``name``: the file or folder name; ``mode``); everything else is the database's."""

    def __init__(self, database: Database, mode: str):
        self.database = database
        details = database.info()
        details.pop("path", None)
        self._info = dict(details, name=os.path.basename(os.path.normpath(database.path)), mode=mode)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.database, name)

    def info(self) -> Dict[str, Any]:
        return dict(self._info)

    def close(self) -> None:
        self.database.close()


def open_engine(path, mode: str = "memory") -> ServedDatabase:
    """The database at ``path``, a file or the folder of a sharded database, opened
    read-only for the service (``mode`` memory or disk)."""
    database = open_database(path, mode)
    try:
        # Seconds for a large database: paid at start, not by the first request for SMILES.
        database.preload()
        return ServedDatabase(database, mode)
    except BaseException:
        database.close()
        raise
