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

__all__ = ["ROUTING_HASH", "shard_of", "split_batch", "split_sources"]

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


def split_sources(sources, num_shards: int, folder: str, fmt: Optional[str], id_field: Optional[str],
                  smiles_column: Optional[str] = None,
                  id_column: Optional[str] = None) -> Tuple[List[List[str]], int]:
    """Write the records of ``sources`` to per-shard input files in ``folder``.

    Returns the input files of each shard (a SMILES file and/or an SDF file, records in
    input order) and the number of records read.  Records without an id get the id a
    one-file build would give them (numbered over all sources), written out, so every
    shard sees the final id.  SDF records keep their mol block with the id as title.
    """
    files: Dict[Tuple[int, str], "object"] = {}
    inputs: List[List[str]] = [[] for _ in range(num_shards)]

    def out(shard: int, kind: str):
        fh = files.get((shard, kind))
        if fh is None:
            path = os.path.join(folder, f"shard-{shard:04d}.input.{kind}")
            fh = files[(shard, kind)] = open(path, "w", encoding="utf-8")
            inputs[shard].append(path)
            if kind == "smi":
                fh.write("smiles\tid\n")  # a header, so no first record is taken for one
        return fh

    read = 0
    try:
        for rec in iter_records(sources, fmt, id_field, smiles_column, id_column):
            read += 1
            mol_id = rec.id or generated_id(read)
            shard = shard_of(mol_id, num_shards)
            if rec.is_sdf:
                body = rec.text.split("\n", 1)[1] if "\n" in rec.text else ""
                out(shard, "sdf").write(f"{mol_id}\n{body}$$$$\n")
            else:
                out(shard, "smi").write(f"{rec.text}\t{mol_id}\n")
    finally:
        for fh in files.values():
            fh.close()
    return inputs, read
