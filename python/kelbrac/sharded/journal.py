"""All-or-nothing writes of a sharded database, one writer at a time.

A write never changes a shard file that the manifest names.  It copies every shard it
changes to ``.NAME.next.h5`` (created exclusively), changes the copies, and commits with
one rename: that of ``journal.json``, which holds the new manifest and the copies to put in
place.  Rolling forward (renaming the copies over their shards, writing the manifest,
removing the journal) can be repeated, so a process killed while doing it leaves a journal
that the next open finishes.  A process killed before the journal's rename leaves only
working files, which the next writer or open removes: the database is as it was.

The writer holds an exclusive ``flock`` on the folder itself for the whole write; the lock
goes with the process, so a killed writer never keeps it.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import secrets
import shutil
import time
from typing import Any, Dict, Iterator

__all__ = ["MANIFEST_NAME", "JOURNAL_NAME", "writer_lock", "create_exclusive", "write_json_atomically",
           "next_copy", "discard", "commit", "finish_interrupted_write"]

#: The manifest of a sharded database, in its folder (written whole, or not at all).
MANIFEST_NAME = "manifest.json"
JOURNAL_NAME = "journal.json"
_JOURNAL_KIND = "kelbrac sharded database journal"
_NEXT_SUFFIX = ".next.h5"
_TMP_SUFFIX = ".tmp"
_INPUT_PREFIX = ".update."
# A writer waits this long for another holder of the lock: long enough for an open that
# finishes an interrupted write, short enough to refuse a second writer promptly.
WRITER_WAIT_SECONDS = 2.0


def _sync_directory(folder: str) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _try_lock(fd: int, wait: float) -> bool:
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)


@contextlib.contextmanager
def writer_lock(folder: str, wait: float = WRITER_WAIT_SECONDS) -> Iterator[None]:
    """Hold ``folder`` for writing; an interrupted write is finished or undone first.

    Raises ``BlockingIOError`` when another process writes the database (after ``wait``
    seconds)."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        raise FileNotFoundError(f"not a sharded database: {folder!r} is not a folder") from None
    try:
        if not _try_lock(fd, wait):
            raise BlockingIOError(errno.EWOULDBLOCK,
                                  f"sharded database {folder!r} is being written by another "
                                  "process; a sharded database has one writer at a time")
        _recover(folder)
        yield
    finally:
        os.close(fd)  # releases the lock


def create_exclusive(path: str, mode: int = 0o666) -> int:
    """A new file at ``path``, never an existing one nor through a symbolic link; its
    descriptor (opened for writing).  ``mode`` is masked by the umask."""
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)


def write_json_atomically(folder: str, name: str, data: Dict[str, Any]) -> None:
    """Write ``folder/name`` as a whole: an exclusively created temporary file, made
    durable, renamed over the name; the directory is synced after."""
    tmp = os.path.join(folder, f".{name}.{secrets.token_hex(6)}{_TMP_SUFFIX}")
    fd = create_exclusive(tmp)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            json.dump(data, fh, indent=1)
            fh.write("\n")
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, os.path.join(folder, name))
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    _sync_directory(folder)


def _copy_name(file: str) -> str:
    return f".{file}{_NEXT_SUFFIX}"


def next_copy(folder: str, file: str) -> str:
    """Copy shard ``file`` to its working copy, created exclusively and written through its
    descriptor; the copy's path."""
    source = os.path.join(folder, file)
    copy = os.path.join(folder, _copy_name(file))
    src = os.open(source, os.O_RDONLY | os.O_CLOEXEC)
    try:
        dst = create_exclusive(copy, os.fstat(src).st_mode & 0o7777)
        try:
            left = os.fstat(src).st_size
            while left > 0:
                n = os.copy_file_range(src, dst, left)
                if n == 0:
                    raise OSError(errno.EIO, f"{source!r} ended while it was being copied")
                left -= n
            os.fsync(dst)
        except BaseException:
            os.close(dst)
            with contextlib.suppress(OSError):
                os.unlink(copy)
            raise
        os.close(dst)
    finally:
        os.close(src)
    return copy


def discard(copies) -> None:
    """Remove working copies of a write that is not committed."""
    for copy in copies:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(copy)


def commit(folder: str, manifest: Dict[str, Any], copies: Dict[str, str]) -> None:
    """Put the working ``copies`` (path -> shard file name) in place and ``manifest`` (the
    manifest's JSON) with them: all of them or, should the process die first, none.

    The copies are removed when the commit fails; once the journal is written they belong
    to it, and a roll-forward that fails is finished by the next open."""
    try:
        for copy in copies:
            fd = os.open(copy, os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        write_json_atomically(folder, JOURNAL_NAME, {
            "kind": _JOURNAL_KIND, "manifest": manifest,
            "replace": {os.path.basename(c): f for c, f in copies.items()}})
    except BaseException:
        discard(copies)
        raise
    _roll_forward(folder)


def _roll_forward(folder: str) -> None:
    path = os.path.join(folder, JOURNAL_NAME)
    with open(path, encoding="utf-8") as fh:
        journal = json.load(fh)
    if not isinstance(journal, dict) or journal.get("kind") != _JOURNAL_KIND:
        raise ValueError(f"{path!r} is not the journal of a sharded kelbrac database")
    for copy, file in journal["replace"].items():
        if os.sep in copy or os.sep in file:
            raise ValueError(f"damaged journal {path!r}: a file name holds {os.sep!r}")
        with contextlib.suppress(FileNotFoundError):  # renamed by an earlier roll-forward
            os.replace(os.path.join(folder, copy), os.path.join(folder, file))
    _sync_directory(folder)
    write_json_atomically(folder, MANIFEST_NAME, journal["manifest"])
    os.unlink(path)
    _sync_directory(folder)


def _leftovers(folder: str):
    """Working files of writes that did not commit: copies, temporary files, split inputs."""
    for name in os.listdir(folder):
        if name.startswith(".") and (name.endswith(_NEXT_SUFFIX) or name.endswith(_TMP_SUFFIX)
                                     or name.startswith(_INPUT_PREFIX)):
            yield os.path.join(folder, name)


def _recover(folder: str) -> None:
    """With the lock held: finish a committed write, then remove what uncommitted ones left."""
    if os.path.exists(os.path.join(folder, JOURNAL_NAME)):
        _roll_forward(folder)
    for path in _leftovers(folder):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


def finish_interrupted_write(folder: str, wait: float = 30.0) -> None:
    """On open: finish a write that committed but was interrupted before its end, and
    remove what an uncommitted one left behind.

    A journal must be finished before the database is read (the manifest does not yet
    describe the shards); this waits for a writer that is finishing it.  Leftovers alone
    are removed only when no writer is at work and the folder is writable."""
    journal = os.path.exists(os.path.join(folder, JOURNAL_NAME))
    if not journal and next(_leftovers(folder), None) is None:
        return
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        if not _try_lock(fd, wait if journal else 0.0):
            if journal:
                raise BlockingIOError(errno.EWOULDBLOCK,
                                      f"sharded database {folder!r}: a write is being committed "
                                      f"by another process (still after {wait:g} s)")
            return
        try:
            _recover(folder)
        except PermissionError:
            if os.path.exists(os.path.join(folder, JOURNAL_NAME)):
                raise PermissionError(f"sharded database {folder!r} holds a committed write "
                                      "that was interrupted; open it once with write access "
                                      "to finish it") from None
    finally:
        os.close(fd)

