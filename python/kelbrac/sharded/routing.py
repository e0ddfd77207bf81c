"""Which shard holds an id, and splitting batches and input files by it.

The shard of an id depends on the id alone (a hash of its UTF-8 bytes), never on the
order or time it arrived, so an update or append of an id always reaches the shard that
stores it, and ids stay unique across the whole database.
"""

from __future__ import annotations

import hashlib
import os
from typing import Dict, List, Optional, Sequence, Tuple

from ..readers import generated_id, iter_records

__all__ = ["ROUTING_HASH", "shard_of", "split_batch", "split_sources", "ShardInputs"]

#: Name of the hash, stored in the manifest.
ROUTING_HASH = "blake2b-64"


def shard_of(mol_id: str, num_shards: int) -> int:
    """The shard (0 .. num_shards - 1) that holds ``mol_id``."""
    digest = hashlib.blake2b(mol_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % num_shards


def split_batch(batch: Sequence[Tuple[str, str, str]],
                num_shards: int) -> List[List[Tuple[str, str, str]]]:
    """Split (id, bits, smiles) tuples by shard, keeping their order.

    Raises ``ValueError`` naming the id and both positions when an id occurs twice in
    ``batch``, before anything is split (an id already stored is refused by its shard).
    """
    first: Dict[str, int] = {}
    parts: List[List[Tuple[str, str, str]]] = [[] for _ in range(num_shards)]
    for pos, item in enumerate(batch):
        mol_id = item[0]
        if not isinstance(mol_id, str):
            raise TypeError(f"item #{pos}: the id must be a string, not {type(mol_id).__name__}")
        seen = first.setdefault(mol_id, pos)
        if seen != pos:
            raise ValueError(f"duplicate id {mol_id!r} in the batch (items #{seen} and #{pos})")
        parts[shard_of(mol_id, num_shards)].append(item)
    return parts


class ShardInputs:
    """Per-shard input files in ``folder``, each opened at its first record: a SMILES file
    and/or an SDF file per shard, named with ``tag`` so that several writers can share the
    folder.  Records keep the order they are written in."""

    def __init__(self, num_shards: int, folder: str, tag: str = ""):
        self.num_shards = num_shards
        self.folder = folder
        self.tag = tag
        self.paths: List[List[str]] = [[] for _ in range(num_shards)]
        self._files: Dict[Tuple[int, str], "object"] = {}

    def _out(self, shard: int, kind: str):
        fh = self._files.get((shard, kind))
        if fh is None:
            path = os.path.join(self.folder, f"shard-{shard:04d}.input{self.tag}.{kind}")
            fh = self._files[(shard, kind)] = open(path, "w", encoding="utf-8")
            self.paths[shard].append(path)
            if kind == "smi":
                fh.write("smiles\tid\n")  # a header, so no first record is taken for one
        return fh

    def write(self, mol_id: str, text: str, is_sdf: bool) -> None:
        """One record (SMILES, or SDF mol block with its title line) under its final id."""
        shard = shard_of(mol_id, self.num_shards)
        if is_sdf:
            body = text.split("\n", 1)[1] if "\n" in text else ""
            self._out(shard, "sdf").write(f"{mol_id}\n{body}$$$$\n")
        else:
            self._out(shard, "smi").write(f"{text}\t{mol_id}\n")

    def close(self) -> None:
        for fh in self._files.values():
            fh.close()
        self._files.clear()

    def discard(self) -> None:
        """Close and delete every file written."""
        self.close()
        for files in self.paths:
            for path in files:
                os.unlink(path)
            files.clear()


def split_sources(sources, num_shards: int, folder: str, fmt: Optional[str], id_field: Optional[str],
                  smiles_column: Optional[str] = None,
                  id_column: Optional[str] = None) -> Tuple[List[List[str]], int]:
    """Write the records of ``sources`` to per-shard input files in ``folder``.

    Returns the input files of each shard (a SMILES file and/or an SDF file, records in
    input order) and the number of records read.  Records without an id get the id a
    one-file build would give them (numbered over all sources), written out, so every
    shard sees the final id.  SDF records keep their mol block with the id as title.
    """
    out = ShardInputs(num_shards, folder)
    read = 0
    try:
        for rec in iter_records(sources, fmt, id_field, smiles_column, id_column):
            read += 1
            out.write(rec.id or generated_id(read), rec.text, rec.is_sdf)
    finally:
        out.close()
    return out.paths, read
