"""Reclaiming the space that updates leave unused inside a database file."""

from __future__ import annotations

import os
from typing import Tuple, Union

from ._native import kelbracLib, opening_database


def compact_database(path: Union[str, "os.PathLike[str]"]) -> Tuple[int, int]:
    """Rewrite a database file without unused space; returns (bytes before, bytes after).

    Every writing call (append, update, clustering) replaces the data it changes and HDF5
    keeps the old space inside the file, so a file that is updated often grows. The
    compacted file replaces the old one in one atomic step: a crash leaves one or the
    other. The file must not be open for writing, in this process or another
    (``BlockingIOError`` then names it).
    """
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"database file not found: {path!r}")
    with opening_database(path):
        before, after = kelbracLib.compact(path)
    return before, after
