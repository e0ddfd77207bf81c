"""Writing a command's output file: whole or not at all when it is a regular file, as it is
otherwise (a device, a FIFO, a terminal)."""

from __future__ import annotations

import contextlib
import os
import stat
import sys
import tempfile
from typing import IO, Iterator

__all__ = ["output_file", "umask_mode"]


def umask_mode(mode: int = 0o666) -> int:
    """``mode`` less the process's umask: the mode ``open`` would give a new file."""
    mask = os.umask(0)
    os.umask(mask)
    return mode & ~mask


@contextlib.contextmanager
def output_file(path: str) -> Iterator[IO[str]]:
    """A text stream writing ``path`` ("-": standard output).

    A regular file (or a new one) is written to an exclusively created temporary file next
    to it and renamed over it once complete, so an error leaves the old file; the new file
    keeps the old one's mode, or follows the umask.  A symbolic link stays a link: the file
    it points to is the one replaced.  Anything else (a device, a FIFO, a socket's stand-in)
    is opened and written as it is, never replaced.
    """
    if path == "-":
        yield sys.stdout
        sys.stdout.flush()
        return
    target = os.path.realpath(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        with open(target, "w", newline="") as out:
            yield out
        return
    fd, tmp = tempfile.mkstemp(prefix=".kelbrac-", suffix=".part", dir=os.path.dirname(target))
    try:
        os.fchmod(fd, stat.S_IMODE(st.st_mode) if st is not None else umask_mode())
        with os.fdopen(fd, "w", newline="") as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
