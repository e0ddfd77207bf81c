"""What a sharded database holds: the manifest, the shards and the workers holding them."""

from __future__ import annotations

import os
from typing import Any, Dict, List, Union

from ..fingerprints import describe_params
from . import tasks
from .manifest import Manifest

__all__ = ["sharded_info"]


def sharded_info(path: Union[str, "os.PathLike[str]"], client=None,
                 verify: bool = True) -> Dict[str, Any]:
    """A dict describing the sharded database at ``path``, with the keys of
    :func:`kelbrac.database_info` that apply to a whole database (``molecules``,
    ``fp_params``, ``fingerprint``, ``fp_bits``, ``mol_id_max_chars``,
    ``cluster_threshold``, ``file_size``: all shards) plus ``sharded`` (True), ``routing``
    and ``shards``: one dict per shard (``file``, ``molecules``, ``size``, ``checksum`` and,
    with a Dask ``client``, ``workers``: the addresses of the workers holding it open)."""
    path = os.fspath(path)
    manifest = Manifest.read(path)
    if verify:
        manifest.verify(path)
    holders: Dict[str, List[str]] = {}
    if client is not None:
        for worker, held in client.run(tasks.held_shards).items():
            for shard_path in held:
                holders.setdefault(os.path.realpath(shard_path), []).append(worker)
    shards = []
    for entry in manifest.shards:
        shard: Dict[str, Any] = {"file": entry.file, "molecules": entry.molecules,
                                 "size": entry.size, "checksum": entry.checksum}
        if client is not None:
            where = os.path.realpath(os.path.join(path, entry.file))
            shard["workers"] = sorted(holders.get(where, []))
        shards.append(shard)
    return {
        "path": path,
        "sharded": True,
        "file_size": sum(s.size for s in manifest.shards),
        "molecules": manifest.molecules,
        "fp_bits": manifest.fp_bits,
        "mol_id_max_chars": manifest.mol_id_max_chars,
        "cluster_threshold": manifest.cluster_threshold,
        "fp_params": manifest.fp_params,
        "fingerprint": describe_params(manifest.fp_params, manifest.fp_bits),
        "routing": manifest.routing,
        "format_version": manifest.format_version,
        "shards": shards,
    }
