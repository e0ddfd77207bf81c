"""The manifest of a sharded database: what the folder holds and how ids are routed.

A sharded database is a folder of ordinary database files (each one opens on its own)
and ``manifest.json``, written atomically (an exclusively created temporary file, then
rename) after every change, so a reader sees the old manifest or the new one, never half of
one.  A write changes the shards and the manifest all together (:mod:`.journal`).
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, List, Union

from .journal import MANIFEST_NAME, finish_interrupted_write, write_json_atomically

__all__ = ["MANIFEST_NAME", "FORMAT_VERSION", "ShardEntry", "Manifest", "is_sharded",
           "file_checksum", "ShardMismatchError"]

FORMAT_VERSION = 1
_KIND = "kelbrac sharded database"


class ShardMismatchError(ValueError):
    """A shard file is missing or does not match the checksum of the manifest."""


def is_sharded(path: Union[str, "os.PathLike[str]"]) -> bool:
    """Whether ``path`` is the folder of a sharded database (it holds a manifest)."""
    return os.path.isfile(os.path.join(os.fspath(path), MANIFEST_NAME))


def file_checksum(path: str) -> str:
    """"sha256:<hex>" of a file's bytes."""
    with open(path, "rb") as fh:
        return "sha256:" + hashlib.file_digest(fh, "sha256").hexdigest()


@dataclass
class ShardEntry:
    """One shard: its file name inside the folder, molecules, size in bytes and checksum."""

    file: str
    molecules: int = 0
    size: int = 0
    checksum: str = ""


@dataclass
class Manifest:
    """Contents of ``manifest.json``.

    ``routing`` says how an id picks its shard: ``{"hash": "blake2b-64", "shards": N}``,
    shard = the first 8 bytes of the BLAKE2b digest of the id's UTF-8 bytes, read as a
    little-endian integer, modulo N (see :mod:`kelbrac.sharded.routing`).
    """

    fp_params: Dict[str, Any]
    fp_bits: int
    mol_id_max_chars: int
    cluster_threshold: float
    routing: Dict[str, Any]
    shards: List[ShardEntry] = field(default_factory=list)
    format_version: int = FORMAT_VERSION

    @property
    def molecules(self) -> int:
        return sum(s.molecules for s in self.shards)

    def shard_paths(self, folder: str) -> List[str]:
        return [os.path.join(folder, s.file) for s in self.shards]

    def refresh(self, folder: str, index: int, molecules: int, path: str = "") -> None:
        """Record the current count, size and checksum of shard ``index`` (of the file at
        ``path`` when given: the shard's new version)."""
        entry = self.shards[index]
        path = path or os.path.join(folder, entry.file)
        entry.molecules = int(molecules)
        entry.size = os.path.getsize(path)
        entry.checksum = file_checksum(path)

    # -- reading and writing ---------------------------------------------------------------
    def as_dict(self) -> Dict[str, Any]:
        return {"kind": _KIND, **asdict(self)}

    def write(self, folder: str) -> None:
        write_json_atomically(folder, MANIFEST_NAME, self.as_dict())

    @classmethod
    def read(cls, folder: str, finish_writes: bool = True) -> "Manifest":
        """The manifest of ``folder``; a write interrupted after its commit is finished
        first (unless ``finish_writes`` is false: the caller holds the writer's lock, which
        has done it)."""
        if finish_writes and os.path.isdir(folder):
            finish_interrupted_write(folder)
        path = os.path.join(folder, MANIFEST_NAME)
        try:
            with open(path, encoding="utf-8") as fh:
                data = json.load(fh)
        except FileNotFoundError:
            raise FileNotFoundError(f"not a sharded database: {folder!r} holds no "
                                    f"{MANIFEST_NAME}") from None
        except (json.JSONDecodeError, UnicodeDecodeError) as exc:
            raise ValueError(f"damaged manifest {path!r}: {exc}") from None
        if not isinstance(data, dict) or data.get("kind") != _KIND:
            raise ValueError(f"{path!r} is not the manifest of a sharded kelbrac database")
        version = data.get("format_version")
        if version != FORMAT_VERSION:
            raise ValueError(f"{path!r} has manifest format version {version!r}; this kelbrac "
                             f"reads version {FORMAT_VERSION}")
        try:
            shards = [ShardEntry(**s) for s in data["shards"]]
            manifest = cls(
                fp_params=data["fp_params"], fp_bits=int(data["fp_bits"]),
                mol_id_max_chars=int(data["mol_id_max_chars"]),
                cluster_threshold=float(data["cluster_threshold"]),
                routing=dict(data["routing"]), shards=shards,
            )
        except (KeyError, TypeError, ValueError) as exc:
            raise ValueError(f"damaged manifest {path!r}: missing or bad field ({exc})") from None
        if manifest.routing.get("shards") != len(shards) or not shards:
            raise ValueError(f"damaged manifest {path!r}: routing names "
                             f"{manifest.routing.get('shards')!r} shards, the list holds "
                             f"{len(shards)}")
        return manifest

    def verify(self, folder: str) -> None:
        """Raise :class:`ShardMismatchError` naming every shard file that is missing or
        whose checksum differs from the manifest's."""
        problems = []
        for entry in self.shards:
            path = os.path.join(folder, entry.file)
            if not os.path.isfile(path):
                problems.append(f"{entry.file} is missing")
            elif os.path.getsize(path) != entry.size or file_checksum(path) != entry.checksum:
                problems.append(f"{entry.file} does not match its checksum in the manifest")
        if problems:
            raise ShardMismatchError(f"sharded database {folder!r}: " + "; ".join(problems))
