"""Access to the native module ``kelbracLib`` and control of its console output.

The native module writes progress lines ("Performing inner clustering ...",
one line per popcount bin, "Building map for molecule Id ...") straight to the
C-level standard output (file descriptor 1), bypassing ``sys.stdout``.  The
helpers here route that output while a native call runs.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import sys
import threading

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

_redirect_lock = threading.RLock()
_libc = None


def _flush_c_stdio() -> None:
    global _libc
    try:
        if _libc is None:
            _libc = ctypes.CDLL(None)
        _libc.fflush(None)
    except (OSError, AttributeError):  # pragma: no cover - exotic platforms
        pass


def check_native_output(value: str) -> str:
    if value not in NATIVE_OUTPUT_CHOICES:
        raise ValueError(
            f"native_output must be one of {', '.join(NATIVE_OUTPUT_CHOICES)}, got {value!r}"
        )
    return value


@contextlib.contextmanager
def native_output(target: str = "silent"):
    """Route what native code writes to file descriptor 1 while the block runs.

    ``target`` is ``"silent"`` (discard), ``"stderr"`` (send to fd 2) or
    ``"stdout"`` (leave it alone).  Python-level ``print`` output is flushed
    first, so nothing written before the block is lost or reordered.

    The redirection is process wide: output that other threads write to fd 1
    while the block runs is routed the same way.  Redirecting blocks are
    serialised by a lock, so nested and concurrent uses restore fd 1 correctly.
    """
    check_native_output(target)
    if target == "stdout":
        yield
        return
    with _redirect_lock:
        for stream in (sys.stdout, sys.stderr):
            try:
                if stream is not None:
                    stream.flush()
            except (OSError, ValueError):
                pass
        _flush_c_stdio()
        try:
            saved = os.dup(1)
        except OSError:  # no fd 1 at all: nothing to protect
            yield
            return
        try:
            if target == "silent":
                devnull = os.open(os.devnull, os.O_WRONLY)
                try:
                    os.dup2(devnull, 1)
                finally:
                    os.close(devnull)
            else:
                os.dup2(2, 1)
            try:
                yield
            finally:
                _flush_c_stdio()
                os.dup2(saved, 1)
        finally:
            os.close(saved)


@contextlib.contextmanager
def opening_database(path: str):
    """Give the native module's generic open failure a message naming the file."""
    try:
        yield
    except RuntimeError as exc:
        if str(exc) != "Caught an unknown exception!":
            raise
        if os.path.isdir(path):
            raise IsADirectoryError(f"database path is a directory: {path!r}") from None
        if not os.path.exists(path):
            raise FileNotFoundError(f"database file not found: {path!r}") from None
        raise RuntimeError(
            f"cannot open {path!r} as a kelbrac database (not an HDF5 file, or not readable)"
        ) from None
