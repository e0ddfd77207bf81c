"""Access to the native module ``kelbracLib`` and control of its console output.

The native module writes progress lines ("Performing inner clustering ...",
one line per popcount bin, "Building map for molecule Id ...") to the C++
standard output, bypassing ``sys.stdout``.  The helpers here route those lines
while a native call runs.
"""

from __future__ import annotations

import contextlib
import os
import sys

try:
    import kelbracLib  # noqa: F401  (re-exported)
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError(
        "kelbrac needs the native module 'kelbracLib', which could not be imported "
        f"({exc}). Install the package with 'pip install --no-build-isolation .' "
        "from the repository, or put a build directory that contains "
        "kelbracLib*.so on PYTHONPATH."
    ) from exc

#: Accepted values of the ``native_output`` arguments.
NATIVE_OUTPUT_CHOICES = ("silent", "stderr", "stdout")


def check_native_output(value: str) -> str:
    if value not in NATIVE_OUTPUT_CHOICES:
        raise ValueError(
            f"native_output must be one of {', '.join(NATIVE_OUTPUT_CHOICES)}, got {value!r}"
        )
    return value


@contextlib.contextmanager
def native_output(target: str = "silent"):
    """Route the native progress lines of the calling thread while the block runs.

    ``target`` is ``"silent"`` (discard), ``"stderr"`` (write them to standard
    error) or ``"stdout"`` (write them to standard output).  Python-level output
    is flushed first, so nothing written before the block is reordered.

    Only native progress lines written by the calling thread are routed:
    other threads keep their own routing, and native warnings still go to
    standard error.  Blocks may be nested; each restores the previous routing.
    """
    check_native_output(target)
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    previous = kelbracLib._set_progress_output(target)
    try:
        yield
    finally:
        kelbracLib._set_progress_output(previous)


@contextlib.contextmanager
def opening_database(path: str):
    """Give the native module's generic open failure a message naming the file.

    The native module reports an HDF5 library failure as RuntimeError
    "Caught an unknown exception!" whose cause holds the library's own text;
    that cause is kept as the cause of the message given here.
    """
    try:
        yield
    except RuntimeError as exc:
        if str(exc) != "Caught an unknown exception!":
            raise
        if os.path.isdir(path):
            raise IsADirectoryError(f"database path is a directory: {path!r}") from None
        if not os.path.exists(path):
            raise FileNotFoundError(f"database file not found: {path!r}") from None
        hdf5_failure = exc.__cause__ if isinstance(exc.__cause__, RuntimeError) else None
        raise RuntimeError(
            f"cannot open {path!r} as a kelbrac database (not an HDF5 file, or not readable)"
        ) from hdf5_failure
